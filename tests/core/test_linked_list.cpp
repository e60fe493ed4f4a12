/*
 * Checks a doubly linked list of untyped pointers through its C functions: order, links, position
 * lookup, hooks and element release. The fixture builds a list whose callbacks append to an event
 * log, so a test acts on the list and can then compare the log with the exact sequence it expects.
 * The callbacks reach the log and the current list through two globals, which SetUp sets and
 * TearDown resets after destroying the list. A last test uses a list without callbacks, outside
 * the fixture.
 */
#include "linked_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every hook call and every release, in the order they happened.
struct Event {
    std::string what;  // "insert", "remove" or "release"
    size_t pos;
    void* data;
    size_t size_seen;  // list size at the moment of the call
    bool operator==(const Event&) const = default;
};

// The release callback receives nothing but the element, so it finds the log through this global,
// which must be set whenever a release can run.
std::vector<Event>* g_events = nullptr;
kelvo_linked_list_t* g_list = nullptr;

void record_release(void* data) {
    g_events->push_back({"release", 0, data, 0});
}

// The two hooks are registered with different contexts, so a list that mixed them up would fail
// here. Asking for the size inside the hook records whether the count had already changed when the
// hook ran.
void record_insert(kelvo_linked_list_t* list, void* context, size_t pos, void* data) {
    EXPECT_EQ(list, g_list);
    EXPECT_EQ(context, &g_events);
    g_events->push_back({"insert", pos, data, kelvo_linked_list_size(list)});
}

void record_remove(kelvo_linked_list_t* list, void* context, size_t pos, void* data) {
    EXPECT_EQ(list, g_list);
    EXPECT_EQ(context, &g_list);
    g_events->push_back({"remove", pos, data, kelvo_linked_list_size(list)});
}

class LinkedListTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events = &events;
        list = kelvo_linked_list_create_ex(record_release, record_insert, &g_events, record_remove,
                                           &g_list);
        ASSERT_NE(list, nullptr);
        g_list = list;
    }

    void TearDown() override {
        // Destroying releases the elements still held, and record_release writes through g_events,
        // so the globals may be cleared only afterwards.
        kelvo_linked_list_destroy(&list);
        g_list = nullptr;
        g_events = nullptr;
    }

    // Takes n up to 8, the length of the items array. The log is emptied at the end so that a test
    // sees just the events that follow. A failed assertion here returns from this helper, not from
    // the calling test.
    void fill(size_t n) {
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(kelvo_linked_list_append(list, &items[i]), 0);
        }
        events.clear();
    }

    // Walks the chain both ways and checks it against size and positions.
    void expect_consistent(const std::vector<void*>& expected) {
        size_t n = kelvo_linked_list_size(list);
        ASSERT_EQ(n, expected.size());
        kelvo_linked_list_node_t* first = kelvo_linked_list_get_node(list, 0);
        // With n equal to 0, n - 1 would wrap to the largest size_t, so an empty list gets no tail
        // lookup.
        kelvo_linked_list_node_t* last = n > 0 ? kelvo_linked_list_get_node(list, n - 1) : nullptr;
        if (n == 0) {
            EXPECT_EQ(first, nullptr);
            return;
        }
        ASSERT_NE(first, nullptr);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(first->prev, nullptr);
        EXPECT_EQ(last->next, nullptr);
        std::vector<void*> forward;
        kelvo_linked_list_node_t* prev = nullptr;
        for (auto* node = first; node != nullptr; node = node->next) {
            // Comparing prev with the node just left checks the backward links during the forward
            // pass, so no second loop is needed.
            EXPECT_EQ(node->prev, prev);
            forward.push_back(node->data);
            prev = node;
        }
        EXPECT_EQ(prev, last);
        EXPECT_EQ(forward, expected);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(kelvo_linked_list_get(list, i), expected[i]) << "position " << i;
        }
    }

    std::vector<void*> items_from(std::initializer_list<size_t> indexes) {
        std::vector<void*> out;
        for (size_t i : indexes) {
            out.push_back(&items[i]);
        }
        return out;
    }

    int items[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<Event> events;
    kelvo_linked_list_t* list = nullptr;
};

TEST_F(LinkedListTest, EmptyListHasNothingAtAnyPosition) {
    EXPECT_EQ(kelvo_linked_list_size(list), 0u);
    EXPECT_EQ(kelvo_linked_list_get_node(list, 0), nullptr);
    EXPECT_EQ(kelvo_linked_list_get(list, 0), nullptr);
    EXPECT_EQ(kelvo_linked_list_pop(list, 0), nullptr);
    kelvo_linked_list_remove(list, 0);
    EXPECT_EQ(kelvo_linked_list_set(list, 0, &items[0]), -1);
    EXPECT_TRUE(events.empty());
}

TEST_F(LinkedListTest, AppendKeepsOrderAndLinks) {
    fill(5);
    expect_consistent(items_from({0, 1, 2, 3, 4}));
}

TEST_F(LinkedListTest, PoppingTheOnlyElementEmptiesBothEnds) {
    fill(1);
    EXPECT_EQ(kelvo_linked_list_pop(list, 0), &items[0]);
    // A stale tail pointer would pass this check of an empty list, which is why an append follows.
    expect_consistent({});
    // The next append must become both first and last again.
    ASSERT_EQ(kelvo_linked_list_append(list, &items[1]), 0);
    expect_consistent(items_from({1}));
    ASSERT_EQ(kelvo_linked_list_append(list, &items[2]), 0);
    expect_consistent(items_from({1, 2}));
}

class LinkedListPopTest : public LinkedListTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LinkedListPopTest, PopAnyPositionRelinksNeighbours) {
    size_t pos = GetParam();
    fill(5);
    EXPECT_EQ(kelvo_linked_list_pop(list, pos), &items[pos]);
    std::vector<void*> rest;
    for (size_t i = 0; i < 5; i++) {
        if (i != pos) {
            rest.push_back(&items[i]);
        }
    }
    expect_consistent(rest);
    // pop hands the element back: no release, one remove hook with the
    // position asked for and the size already reduced.
    EXPECT_EQ(events, (std::vector<Event>{{"remove", pos, &items[pos], 4}}));
}

INSTANTIATE_TEST_SUITE_P(AllPositions, LinkedListPopTest, ::testing::Values(0, 1, 2, 3, 4));

// A lookup must walk from the nearer end. Cutting the chain so that only the
// expected direction still reaches the node makes a walk from the wrong end
// come back with nothing.
struct WalkCase {
    size_t n;
    size_t index;
    bool forward;
};

class LinkedListWalkTest : public LinkedListTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(LinkedListWalkTest, LookupWalksFromTheNearerEnd) {
    const WalkCase& c = GetParam();
    fill(c.n);
    // Forward walks use the next links before the node, backward walks the
    // prev links after it.
    kelvo_linked_list_node_t* cut = kelvo_linked_list_get_node(list, c.forward ? c.index + 1 : c.index - 1);
    ASSERT_NE(cut, nullptr);
    // For size 5, index 1, the prev link of node 2 is cleared: a walk from the tail passes 4, 3
    // and 2 and then stops short, while one from the head still finds node 1. For index 3 the next
    // link of node 2 is cleared, which blocks a walk from the head instead.
    kelvo_linked_list_node_t** link = c.forward ? &cut->prev : &cut->next;
    kelvo_linked_list_node_t* saved = *link;
    *link = nullptr;
    // The chain stays cut for this single lookup; the link is put back right after it because
    // TearDown still has to destroy the whole list.
    void* got = kelvo_linked_list_get(list, c.index);
    *link = saved;
    EXPECT_EQ(got, &items[c.index]);
}

// The cases sit around n / 2, the last index expected to be reached forward: for size 6, index 3
// goes forward and index 4 backward; for size 5, the switch lies between 2 and 3.
INSTANTIATE_TEST_SUITE_P(Directions, LinkedListWalkTest,
                         ::testing::Values(WalkCase{5, 1, true}, WalkCase{5, 2, true},
                                           WalkCase{5, 3, false}, WalkCase{6, 3, true},
                                           WalkCase{6, 4, false}, WalkCase{7, 5, false}),
                         [](const auto& info) {
                             return "Size" + std::to_string(info.param.n) + "Index" +
                                    std::to_string(info.param.index) +
                                    (info.param.forward ? "Forward" : "Backward");
                         });

// Position 3 is the first past the end of three elements, and the largest size_t would expose a
// check that adds 1 to the position and wraps to 0. The element refused by set must not be
// released either, as the empty log shows.
TEST_F(LinkedListTest, OutOfRangeChangesAndReleasesNothing) {
    fill(3);
    EXPECT_EQ(kelvo_linked_list_get_node(list, 3), nullptr);
    EXPECT_EQ(kelvo_linked_list_get(list, 3), nullptr);
    EXPECT_EQ(kelvo_linked_list_set(list, 3, &items[7]), -1);
    EXPECT_EQ(kelvo_linked_list_pop(list, 3), nullptr);
    kelvo_linked_list_remove(list, 3);
    EXPECT_EQ(kelvo_linked_list_get(list, static_cast<size_t>(-1)), nullptr);
    EXPECT_TRUE(events.empty());
    expect_consistent(items_from({0, 1, 2}));
}

struct SetCase {
    const char* name;
    bool start_null;   // the slot holds NULL before the set
    bool same_pointer; // the set stores the pointer already there
    bool released;     // the previous element goes to release
};

class LinkedListSetTest : public LinkedListTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(LinkedListSetTest, SetReleasesOnlyADisplacedElement) {
    const SetCase& c = GetParam();
    ASSERT_EQ(kelvo_linked_list_append(list, &items[0]), 0);
    ASSERT_EQ(kelvo_linked_list_append(list, c.start_null ? nullptr : &items[1]), 0);
    ASSERT_EQ(kelvo_linked_list_append(list, &items[2]), 0);
    events.clear();
    void* previous = kelvo_linked_list_get(list, 1);
    // Replace puts &items[5] over &items[1] and expects &items[1] to be released. SamePointer
    // stores &items[1] again; releasing it would leave the list holding a dead element. NullBefore
    // displaces NULL, which is nothing to release.
    void* next = c.same_pointer ? previous : &items[5];
    EXPECT_EQ(kelvo_linked_list_set(list, 1, next), 0);
    EXPECT_EQ(kelvo_linked_list_get(list, 1), next);
    EXPECT_EQ(kelvo_linked_list_size(list), 3u);
    // No hook runs for a set.
    std::vector<Event> expected;
    if (c.released) {
        expected.push_back({"release", 0, previous, 0});
    }
    EXPECT_EQ(events, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkedListSetTest,
                         ::testing::Values(SetCase{"Replace", false, false, true},
                                           SetCase{"SamePointer", false, true, false},
                                           SetCase{"NullBefore", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkedListTest, InsertHookSeesPositionElementAndNewSize) {
    fill(2);
    ASSERT_EQ(kelvo_linked_list_append(list, &items[2]), 0);
    ASSERT_EQ(kelvo_linked_list_append(list, nullptr), 0);
    EXPECT_EQ(events, (std::vector<Event>{{"insert", 2, &items[2], 3}, {"insert", 3, nullptr, 4}}));
}

TEST_F(LinkedListTest, RemoveReleasesNonNullElementsOnly) {
    ASSERT_EQ(kelvo_linked_list_append(list, &items[0]), 0);
    ASSERT_EQ(kelvo_linked_list_append(list, nullptr), 0);
    ASSERT_EQ(kelvo_linked_list_append(list, &items[2]), 0);
    events.clear();
    kelvo_linked_list_remove(list, 2);
    kelvo_linked_list_remove(list, 1);
    // The hook comes before the release, so it runs while the element is still valid. Removing the
    // null element logs the hook but no release.
    EXPECT_EQ(events, (std::vector<Event>{{"remove", 2, &items[2], 2},
                                          {"release", 0, &items[2], 0},
                                          {"remove", 1, nullptr, 1}}));
    expect_consistent(items_from({0}));
}

TEST_F(LinkedListTest, ClearRemovesFromTheFrontAndReleasesEachOnce) {
    fill(3);
    kelvo_linked_list_clear(list);
    // Each removal is reported at position 0 because the next element has moved to the front, with
    // sizes falling 2, 1, 0.
    EXPECT_EQ(events, (std::vector<Event>{{"remove", 0, &items[0], 2},
                                          {"release", 0, &items[0], 0},
                                          {"remove", 0, &items[1], 1},
                                          {"release", 0, &items[1], 0},
                                          {"remove", 0, &items[2], 0},
                                          {"release", 0, &items[2], 0}}));
    expect_consistent({});
}

TEST_F(LinkedListTest, DestroyReleasesInOrderAndClearsTheHandle) {
    fill(3);
    kelvo_linked_list_t* handle = list;
    // TearDown now finds a null handle and destroys nothing a second time; g_list keeps the
    // address, so hooks that run during destroy still match it.
    list = nullptr;
    kelvo_linked_list_destroy(&handle);
    EXPECT_EQ(handle, nullptr);
    std::vector<void*> released;
    for (const Event& e : events) {
        if (e.what == "release") {
            released.push_back(e.data);
        }
    }
    EXPECT_EQ(released, items_from({0, 1, 2}));
    // A second destroy through the cleared handle, and a null address, are no-ops.
    kelvo_linked_list_destroy(&handle);
    kelvo_linked_list_destroy(nullptr);
}

TEST(LinkedListPlain, WithoutReleaseElementsStayTheCallers) {
    // Heap elements: if the list freed them, ASan would report a double free below.
    kelvo_linked_list_t* list = kelvo_linked_list_create(nullptr);
    ASSERT_NE(list, nullptr);
    int* a = new int(1);
    int* b = new int(2);
    int* c = new int(3);
    ASSERT_EQ(kelvo_linked_list_append(list, a), 0);
    ASSERT_EQ(kelvo_linked_list_append(list, b), 0);
    ASSERT_EQ(kelvo_linked_list_append(list, c), 0);
    // The list becomes c, b, c and, after the removal, c, c. The pointer is then held twice, and a
    // list that freed its elements would free it twice on destroy.
    EXPECT_EQ(kelvo_linked_list_set(list, 0, c), 0);
    kelvo_linked_list_remove(list, 1);
    EXPECT_EQ(kelvo_linked_list_size(list), 2u);
    kelvo_linked_list_destroy(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(*a + *b + *c, 6);
    delete a;
    delete b;
    delete c;
}

}  // namespace
