#!/usr/bin/env bash
# Installs what building and testing kelvoq needs on a Debian machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libbenchmark-dev clang libclang-rt-14-dev libssl-dev openssl redis-server redis-tools nats-server beanstalkd)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing Debian packages: ${missing[*]} (run as root, or install them first)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --upgrade pip >/dev/null 2>&1 || true
python3 -m pip install -q "pytest>=7" "pytest-timeout>=2" "mypy>=1.18" "uvloop>=0.19" "sybil>=9" "redis[hiredis]>=5" "pyzmq>=25" "nats-py>=2.17" "prometheus-client>=0.17" "greenstalk>=2"
