// PLACEHOLDER until the tunnel-receive path lands.
#include "fastpath/tunnel_rx.hpp"

#include "platform/section.hpp"

namespace vok {

VOK_FASTPATH int vok_pppox_forward(vok_t *, struct sk_buff *, uint32_t) { return ZUTE_ERROR; }

} // namespace vok
