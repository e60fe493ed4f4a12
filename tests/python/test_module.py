"""Import behaviour of the kelvoq module and the shape of its classes."""

import copy
import gc
import importlib.metadata
import multiprocessing
import pickle
import socket
import sys
import threading
import time
import weakref

import pytest

import kelvoq

CLASS_NAMES = ["KelvoMessage", "KelvoClient", "KelvoWQueue", "KelvoQueue", "KelvoEngine"]
REFUSED = "no default __reduce__ due to non-trivial __cinit__"


@pytest.fixture
def instances(shared_server, shared_client):
    """One instance of each of the five classes."""
    return {
        "KelvoMessage": kelvoq.KelvoMessage(0, 0, b"x"),
        "KelvoClient": shared_client,
        "KelvoWQueue": shared_client.get_queue("q"),
        "KelvoQueue": shared_server.engine.get_queue("q"),
        "KelvoEngine": shared_server.engine,
    }


def test_version_comes_from_the_installed_distribution():
    try:
        expected = importlib.metadata.version("kelvoq")
    except importlib.metadata.PackageNotFoundError:
        expected = "0+unknown"
    assert kelvoq.__version__ == expected


def test_module_attributes_are_the_standard_objects():
    assert kelvoq.__doc__ is None
    assert kelvoq.socket is socket
    assert kelvoq.time is time
    assert kelvoq.multiprocessing is multiprocessing
    assert kelvoq.Lock is threading.Lock
    assert kelvoq.version is importlib.metadata.version
    assert kelvoq.PackageNotFoundError is importlib.metadata.PackageNotFoundError


@pytest.mark.parametrize("name", ["PUSH_COMMAND", "POP_COMMAND", "_to_bytes", "kelvo_message_detach"])
def test_internals_are_not_attributes(name):
    with pytest.raises(AttributeError):
        getattr(kelvoq, name)


def test_exception_shape():
    exc = kelvoq.KelvoException
    assert exc.__bases__ == (Exception,)
    assert exc.__module__ == "kelvoq"
    assert exc.__qualname__ == "KelvoException"
    assert exc.__doc__ is None
    own = {k for k in vars(exc) if not k.startswith("__")}
    assert own == set()


def test_reimport_gives_the_same_module_without_running_the_body(monkeypatch):
    calls = []
    monkeypatch.setattr(importlib.metadata, "version", lambda name: calls.append(name) or "9.9")
    classes = [getattr(kelvoq, name) for name in CLASS_NAMES]
    monkeypatch.delitem(sys.modules, "kelvoq")
    import kelvoq as again

    assert again is kelvoq
    assert [getattr(again, name) for name in CLASS_NAMES] == classes
    assert again.__version__ != "9.9"
    assert calls == []


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_identity_and_subclassing(name):
    cls = getattr(kelvoq, name)
    assert cls.__module__ == "kelvoq"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'kelvoq.{name}'>"
    sub = type("Sub", (cls,), {})
    assert issubclass(sub, cls)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_instances_have_no_dict_and_no_weakrefs(instances, name):
    obj = instances[name]
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert obj == obj
    assert hash(obj) == hash(obj)


@pytest.mark.parametrize(
    "name, collected",
    [
        ("KelvoMessage", False),
        ("KelvoClient", True),
        ("KelvoWQueue", True),
        ("KelvoQueue", False),
        ("KelvoEngine", False),
    ],
)
def test_only_client_and_proxy_take_part_in_gc(instances, name, collected):
    assert gc.is_tracked(instances[name]) is collected


@pytest.mark.parametrize("name", CLASS_NAMES)
@pytest.mark.parametrize(
    "action",
    [
        pickle.dumps,
        lambda obj: pickle.dumps(obj, protocol=0),
        copy.copy,
        copy.deepcopy,
        lambda obj: obj.__reduce__(),
        lambda obj: obj.__reduce_ex__(2),
        lambda obj: obj.__setstate__({}),
    ],
    ids=["dumps", "dumps0", "copy", "deepcopy", "reduce", "reduce_ex", "setstate"],
)
def test_pickling_and_copying_are_refused(instances, name, action):
    with pytest.raises(TypeError) as info:
        action(instances[name])
    assert str(info.value) == REFUSED


MESSAGE_DOC = (
    "\n"
    "    It contains message data like creation date, address and the content.\n"
    "\n"
    "    Example:\n"
    "    >>> message = queue.pop('topic', 1)\n"
    "    >>> print(message.creation_date, message.address, message.content)\n"
    "    "
)
ENGINE_DOC = (
    "\n"
    "    It is responsible to create queues and manipulate them.\n"
    "\n"
    "    Example:\n"
    "    >>> from kelvoq import KelvoEngine\n"
    "    >>> engine = KelvoEngine('tcp://127.0.0.1:33444')\n"
    "    >>> engine.run()\n"
    "    "
)
ENGINE_RUN_DOC = (
    "\n"
    "        Runs the engine forever. So remote producers and consumers are able to work with queues.\n"
    "        If the user just wants to use the engine locally then no need to run the engine.\n"
    '        Consider that "run" does not block the main thread.\n'
    "        "
)
ENGINE_STOP_DOC = (
    "\n"
    "        Stops the engine and then it is not serves to the remote clients.\n"
    "        However, the local threads inside the process can use the engine.\n"
    "        "
)
ENGINE_GET_QUEUE_DOC = (
    "\n"
    "        Creates a new or returns an existed queue using the given name.\n"
    "\n"
    "        @param str name: queue name\n"
    "\n"
    "        @rtype: KelvoQueue\n"
    "        @return: instance of the created queue\n"
    "        "
)
ENGINE_DESTROY_DOC = (
    "\n"
    "        Destroys the engine so all the queues are going to be destroyed and all resources will be freed.\n"
    "        After that nobody can use this engine.\n"
    "        "
)
QUEUE_DOC = (
    "\n"
    "    This class is responsible to push data to the queue or pop from it.\n"
    "\n"
    "    Example:\n"
    "    >>> from kelvoq import KelvoEngine\n"
    "    >>> engine = KelvoEngine('tcp://127.0.0.1:33444')\n"
    "    >>> queue = engine.get_queue('test')\n"
    "    >>> queue.push('topic-0', 'data-0')\n"
    "    >>> queue.pop('topic-0', 2)\n"
    "    "
)
QUEUE_PUSH_DOC = (
    "\n"
    "        Pushes a new content into the queue categorizing by the topic.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param str content: content as bytes\n"
    "        "
)
QUEUE_POP_DOC = (
    "\n"
    "        Pops data from the queue categorizing by the given topic. You need to specify timeout in seconds.\n"
    "        If after the given timeout it could not acquire a data it would return None.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param int timeout: timeout in seconds\n"
    "\n"
    "        @rtype: KelvoMessage\n"
    "        @raise KelvoException\n"
    "        "
)
WQUEUE_DOC = (
    "\n"
    "    It is a mirror of server queue in client side. When push or pop calls it sends or recieves data"
    " to or from server.\n"
    "\n"
    "    Example:\n"
    "    >>> client = KelvoClient('tcp://127.0.0.1:33444')\n"
    "    >>> q = client.get_queue('test')\n"
    "    >>> q.push('topic', 'hello')\n"
    "    >>> print(q.pop('topic', 1))\n"
    "    "
)
WQUEUE_PUSH_DOC = (
    "\n"
    "        Pushes a content by the given topic to server-side queue.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param str content: data\n"
    "        "
)
WQUEUE_POP_DOC = (
    "\n"
    "        Pops from the given topic of the server-side queue and return the data.\n"
    "        If timeout was exceeded, it would return None.\n"
    "\n"
    "        @param str topic: topic key\n"
    "        @param int timeout: timeout in seconds\n"
    "\n"
    "        @rtype: KelvoMessage\n"
    "        @raise KelvoException\n"
    "        "
)


@pytest.mark.parametrize(
    "path, expected",
    [
        ("KelvoMessage", MESSAGE_DOC),
        ("KelvoEngine", ENGINE_DOC),
        ("KelvoEngine.run", ENGINE_RUN_DOC),
        ("KelvoEngine.stop", ENGINE_STOP_DOC),
        ("KelvoEngine.get_queue", ENGINE_GET_QUEUE_DOC),
        ("KelvoEngine.destroy", ENGINE_DESTROY_DOC),
        ("KelvoQueue", QUEUE_DOC),
        ("KelvoQueue.push", QUEUE_PUSH_DOC),
        ("KelvoQueue.pop", QUEUE_POP_DOC),
        ("KelvoWQueue", WQUEUE_DOC),
        ("KelvoWQueue.push", WQUEUE_PUSH_DOC),
        ("KelvoWQueue.pop", WQUEUE_POP_DOC),
        ("KelvoClient", None),
        ("KelvoClient.connect", None),
        ("KelvoClient.reconnect", None),
        ("KelvoClient.close", None),
        ("KelvoClient.get_queue", None),
    ],
)
def test_docstrings(path, expected):
    obj = kelvoq
    for part in path.split("."):
        obj = getattr(obj, part)
    assert obj.__doc__ == expected


@pytest.mark.parametrize(
    "patch, expected",
    [
        ("raise m.PackageNotFoundError(name)", "version: 0+unknown"),
        ("return '1.2.0'", "version: 1.2.0"),
    ],
)
def test_version_fallback_and_lookup(run_python, patch, expected):
    result = run_python(
        f"""
        import importlib.metadata as m
        def fake(name):
            {patch}
        m.version = fake
        import kelvoq
        print("version:", kelvoq.__version__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


@pytest.mark.parametrize(
    "breakage, repair, error",
    [
        (
            "sys.modules['multiprocessing'] = None",
            "del sys.modules['multiprocessing']",
            "ModuleNotFoundError",
        ),
        (
            "m.version = lambda name: 1 / 0",
            "m.version = real_version",
            "ZeroDivisionError",
        ),
    ],
    ids=["missing-module", "version-error"],
)
def test_failed_import_leaves_nothing_behind(run_python, breakage, repair, error):
    result = run_python(
        f"""
        import sys, traceback
        import importlib.metadata as m
        real_version = m.version
        {breakage}
        try:
            import kelvoq
        except BaseException as exc:
            print("failed:", type(exc).__name__)
            print("entry:", any(f.name == "<module init>" for f in traceback.extract_tb(exc.__traceback__)))
        print("left:", "kelvoq" in sys.modules)
        {repair}
        import kelvoq
        engine = kelvoq.KelvoEngine("tcp://no-such-host:1", 1)
        queue = engine.get_queue("q")
        queue.push("t", "again")
        print("works:", queue.pop("t", 1).content)
        engine.destroy()
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"failed: {error}",
        "entry: True",
        "left: False",
        "works: b'again'",
    ]


def test_exec_on_another_module_object_is_refused(run_python):
    result = run_python(
        """
        import ctypes, types
        import kelvoq
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(kelvoq)

        kelvoq.__version__ = "untouched"
        print("same:", api.PyModule_ExecDef(kelvoq, definition), kelvoq.__version__)
        try:
            api.PyModule_ExecDef(types.ModuleType("kelvoq"), definition)
        except RuntimeError as exc:
            print("other:", exc)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "same: 0 untouched",
        "other: Module 'kelvoq' has already been imported. Re-initialisation is not supported.",
    ]


def test_second_interpreter_is_refused(run_python):
    result = run_python(
        """
        import os
        try:
            import _interpreters as interpreters
            legacy = True
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters
                legacy = False
            except ImportError:
                print("unavailable")
                raise SystemExit(0)
        import kelvoq
        code = '''
        import os
        try:
            import kelvoq
            os.write(1, b"imported\\\\n")
        except ImportError as exc:
            os.write(1, ("refused: " + str(exc) + "\\\\n").encode())
        '''
        if legacy:
            # Isolated interpreters refuse single-GIL modules before the
            # module itself is asked; the shared-GIL kind reaches it.
            iid = interpreters.create("legacy")
            interpreters.exec(iid, code)
        else:
            try:
                iid = interpreters.create(isolated=False)
            except TypeError:
                iid = interpreters.create()
            interpreters.run_string(iid, code)
        interpreters.destroy(iid)
        """
    )
    assert result.returncode == 0, result.stderr
    if result.stdout.strip() == "unavailable":
        pytest.skip("no sub-interpreter support in this Python")
    assert result.stdout.strip() == (
        "refused: Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def _core_functions():
    """Every function the core's public headers declare."""
    import pathlib
    import re

    include = pathlib.Path(__file__).resolve().parents[2] / "include"
    names = set()
    for header in include.glob("*.h"):
        for declaration in re.findall(r"^KELVO_API\s+([^;]+);", header.read_text(), re.M):
            names.add(re.search(r"(\w+)\s*\(", declaration).group(1))
    return sorted(names)


def test_every_core_function_is_exported_by_the_module():
    import ctypes

    names = _core_functions()
    assert any(name.startswith("kelvo_") for name in names)
    library = ctypes.CDLL(kelvoq.__file__)
    missing = [name for name in names if not hasattr(library, name)]
    assert missing == []
