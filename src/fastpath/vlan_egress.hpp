// The VLAN step of an accepted frame: insert, replace or remove its 802.1Q
// tag as the egress action says, and count the frame in the statistics of
// the VLAN devices that it bypasses.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// How the frame arrived.
struct VlanArrival {
    struct net_device *rxdev; // the real device that received it
    bool tagged;
    uint16_t vid; // arrival VLAN id when tagged
};

// Where and how it leaves (from the connection or bridge entry).
struct Egress {
    struct net_device *dev;
    uint16_t vid;
    uint32_t action; // VOK_ACT_TAG, VOK_ACT_STRIP; TAG wins
};

// Head room the VLAN step needs in front of the frame: 4 bytes when an
// untagged frame is to leave tagged, else none.  Callers test it before
// they change the frame, so that a frame without it can still be refused.
[[gnu::always_inline]] inline uint32_t vlan_egress_headroom(const VlanArrival &arrival,
                                                            uint32_t action)
{
    return (action & VOK_ACT_TAG) && !arrival.tagged ? 4u : 0u;
}

// Whether the VLAN step has anything to do for this frame: a tag to write
// (and VLAN devices to count in), or an arrival tag to strip.  When it is
// false, vlan_egress would leave the frame and every count as they are.
[[gnu::always_inline]] inline bool vlan_egress_needed(const VlanArrival &arrival, uint32_t action)
{
    return (action & VOK_ACT_TAG) || ((action & VOK_ACT_STRIP) && arrival.tagged);
}

// Applies the egress action to the frame at skb->data, which starts with
// its Ethernet header as it arrived (addresses possibly rewritten), and
// counts the frame in the arrival and egress VLAN devices registered for
// (rxdev, arrival vid) and (egress dev, egress vid).  The tag written
// carries `prio` in its priority bits.  Requires the head room that
// vlan_egress_headroom() names.  Never fails.
// Both records are taken by value: they fit in registers, and the caller
// keeps its own copies in registers too.
void vlan_egress(vok_t *vi, struct sk_buff *skb, VlanArrival arrival, Egress egress, uint32_t prio);

} // namespace vok
