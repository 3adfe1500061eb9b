// The per-frame entry: classification, eligibility, the bridged and routed
// branches, and the hand-off to the tunnel paths.
#pragma once

#include "vok/vok.h"

namespace vok {

// Member `forward`: 0 when the frame was consumed, ZUTE_ERROR when it must
// take the normal path (then unchanged), or a tunnel path's result.
int forward(vok_t *vi, struct sk_buff *skb, struct net_device *rxdev);

} // namespace vok
