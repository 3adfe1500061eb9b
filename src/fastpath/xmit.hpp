// The one transmit sequence, shared by the routed, bridged and tunnel paths.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// Sends a finished frame on `dev` with the given priority.  Always consumes
// the packet; returns 0.
int vok_dev_xmit(vok_t *vi, struct sk_buff *skb, struct net_device *dev, uint32_t prio);

} // namespace vok
