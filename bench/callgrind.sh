#!/usr/bin/env bash
# Instructions per frame through forward, counted by callgrind, for every
# case of bench_forward (and the two floors) and for the tunnel paths of
# bench_tunnel, the driver's transmit entry left out.
#
# Usage: bench/callgrind.sh [BUILD_DIR]   (default: build/default, from the
#        "default" preset, which builds the benchmarks)
#        FRAMES=<n> sets the frames per run (default 2000).
#
# Collection is switched on while forward (or the floor's function) runs
# and off again inside the transmit entry.  Each case runs N and 2N frames;
# the difference divided by N is the cost of one frame, free of anything
# paid once (the check frame sent at set-up, lazy symbol binding).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build/default}
forward_bin=$build/bench/bench_forward
tunnel_bin=$build/bench/bench_tunnel
frames=${FRAMES:-2000}

if ! command -v valgrind >/dev/null; then
  echo "SKIP: valgrind is not installed"
  exit 0
fi
for bin in "$forward_bin" "$tunnel_bin"; do
  if [[ ! -x "$bin" ]]; then
    echo "callgrind: $bin is missing; build it first" \
         "(cmake --preset default && cmake --build --preset default)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The platform model's out-of-line services that the frame paths call.
# They stand in for the kernel's, whose cost on the target differs; the
# "engine" figures leave them out.  The inline services (bottom-half
# sections, atomics, checksums of short buffers) are part of their callers,
# as the kernel's inline versions are on the target, and stay counted.
# Only the services the engine calls itself are named: callgrind toggles
# collection on every entry and exit, so a named service called by another
# (csum_partial_block inside skb_checksum) would switch it on again.
platform_functions=(skb_checksum csum_fold ip_send_check __ip_select_ident
                    ip_route_output_key ip_rt_put local_bh_enable_slow atomic_take_interrupt
                    osl_pkt_frmnative osl_pktfree skb_push skb_pull)

# Instructions collected in one run:
#   collected <entry function> <transmit entry> engine|all <program and arguments...>
collected() {
  local entry=$1 xmit=$2 what=$3; shift 3
  local out="$tmp/cg.out"
  local toggles=(--toggle-collect="$entry" --toggle-collect="$xmit")
  if [[ $what == engine ]]; then
    for f in "${platform_functions[@]}"; do toggles+=(--toggle-collect="$f"); done
  fi
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" "${toggles[@]}" "$@" \
       >/dev/null 2>"$tmp/vg.log"; then
    cat "$tmp/vg.log" >&2
    exit 1
  fi
  awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

# Cost of one frame of a bench_forward case: case entries entry-function what
forward_frame() {
  local one two
  one=$(collected "$3" '*bench_xmit(*' "$4" "$forward_bin" --case="$1" --entries="$2" --frames="$frames")
  two=$(collected "$3" '*bench_xmit(*' "$4" "$forward_bin" --case="$1" --entries="$2" \
          --frames=$((2 * frames)))
  echo $(( (two - one) / frames ))
}

# Cost of one frame of a bench_tunnel path: path what
tunnel_frame() {
  local one two
  one=$(collected 'vok::forward(*' '*keep_xmit(*' "$2" "$tunnel_bin" --only="$1" --frames="$frames")
  two=$(collected 'vok::forward(*' '*keep_xmit(*' "$2" "$tunnel_bin" --only="$1" \
          --frames=$((2 * frames)))
  echo $(( (two - one) / frames ))
}

conn_sizes=(1 1000 10000 100000 1000000)
bridge_sizes=(2 1000 65536)

# One row: case entry-function sizes...
forward_row() {
  local c=$1 fn=$2; shift 2
  printf '%-22s' "$c"
  local n
  for n in "$@"; do
    printf ' %10s' "$(forward_frame "$c" "$n" "$fn" all)"
  done
  printf '\n'
}

forward_table() {
  printf '%-22s' "case (connections)"
  printf ' %10s' "${conn_sizes[@]}"
  printf '\n'
  local c
  for c in routed_nat_tcp routed_nat_tcp_retag refused_not_found; do
    forward_row "$c" 'vok::forward(*' "${conn_sizes[@]}"
  done
  printf '%-22s' "case (bridge entries)"
  printf ' %10s' "${bridge_sizes[@]}"
  printf '\n'
  forward_row bridged 'vok::forward(*' "${bridge_sizes[@]}"
  forward_row floor '*floor_forward<*' 1
  forward_row floor_nat '*floor_forward<*' 1
}

tunnel_table() {
  printf '%-28s %10s %10s\n' "path (1400-byte TCP payload)" "all" "engine"
  local p
  for p in routed l2tp_encapsulate l2tp_receive; do
    printf '%-28s %10s %10s\n' "$p" "$(tunnel_frame "$p" all)" "$(tunnel_frame "$p" engine)"
  done
}

echo "== instructions per frame, transmit entry excluded (columns: cache entries) =="
echo "   (the forward cases call none of the platform model's out-of-line services)"
forward_table
echo
echo "== tunnel paths (bench_tunnel, 3 connection entries), transmit entry excluded;"
echo "   engine: without the platform model's out-of-line services =="
tunnel_table
echo
echo "== self cost per frame of a routed_nat_tcp frame at 1000 entries, by function =="
valgrind --tool=callgrind --callgrind-out-file="$tmp/one.out" \
  --toggle-collect='vok::forward(*' --toggle-collect='*bench_xmit(*' \
  "$forward_bin" --case=routed_nat_tcp --entries=1000 --frames="$frames" >/dev/null 2>&1
callgrind_annotate --auto=no --threshold=100 "$tmp/one.out" 2>/dev/null |
  awk -v n=$((frames + 1)) '
    /PROGRAM TOTALS/ { next }
    /^ *[0-9,]+ +\(/ {
      ir = $1; gsub(",", "", ir)
      name = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", name)
      sub(/ \[.*$/, "", name); sub(/^.*\/(src|include)\//, "", name)
      if (ir / n >= 1) printf "%8.1f  %s\n", ir / n, name
    }'
