/*
 * vok: the forwarding counters of vok_hit_cnt, their names and positions.
 * C-compatible.
 *
 * VOK_HIT_COUNTER_LIST(X) calls X(name, "when it counts") once for every
 * counter, in position order: the engine's enumeration, the names printed
 * by /proc/net/vok/ipc and the table in docs/fastpath.md are all made from
 * this one list.  Each counter counts one frame at exactly one place, with
 * a plain read-modify-write, and wraps at 2^32.
 */
#ifndef VOK_COUNTERS_H
#define VOK_COUNTERS_H

#include <stdint.h>

#include "vok/api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOK_HIT_COUNTER_LIST(X)                                                                \
    X(enter, "every call of forward, first of all")                                            \
    X(skipvok, "the packet carries the skip mark (refused)")                                   \
    X(pppox_forward, "the tunnel classification claims the frame for the tunnel-receive path") \
    X(ether_type_1q_unknown, "802.1Q frame without IPv4 behind the tag")                       \
    X(ether_type_unknown, "Ethernet type neither IPv4 nor 802.1Q, or no egress can be built")  \
    X(ether_mcast, "destination MAC address with the group bit")                               \
    X(bridge_no_loopback, "the destination lives behind the receiving device")                 \
    X(brcp_notfound, "bridged frame whose source MAC address is not in the bridge cache")      \
    X(unknown_ipver, "routed frame that is not IPv4 version 4")                                \
    X(ip_frag, "routed IPv4 fragment")                                                         \
    X(ip_mcast, "routed IPv4 packet to 224.0.0.0/4")                                           \
    X(tcp_rsvd_flags, "routed TCP segment with FIN, SYN or RST")                               \
    X(unknown_trans_protocol, "routed IPv4 packet that is neither TCP nor UDP")                \
    X(ipcp_not_found, "no connection entry for the routed five-tuple")                         \
    X(pxvalid_no_ppp, "tunnel-bound connection without tunnel information")                    \
    X(start_xmit, "routed or bridged frame handed to its egress device")                       \
    X(px_l2tp_xmited, "the L2TP transmit took the frame")                                      \
    X(px_l2tp_fail, "the L2TP transmit refused the frame")                                     \
    X(px_pptp_xmited, "the PPTP transmit took the frame")                                      \
    X(px_pptp_fail, "the PPTP transmit refused the frame")                                     \
    X(px_pppoe_xmited, "the PPPoE transmit took the frame")                                    \
    X(px_pppoe_fail, "the PPPoE transmit refused the frame")                                   \
    X(px_unknown_proto, "tunnel type none of PPPoE, L2TP, PPTP")                               \
    X(px_ipver_unknown, "tunnelled frame whose inner packet is not IPv4 version 4")            \
    X(px_ip_mcast, "tunnelled frame to a multicast address")                                   \
    X(px_tcp_rxvd_flags, "tunnelled TCP segment with FIN, SYN or RST")                         \
    X(px_unknown_transproto, "tunnelled IPv4 packet that is neither TCP nor UDP")              \
    X(px_ipcp_notfound, "no connection entry for the inner five-tuple")                        \
    X(px_xmited, "tunnelled frame decapsulated and handed to its egress device")

/* The position of each counter: VOK_HIT_enter is 0, VOK_HIT_px_xmited 28. */
enum vok_hit_counter {
#define VOK_HIT_ENUMERATOR(name, when) VOK_HIT_##name,
    VOK_HIT_COUNTER_LIST(VOK_HIT_ENUMERATOR)
#undef VOK_HIT_ENUMERATOR
        VOK_HIT_COUNTER_END
};

/* Number of forwarding counters in vok_hit_cnt (VOK_HIT_COUNTER_END, as a
 * number usable by the preprocessor). */
#define VOK_HIT_COUNTERS 29

VOK_API_BEGIN
extern uint32_t vok_hit_cnt[VOK_HIT_COUNTERS];
/* The printed name of each counter, in position order. */
extern const char *const vok_hit_names[VOK_HIT_COUNTERS];
VOK_API_END

#ifdef __cplusplus
}
#endif

#endif /* VOK_COUNTERS_H */
