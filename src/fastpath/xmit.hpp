// The one transmit sequence, shared by the routed, bridged and tunnel paths.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// Sends a finished frame on `dev` with the given priority: sets the
// packet's priority, device and MAC header pointer and calls the device's
// transmit entry directly, holding an extra reference across the call.
// Always consumes the packet and returns 0; the caller must not touch the
// packet again.  A driver that lets go of the packet during the call leaves
// it to be freed here through the OS layer (instance's handle).  A packet
// that cannot be handed over at all (no device, no transmit entry, or a
// transmit entry that answers NETDEV_TX_BUSY, which by its contract means
// that it did not take the packet) is freed here too and counted in
// vok_dev_xmit_drops().
int vok_dev_xmit(vok_t *vi, struct sk_buff *skb, struct net_device *dev, uint32_t prio);

// Packets that vok_dev_xmit freed because no driver took them, since load.
uint32_t vok_dev_xmit_drops();

} // namespace vok
