# Shared by scripts/rig-test and scripts/rig-bench: the rig's namespaces,
# links, addresses and nft rules, and starting and stopping vok run in the
# router.  Source it after setting VOK and LG (and RIG_PREFIX for namespace
# names of a rig's own); it sets P, H1, R, H2, WORK.  A rig with more
# namespaces lists them in RIG_MORE_NS for the clean-up, and VOK_ARGS holds
# what vok_start gives vok run besides --name (default "lan0 wan0").  From the
# environment, RIG_VOK_ARGS adds options to every vok run a rig starts
# (RIG_VOK_ARGS="--receive af_xdp" scripts/rig-test ... runs it with AF_XDP).
#
#   h1 (LAN host) --- lan0 [ r: vok run lan0 wan0 ] wan0 --- h2 (WAN host)
#   198.18.1.2/24     198.18.1.1              198.19.2.1     198.19.2.2/24
#
# The kernel's configuration in r names both the port and its twin, so that
# it holds with and without vok run.  r masquerades towards the WAN and
# forwards TCP 8080 and UDP 8081 on its WAN address to h1.  Every address is
# inside 198.18.0.0/15 and traffic never leaves the rig's namespaces.

P=${RIG_PREFIX:-vokrig}$$
H1=${P}h1 R=${P}r H2=${P}h2
WORK=$(mktemp -d /tmp/${P}.XXXX)
VOK_PID=

skip() { echo "SKIP: $*"; exit 0; }
in_h1() { ip netns exec $H1 "$@"; }
in_r() { ip netns exec $R "$@"; }
in_h2() { ip netns exec $H2 "$@"; }

rig_check_machine() {
    [ "$(id -u)" = 0 ] || skip "the rig needs root (network namespaces, veths, TAP)"
    local tool
    for tool in ip nft sha256sum timeout ethtool; do
        command -v $tool >/dev/null 2>&1 || skip "$tool is not installed"
    done
    [ -c /dev/net/tun ] || skip "/dev/net/tun is missing (no TAP twins)"
}

rig_cleanup() {
    vok_stop
    jobs -p | xargs -r kill 2>/dev/null
    local ns
    for ns in $H1 $R $H2 ${RIG_MORE_NS:-}; do ip netns del $ns 2>/dev/null; done
    # The status socket is abstract: it goes with the namespace.
    rm -rf "$WORK"
}

rig_setup() {
    local ns
    for ns in $H1 $R $H2; do ip netns add $ns 2>/dev/null || skip "cannot create network namespaces here"; done
    # RIG_LAN_QUEUES: how many queues h1's eth0 sends on and r's lan0
    # receives on (one NAPI each; h1 picks one per flow), all in use.
    local lq=${RIG_LAN_QUEUES:-1}
    ip link add name lan0 netns $R numrxqueues $lq numtxqueues 1 \
        type veth peer name eth0 netns $H1 numtxqueues $lq numrxqueues 1 || skip "cannot create veth pairs"
    # RIG_SINK_QUEUES: how many queues r's wan0 may send on and h2's eth0
    # may receive on (one NAPI each), up to; one is in use until a caller
    # asks for more (ethtool -L).  The other directions have one queue.
    local q=${RIG_SINK_QUEUES:-1}
    ip link add name wan0 netns $R numtxqueues $q numrxqueues 1 \
        type veth peer name eth0 netns $H2 numrxqueues $q numtxqueues 1 || skip "cannot create veth pairs"
    if [ $q -gt 1 ]; then
        in_r ethtool -L wan0 tx 1 >/dev/null
        in_h2 ethtool -L eth0 rx 1 >/dev/null
    fi
    for ns in $H1 $R $H2; do ip -n $ns link set lo up; done
    in_h1 ip addr add 198.18.1.2/24 dev eth0
    in_h2 ip addr add 198.19.2.2/24 dev eth0
    in_h2 ip addr add 198.19.3.2/32 dev lo
    in_r ip addr add 198.18.1.1/24 dev lan0
    in_r ip addr add 198.19.2.1/24 dev wan0
    ip -n $H1 link set eth0 up
    ip -n $H2 link set eth0 up
    ip -n $R link set lan0 up
    ip -n $R link set wan0 up
    in_h1 ip route add default via 198.18.1.1
    in_r ip route add 198.19.3.0/24 via 198.19.2.2 dev wan0
    # No segmentation offloads: a packet socket sees frames as they are on a
    # wire, no larger than the MTU.
    in_h1 ethtool -K eth0 tso off gso off gro off >/dev/null 2>&1
    in_h2 ethtool -K eth0 tso off gso off gro off >/dev/null 2>&1
    in_r ethtool -K lan0 tso off gso off gro off >/dev/null 2>&1
    in_r ethtool -K wan0 tso off gso off gro off >/dev/null 2>&1
    in_r sysctl -qw net.ipv4.ip_forward=1
    in_r nft -f - <<'NFT' || skip "nft NAT is not available in this kernel"
table ip nat {
    chain prerouting {
        type nat hook prerouting priority dstnat;
        iifname { "wan0", "vt-wan0" } tcp dport 8080 dnat to 198.18.1.2:8080
        iifname { "wan0", "vt-wan0" } udp dport 8081 dnat to 198.18.1.2:8081
    }
    chain postrouting {
        type nat hook postrouting priority srcnat;
        oifname { "wan0", "vt-wan0" } masquerade
    }
}
table inet filter {
    chain forward {
        type filter hook forward priority filter; policy accept;
        ct state invalid counter drop
        counter
    }
}
NFT
    in_r sysctl -qw net.netfilter.nf_conntrack_tcp_loose=0 2>/dev/null ||
        skip "connection tracking is not available in the router namespace"
}

# Starts vok run in r (directly, not through a shell function, so that
# VOK_PID is vok run itself) and waits until its status socket answers.
vok_start() {
    # shellcheck disable=SC2086 # VOK_ARGS is a list of words
    ip netns exec $R "$VOK" run ${VOK_ARGS:-lan0 wan0} ${RIG_VOK_ARGS:-} --name $P >"$WORK/vok.log" 2>&1 &
    VOK_PID=$!
    local _
    for _ in $(seq 50); do
        in_r "$VOK" status --name $P >/dev/null 2>&1 && return 0
        kill -0 $VOK_PID 2>/dev/null || break
        sleep 0.2
    done
    cat "$WORK/vok.log"
    grep -q 'conntrack events' "$WORK/vok.log" && skip "conntrack events are not available"
    return 1
}

# Stops vok run with SIGTERM (SIGKILL after 15 s); its exit status goes to
# VOK_RC.  Must run in the shell that started it (not in $(...)).
vok_stop() {
    VOK_RC=
    [ -n "$VOK_PID" ] || return 0
    local rc= _
    kill -TERM $VOK_PID 2>/dev/null
    for _ in $(seq 75); do
        if ! kill -0 $VOK_PID 2>/dev/null; then wait $VOK_PID; rc=$?; break; fi
        sleep 0.2
    done
    [ -n "$rc" ] || { kill -KILL $VOK_PID 2>/dev/null; wait $VOK_PID 2>/dev/null; rc=killed; }
    VOK_PID=
    VOK_RC=$rc
}

# The kernel's forward chain counter, and an engine counter from vok status.
fwd_count() { in_r nft list chain inet filter forward | grep -o 'counter packets [0-9]*' | tail -1 | awk '{print $3}'; }
hits() { in_r "$VOK" status --name $P | awk -v n="$1" '$1 == n && $2 == ":" {print $3}'; }
