#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz", clang) and runs each
# fuzz/fuzz_<name>.cpp program for a bounded time on its corpus
# fuzz/corpus/<name>/, as many at once as there are processors.  New
# inputs go to a scratch directory; the corpus in the repository is only
# read.  Exits non-zero when any target finds a fault (a model mismatch,
# a crash, a leak, a timeout or running out of memory); the reproducer is
# kept in build/fuzz/artifacts/ and the end of that target's log is shown.
#
# Usage: scripts/fuzz.sh [SECONDS]
#   SECONDS  run time of each target (default: FUZZ_SECONDS, else 60)
#   FUZZ_JOBS  targets run at once (default: the number of processors)
#   FUZZ_TARGETS  names to run (e.g. "forward l2tp_rcv"; default: all)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
seconds=${1:-${FUZZ_SECONDS:-60}}
jobs=${FUZZ_JOBS:-$(nproc)}
if ! [[ $seconds =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]  (FUZZ_JOBS: a positive number)" >&2
  exit 2
fi

if ! command -v clang++ >/dev/null; then
  echo "SKIP: clang++ is not installed"
  exit 0
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

artifacts="$repo/build/fuzz/artifacts"
logs="$repo/build/fuzz/logs"
mkdir -p "$artifacts" "$logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=()
for src in "$repo"/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  name=${name#fuzz_}
  if [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $name "* ]]; then
    continue
  fi
  targets+=("$name")
done

# One target: its time, the corpus read, new inputs in a scratch folder.
# The per-input timeout and memory limit turn a hang or a blow-up into a
# finding.
run_target() {
  local name=$1 bin="$repo/build/fuzz/fuzz/fuzz_$1" corpus="$repo/fuzz/corpus/$1"
  local scratch="$work/$name" log="$logs/$name.log"
  mkdir -p "$scratch"
  local dirs=("$scratch")
  [[ -d $corpus ]] && dirs+=("$corpus")
  # fuzz/fuzz_<name>.flags: the target's own libFuzzer flags, on one line.
  local flags=()
  [[ -f $repo/fuzz/fuzz_$1.flags ]] && read -ra flags <"$repo/fuzz/fuzz_$1.flags"
  local t0=$SECONDS result=ok
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/fuzz_$name-" "${flags[@]}" "${dirs[@]}" >"$log" 2>&1 || result=failed
  echo "$result $((SECONDS - t0))" >"$work/$name.status"
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for name in "${targets[@]}"; do
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

status=0
for name in "${targets[@]}"; do
  log="$logs/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  read -r result secs <"$work/$name.status" || result=failed
  if [[ $result == ok ]]; then
    echo "fuzz: $name ok, ${runs:-?} inputs in ${secs}s"
  else
    echo "fuzz: $name FAILED after ${runs:-?} inputs in ${secs:-?}s (log $log, reproducer in $artifacts):" >&2
    grep -m 1 -E "^fuzz_$name: |ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error" \
      "$log" >&2 || true
    tail -n 30 "$log" >&2
    status=1
  fi
done
exit $status
