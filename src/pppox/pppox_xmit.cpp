// PLACEHOLDER until the tunnel transmit lands: every frame takes the slow path.
#include "pppox/pppox_xmit.hpp"

#include "platform/section.hpp"

namespace vok {

VOK_FASTPATH int vok_pppoe_xmit(vok_t *, struct sk_buff **, vok_ipc_t *) { return ZUTE_ERROR; }
VOK_FASTPATH int vok_l2tp_xmit(vok_t *, struct sk_buff **, vok_ipc_t *) { return ZUTE_ERROR; }
VOK_FASTPATH int vok_pptp_xmit(vok_t *, struct sk_buff **, vok_ipc_t *) { return ZUTE_ERROR; }

} // namespace vok
