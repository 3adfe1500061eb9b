// The transmit sequence: the device's transmit entry called directly, the
// packet's user count guarding the hand-over.
#include "fastpath/xmit.hpp"

#include "platform/module.h"
#include "platform/osl.h"
#include "platform/section.hpp"

namespace vok {

namespace {

MODULE_STATE uint32_t xmit_drops;

} // namespace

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

VOK_FASTPATH int vok_dev_xmit(vok_t *vi, struct sk_buff *skb, struct net_device *dev, uint32_t prio)
{
    dev_xmit_sequence(vi, skb, dev, prio);
    return 0;
}

uint32_t vok_dev_xmit_drops() { return xmit_drops; }

} // namespace vok
