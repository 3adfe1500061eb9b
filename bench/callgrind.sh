#!/usr/bin/env bash
# Instructions per frame through forward, counted by callgrind, for every
# case of bench_forward (and the floor), the driver's transmit entry left
# out.
#
# Usage: bench/callgrind.sh [BUILD_DIR]   (default: build/default, from the
#        "default" preset, which builds bench_forward)
#        FRAMES=<n> sets the frames per run (default 2000).
#
# Collection is switched on while forward (or the floor's function) runs
# and off again inside the transmit entry.  Each case runs N and 2N frames;
# the difference divided by N is the cost of one frame, free of anything
# paid once (the check frame sent at set-up, lazy symbol binding).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build/default}
bin=$build/bench/bench_forward
frames=${FRAMES:-2000}

if ! command -v valgrind >/dev/null; then
  echo "SKIP: valgrind is not installed"
  exit 0
fi
if [[ ! -x "$bin" ]]; then
  echo "callgrind: $bin is missing; build it first" \
       "(cmake --preset default && cmake --build --preset default --target bench_forward)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The platform model's services that forward calls.  They stand in for the
# kernel's, whose cost on the target differs; the second table leaves them
# out.
platform_functions=(csum_partial local_bh_disable local_bh_enable atomic_inc atomic_add_unless
                    osl_pkt_frmnative osl_pktfree)

# Instructions collected in one run: case, entries, frames, entry function,
# and "engine" to leave the platform's services out.
collected() {
  local out="$tmp/cg.out"
  local toggles=(--toggle-collect="$4" --toggle-collect='*bench_xmit(*')
  if [[ ${5:-} == engine ]]; then
    for f in "${platform_functions[@]}"; do toggles+=(--toggle-collect="$f"); done
  fi
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" "${toggles[@]}" \
       "$bin" --case="$1" --entries="$2" --frames="$3" >/dev/null 2>"$tmp/vg.log"; then
    cat "$tmp/vg.log" >&2
    exit 1
  fi
  awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

per_frame() {  # case entries entry-function [engine]
  local one two
  one=$(collected "$1" "$2" "$frames" "$3" "${4:-}")
  two=$(collected "$1" "$2" $((2 * frames)) "$3" "${4:-}")
  echo $(( (two - one) / frames ))
}

table() {  # [engine]
  printf '%-22s %10s %10s %10s\n' "case" "1" "1000" "100000"
  local c n
  for c in routed_nat_tcp routed_nat_tcp_retag bridged refused_not_found; do
    printf '%-22s' "$c"
    for n in 1 1000 100000; do
      printf ' %10s' "$(per_frame "$c" "$n" 'vok::forward(*' "${1:-}")"
    done
    printf '\n'
  done
  printf '%-22s %10s\n' "floor" "$(per_frame floor 1 '*floor_forward(*' "${1:-}")"
}

echo "== instructions per frame, transmit entry excluded (columns: connection entries) =="
table
echo
echo "== the same without the platform model's services: ${platform_functions[*]} =="
table engine
echo
echo "== self cost per frame of a routed_nat_tcp frame at 1000 entries, by function =="
valgrind --tool=callgrind --callgrind-out-file="$tmp/one.out" \
  --toggle-collect='vok::forward(*' --toggle-collect='*bench_xmit(*' \
  "$bin" --case=routed_nat_tcp --entries=1000 --frames="$frames" >/dev/null 2>&1
callgrind_annotate --auto=no --threshold=100 "$tmp/one.out" 2>/dev/null |
  awk -v n=$((frames + 1)) '
    /PROGRAM TOTALS/ { next }
    /^ *[0-9,]+ +\(/ {
      ir = $1; gsub(",", "", ir)
      name = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", name)
      sub(/ \[.*$/, "", name); sub(/^.*\/(src|include)\//, "", name)
      if (ir / n >= 1) printf "%8.1f  %s\n", ir / n, name
    }'
