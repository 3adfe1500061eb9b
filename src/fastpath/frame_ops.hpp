// The fast path's frame operations that the tunnel code calls: the
// connection translation and the direct transmit.  The tunnel code reaches
// the fast path through this header alone; everything else in
// src/fastpath/ is the fast path's own.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// Applies the entry's translation to the IPv4 packet at `iph`.  Returns 1
// for TCP and UDP (also when no translation bit is set), 0 for any other
// protocol (nothing changed).  The caller has checked that the IPv4 and
// transport headers lie inside the frame.
int vok_nat_action(uint8_t *iph, const vok_ipc_t *entry);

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

} // namespace vok
