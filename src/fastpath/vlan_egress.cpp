#include "fastpath/vlan_egress.hpp"

#include <cstring>

#include "net/frame.hpp"
#include "platform/byteorder.hpp"
#include "platform/netdevice.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"
#include "tables/device_table.hpp"

namespace vok {

namespace {

// The statistics block of the VLAN device registered for (dev, vid), or
// null.  Only a real VLAN device has a block to count in.
VOK_FASTPATH struct vlan_dev_stats *vlan_stats_of(vok_t *vi, struct net_device *dev, uint16_t vid)
{
    if (!dev)
        return nullptr;
    struct net_device *vdev = dev_vlan_lkup(vi, dev, vid);
    if (!vdev || !is_vlan_dev(vdev) || !vdev->priv)
        return nullptr;
    return &vlan_dev_info(vdev)->stats;
}

// The frame, tag included, as the arrival VLAN device would have received it.
VOK_FASTPATH void vlan_count_rx(vok_t *vi, const VlanArrival &arrival, uint32_t len)
{
    if (struct vlan_dev_stats *s = vlan_stats_of(vi, arrival.rxdev, arrival.vid)) {
        s->rx_packets++;
        s->rx_bytes += len;
    }
}

VOK_FASTPATH void vlan_count_tx(vok_t *vi, const Egress &egress, uint32_t len)
{
    if (struct vlan_dev_stats *s = vlan_stats_of(vi, egress.dev, egress.vid)) {
        s->tx_packets++;
        s->tx_bytes += len;
    }
}

// Moves the 12 address bytes within the frame.  Source and target overlap
// by 8 bytes: all of them are read before any is written.
VOK_FASTPATH void ether_addrs_move(uint8_t *to, const uint8_t *from)
{
    static_assert(eth_addrs_len == 12);
    const uint32_t a = load_raw32(from), b = load_raw32(from + 4), c = load_raw32(from + 8);
    store_raw32(to, a);
    store_raw32(to + 4, b);
    store_raw32(to + 8, c);
}

VOK_FASTPATH void vlan_tag(vok_t *vi, struct sk_buff *skb, const VlanArrival &arrival,
                           const Egress &egress, uint32_t prio)
{
    const uint16_t tci = vlan_tci(prio, egress.vid);
    if (arrival.tagged) {
        vlan_count_rx(vi, arrival, skb->len);
        store_be16(skb->data + 14, tci);
    } else {
        uint8_t *frame = skb_push(skb, vlan_tag_len);
        ether_addrs_move(frame, frame + vlan_tag_len);
        store_be16(frame + 12, ethertype_8021q);
        store_be16(frame + 14, tci);
    }
    vlan_count_tx(vi, egress, skb->len);
}

VOK_FASTPATH void vlan_strip(vok_t *vi, struct sk_buff *skb, const VlanArrival &arrival)
{
    if (!arrival.tagged)
        return;
    vlan_count_rx(vi, arrival, skb->len);
    ether_addrs_move(skb->data + vlan_tag_len, skb->data);
    skb_pull(skb, vlan_tag_len);
}

} // namespace

VOK_FASTPATH void vlan_egress(vok_t *vi, struct sk_buff *skb, VlanArrival arrival, Egress egress,
                              uint32_t prio)
{
    if (egress.action & VOK_ACT_TAG)
        vlan_tag(vi, skb, arrival, egress, prio);
    else if (egress.action & VOK_ACT_STRIP)
        vlan_strip(vi, skb, arrival);
}

} // namespace vok
