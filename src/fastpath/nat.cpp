// Connection rewrite for the tunnel paths, which find the transport header
// from the header length; forward applies the same translation inline.
#include "fastpath/nat.hpp"

#include "platform/section.hpp"

namespace vok {

VOK_FASTPATH int vok_nat_action(uint8_t *iph, const vok_ipc_t *entry)
{
    const uint8_t proto = iph[9];
    if (proto != ipproto_tcp && proto != ipproto_udp)
        return 0;
    nat_translate(iph, iph + (iph[0] & 0x0fu) * 4u, proto, entry);
    return 1;
}

VOK_FASTPATH void vok_stamp(vok_ipc_t *entry) { conn_stamp(entry, static_cast<uint32_t>(jiffies)); }

} // namespace vok
