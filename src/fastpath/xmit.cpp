// The transmit sequence: the device's transmit entry called directly, the
// packet's user count guarding the hand-over.
#include "fastpath/xmit.hpp"

#include "platform/atomic.h"
#include "platform/module.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"

namespace vok {

namespace {

MODULE_STATE uint32_t xmit_drops;

// The last reference is ours: the OS layer takes the packet and frees it.
VOK_FASTPATH void xmit_release(vok_t *vi, struct sk_buff *skb)
{
    osl_t *osh = vi ? vi->osh : nullptr;
    osl_pktfree(osh, osl_pkt_frmnative(osh, skb), 1);
}

VOK_FASTPATH void xmit_drop(vok_t *vi, struct sk_buff *skb)
{
    xmit_drops++;
    xmit_release(vi, skb);
}

} // namespace

VOK_FASTPATH int vok_dev_xmit(vok_t *vi, struct sk_buff *skb, struct net_device *dev, uint32_t prio)
{
    if (!dev || !dev->hard_start_xmit) {
        xmit_drop(vi, skb);
        return 0;
    }
    skb->priority = prio;
    skb->dev = dev;
    skb_reset_mac_header(skb);

    // While this reference is held, a free by the driver only drops its own.
    atomic_inc(&skb->users);
    if (dev->hard_start_xmit(skb, dev) == NETDEV_TX_BUSY) {
        // Busy means the driver did not take the packet: nobody else will
        // free it, whatever its user count says.
        xmit_drop(vi, skb);
        return 0;
    }
    // One atomic step: a completion that drops the driver's reference can
    // come before it (we then see 1 and free) or after it (the driver's
    // reference is then the last one), never between a test and a decrement.
    if (!atomic_add_unless(&skb->users, -1, 1))
        xmit_release(vi, skb);
    return 0;
}

uint32_t vok_dev_xmit_drops() { return xmit_drops; }

} // namespace vok
