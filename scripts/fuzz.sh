#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz", clang) and runs each
# fuzz/fuzz_<name>.cpp program for a bounded number of inputs on its corpus
# fuzz/corpus/<name>/.  New inputs go to a scratch directory; the corpus in
# the repository is only read.  Exits non-zero when a target finds a fault
# (the reproducer is kept in build/fuzz/artifacts/).
#
# Usage: scripts/fuzz.sh [RUNS]   (default: FUZZ_RUNS, else 50000 inputs each)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
runs=${1:-${FUZZ_RUNS:-50000}}

if ! command -v clang++ >/dev/null; then
  echo "SKIP: clang++ is not installed"
  exit 0
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

artifacts="$repo/build/fuzz/artifacts"
mkdir -p "$artifacts"
status=0
for src in "$repo"/fuzz/fuzz_*.cpp; do
  target=$(basename "$src" .cpp)
  name=${target#fuzz_}
  bin="$repo/build/fuzz/fuzz/$target"
  corpus="$repo/fuzz/corpus/$name"
  scratch=$(mktemp -d)
  echo "fuzz: $target, $runs inputs, corpus $corpus"
  if ! "$bin" -runs="$runs" -max_total_time=120 -rss_limit_mb=4096 \
        -artifact_prefix="$artifacts/$target-" "$scratch" "$corpus" 2>"$scratch.log"; then
    tail -n 40 "$scratch.log" >&2
    echo "fuzz: $target FAILED, reproducer in $artifacts" >&2
    status=1
  else
    grep -E '^#[0-9]+ +DONE' "$scratch.log" || tail -n 1 "$scratch.log"
  fi
  rm -rf "$scratch" "$scratch.log"
done
exit $status
