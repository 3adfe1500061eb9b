// The module's forwarding counters and their printed names.
#include "status/counters.hpp"

#include <cstring>

#include "platform/module.h"

// Zero at every load: the loader clears the module's state section.
MODULE_STATE uint32_t vok_hit_cnt[VOK_HIT_COUNTERS];

namespace vok {

const char *const hit_names[VOK_HIT_COUNTERS] = {
    "enter",
    "skipvok",
    "pppox_forward",
    "ether_type_1q_unknown",
    "ether_type_unknown",
    "ether_mcast",
    "bridge_no_loopback",
    "brcp_notfound",
    "unknown_ipver",
    "ip_frag",
    "ip_mcast",
    "tcp_rsvd_flags",
    "unknown_trans_protocol",
    "ipcp_not_found",
    "pxvalid_no_ppp",
    "start_xmit",
    "px_l2tp_xmited",
    "px_l2tp_fail",
    "px_pptp_xmited",
    "px_pptp_fail",
    "px_pppoe_xmited",
    "px_pppoe_fail",
    "px_unknown_proto",
    "px_ipver_unknown",
    "px_ip_mcast",
    "px_tcp_rxvd_flags",
    "px_unknown_transproto",
    "px_ipcp_notfound",
    "px_xmited",
};

// Called by every per-client attach.  A frame counted while the array is
// being cleared may be lost; the counters are statistics, not accounts.
void hit_reset_all() { std::memset(vok_hit_cnt, 0, sizeof vok_hit_cnt); }

} // namespace vok
