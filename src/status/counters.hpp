// Forwarding counters: one array of 29 for the whole module, incremented
// with a plain read-modify-write at exactly one place each.
#pragma once

#include "vok/vok.h"

namespace vok {

enum class Hit : unsigned {
    enter,
    skipvok,
    pppox_forward,
    ether_type_1q_unknown,
    ether_type_unknown,
    ether_mcast,
    bridge_no_loopback,
    brcp_notfound,
    unknown_ipver,
    ip_frag,
    ip_mcast,
    tcp_rsvd_flags,
    unknown_trans_protocol,
    ipcp_not_found,
    pxvalid_no_ppp,
    start_xmit,
    px_l2tp_xmited,
    px_l2tp_fail,
    px_pptp_xmited,
    px_pptp_fail,
    px_pppoe_xmited,
    px_pppoe_fail,
    px_unknown_proto,
    px_ipver_unknown,
    px_ip_mcast,
    px_tcp_rxvd_flags,
    px_unknown_transproto,
    px_ipcp_notfound,
    px_xmited,
};

static_assert(static_cast<unsigned>(Hit::px_xmited) + 1 == VOK_HIT_COUNTERS);

inline void hit(Hit h) { vok_hit_cnt[static_cast<unsigned>(h)]++; }
inline uint32_t hits(Hit h) { return vok_hit_cnt[static_cast<unsigned>(h)]; }

// The printed name of each counter, in position order.
extern const char *const hit_names[VOK_HIT_COUNTERS];

void hit_reset_all();

} // namespace vok
