// PLACEHOLDER until the L2TP association lands.
#include "pppox/tunnel_ops.hpp"

namespace vok {

int l2tp_assoc_tunnel(vok_t *, struct sk_buff *) { return 0; }

} // namespace vok
