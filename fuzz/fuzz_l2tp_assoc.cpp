// libFuzzer target: arbitrary outgoing packets through the L2TP
// association, and a LAN frame of the connection through the L2TP
// transmit path with whatever session the association learnt.
//
// Input layout:
//   byte 0    offset of the network header from the packet's first byte
//             (taken modulo the packet length + 2, so that it can also lie
//             just past the data)
//   byte 1    flags, see below
//   byte 2    head room of the LAN frame
//   bytes 3-  the packet
//
// So that the fuzzer can reach the binding, the run adds a connection
// entry for the inner five-tuple where a plain reading of the headers puts
// it (the target's own reading, not the engine's) and a route to the outer
// destination.
//
// Properties checked on every input (a failure aborts):
//   - no crash, no access outside the buffer (AddressSanitizer);
//   - the association leaves the packet unchanged: bytes, length, data
//     pointer;
//   - a bound session has header lengths the flags allow;
//   - the LAN frame is refused unchanged (bytes, length, data pointer),
//     discarded, or sent once as a frame whose outer IPv4 and UDP checksums
//     are valid and whose inner packet is the LAN frame's;
//   - no packet is left without an owner, no route reference is held.
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "pppox/l2tp_assoc.hpp"
#include "pppox/pppox_xmit.hpp"

namespace {

using vok::fuzz::be16;
using vok::fuzz::Bytes;
using vok::fuzz::fail;
using vok::fuzz::sent;
using vok::test::Csum;

constexpr size_t header_len = 3;

enum Flag : uint8_t {
    add_connection = 0x01,
    add_route = 0x02,
    route_on_vlan = 0x04,
    small_mtu = 0x08,
};

// The inner five-tuple where a plain reading of IPv4 / UDP / L2TP / PPP
// (any of the three PPP forms) puts it.
bool inner_tuple(const Bytes &p, size_t nh, vok_ipc_t &key)
{
    if (p.size() < nh + 20)
        return false;
    const size_t udp = nh + size_t{p[nh] & 0x0fu} * 4;
    if (p.size() < udp + 10)
        return false;
    const uint16_t flags = be16(&p[udp + 8]);
    const size_t ppp = udp + 8 + 6 + ((flags & 0x4000) ? 2 : 0) + ((flags & 0x0800) ? 4 : 0) +
                       ((flags & 0x0200) ? 4 : 0);
    if (p.size() < ppp + 2)
        return false;
    size_t ip = ppp + 4;
    if (p[ppp] == 0x21)
        ip = ppp + 1;
    else if (p[ppp] == 0x00)
        ip = ppp + 2;
    if (p.size() < ip + 20)
        return false;
    const size_t th = ip + size_t{p[ip] & 0x0fu} * 4;
    if (p.size() < th + 4)
        return false;
    memcpy(&key.sip, &p[ip + 12], 4);
    memcpy(&key.dip, &p[ip + 16], 4);
    key.proto = p[ip + 9];
    memcpy(&key.sp, &p[th], 2);
    memcpy(&key.dp, &p[th + 2], 2);
    return true;
}

// The connection's LAN frame: a TCP or UDP packet with the entry's tuple.
Bytes lan_frame_of(const vok_ipc_t &e)
{
    vok::test::Ipv4Spec ip;
    uint8_t b[4];
    memcpy(b, &e.sip, 4);
    ip.saddr = vok::test::ip4(b[0], b[1], b[2], b[3]);
    memcpy(b, &e.dip, 4);
    ip.daddr = vok::test::ip4(b[0], b[1], b[2], b[3]);
    memcpy(b, &e.sp, 2);
    ip.sport = be16(b);
    memcpy(b, &e.dp, 2);
    ip.dport = be16(b);
    ip.proto = e.proto == 17 ? 17 : 6;
    ip.frag = 0;
    return vok::test::build_frame(vok::test::EtherSpec{}, ip);
}

void check_tunnel_frame(const Bytes &lan, const Bytes &out)
{
    size_t ip = 14;
    if (out.size() >= 18 && be16(&out[12]) == 0x8100)
        ip = 18;
    if (out.size() < ip + 28 || be16(&out[ip - 2]) != 0x0800)
        fail("a tunnel frame does not carry IPv4 and UDP");
    const uint8_t *iph = &out[ip];
    const size_t avail = out.size() - ip;
    if (vok::test::ipv4_header_csum(iph, avail) != Csum::valid)
        fail("a tunnel frame has a bad IPv4 header checksum");
    if (vok::test::transport_csum(iph, avail) != Csum::valid)
        fail("a tunnel frame has a bad UDP checksum");
    if (be16(iph + 2) != avail || be16(iph + 24) != avail - 20)
        fail("tunnel frame lengths disagree");
    const size_t inner_len = lan.size() - 14;
    if (out.size() < inner_len || memcmp(&out[out.size() - inner_len], &lan[14], 12) != 0)
        fail("the inner packet is not the LAN frame's");
}

void run_one(const uint8_t *data, size_t size)
{
    const Bytes packet(data + header_len, data + size);
    const uint8_t flags = data[1];
    const size_t nh = data[0] % (packet.size() + 2);

    vok::fuzz::World world("wan0", 10);
    vok_t *vi = world.vi;
    struct net_device *wan = world.dev;
    struct net_device *wan_vlan = world.vlan;
    if (flags & small_mtu)
        wan->mtu = wan_vlan->mtu = 60;

    vok_ipc_t key{};
    const bool have_tuple = inner_tuple(packet, nh, key);
    if ((flags & add_connection) && have_tuple) {
        key.txif = wan;
        key.pppox_valid = 1;
        vi->fn.ipc_add(vi, &key);
    }
    if ((flags & add_route) && packet.size() >= nh + 20) {
        uint32_t daddr;
        memcpy(&daddr, &packet[nh + 16], 4);
        const uint8_t neigh[6] = {2, 0, 0, 0, 0, 2};
        route_add(daddr, (flags & route_on_vlan) ? wan_vlan : wan, neigh, 0x01020304, 64);
    }

    struct sk_buff *skb = skb_alloc_rx(packet.data(), static_cast<unsigned>(packet.size()), 0);
    if (!skb)
        fail("no packet buffer");
    skb->network_header = skb->data + nh;
    skb->dev = wan;
    unsigned char *data_before = skb->data;
    vok::vok_l2tp_assoc_tunnel(vi, skb);
    if (!vok::fuzz::is_unchanged(skb, data_before, packet))
        fail("the association changed the packet");
    kfree_skb(skb);

    vok_ipc_t *e = have_tuple ? vi->fn.ipc_lkup(vi, key.sip, key.dip, key.proto, key.sp, key.dp)
                              : nullptr;
    if (e && e->pppox_info) {
        const vok_l2tp_tunnel_t &t = e->l2tp_tunnel;
        if (t.l2tp_hdr_len < 6 || t.l2tp_hdr_len > 16 ||
            (t.ppp_hdr_len != 1 && t.ppp_hdr_len != 2 && t.ppp_hdr_len != 4))
            fail("a bound session has impossible header lengths");
        const Bytes lan = lan_frame_of(*e);
        struct sk_buff *frame = skb_alloc_rx_headroom(lan.data(), static_cast<unsigned>(lan.size()),
                                                      data[2], 0);
        unsigned char *lan_data_before = frame->data;
        const int rc = vok::vok_l2tp_xmit(vi, &frame, e);
        if (rc == ZUTE_ERROR) {
            vok::fuzz::check_refused(frame, lan_data_before, lan);
        } else if (rc == 0) {
            if (sent.size() > 1)
                fail("a LAN frame was sent more than once");
            if (sent.size() == 1)
                check_tunnel_frame(lan, sent[0]);
        } else {
            fail("unexpected result");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header_len)
        return 0;
    run_one(data, size);
    return 0;
}
