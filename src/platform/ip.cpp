// IPv4 header services: identification, header checksum, packet sums.
#include "platform/ip.h"

#include "platform/byteorder.hpp"
#include "platform/checksum.h"
#include "platform/log.h"
#include "platform/route.h"
#include "platform/skbuff.h"

extern "C" void __ip_select_ident(unsigned char *iph, struct rtable *rt, int more)
{
    vok::store_be16(iph + 4, rt->ip_ident);
    // The step wraps at 16 bits: from 0xffff with more = 1 the route's next value is 1.
    rt->ip_ident = static_cast<uint16_t>(rt->ip_ident + 1 + more);
}

extern "C" void ip_send_check(unsigned char *iph)
{
    const int header_len = (iph[0] & 0x0f) * 4;
    // The field counts as zero in the sum; otherwise the old checksum would leak into the new one.
    iph[10] = 0;
    iph[11] = 0;
    // csum_partial sums in memory order: the folded value goes back as is.
    vok::store_raw16(iph + 10, csum_fold(csum_partial(iph, header_len, 0)));
}

extern "C" uint32_t skb_checksum(const struct sk_buff *skb, int offset, int len, uint32_t csum)
{
    // len is compared with what remains behind offset, since offset + len could overflow; the
    // tests before it keep the casts and the subtraction from wrapping.
    if (offset < 0 || len < 0 || static_cast<unsigned>(offset) > skb->len ||
        static_cast<unsigned>(len) > skb->len - static_cast<unsigned>(offset))
        panic("skb_checksum: range %d+%d outside a packet of %u bytes", offset, len, skb->len);
    return csum_partial(skb->data + offset, len, csum);
}
