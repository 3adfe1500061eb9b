// libFuzzer target: arbitrary outgoing packets through the L2TP
// association, then a LAN frame of the connection through `forward` (or
// straight into vok_l2tp_xmit) with whatever session the association
// learnt, every result held to the model (fuzz/model.hpp) by the harness
// (fuzz/harness.hpp).
//
// Input layout:
//   byte 0    offset of the network header from the packet's first byte
//             (taken modulo the packet length + 2, so that it can also lie
//             just past the data)
//   byte 1    flags, see below
//   byte 2    head room of the LAN frame
//   byte 3    bits 0-1 the driver (frees, keeps, busy); bit 2 the LAN
//             frame goes to vok_l2tp_xmit directly; bit 3 it arrives with
//             an 802.1Q tag; bits 5-7 its IP precedence
//   bytes 4-  the packet
//
// So that the fuzzer can reach the binding, the run adds a connection
// entry for the inner five-tuple where a plain reading of the headers puts
// it (the target's own reading, not the engine's) and a route to the outer
// destination.
//
// The model says: whether the packet is accepted, the session record it
// teaches (every field) and which entries may be bound to it, whether the
// L2TP operations get registered; then for the LAN frame the result and
// counters, and the exact frame the tunnel sends: the route's neighbour and
// device addresses, the tag of a VLAN route with the frame's priority, the
// outer IPv4 header (TOS, lengths, the route's identification, TTL,
// addresses, checksum summed from scratch), UDP (ports, length, checksum
// with its pseudo-header), the L2TP header with Length, identifiers, Ns/Nr
// and Offset fields, the PPP header, and the whole inner packet as the
// connection translates it; ToWAN, the log lines, and that no route
// reference is held.
#include <cstdint>
#include <cstring>

#include "harness.hpp"

namespace {

using namespace vok::fuzz;

constexpr size_t header_len = 4;

enum Flag : uint8_t {
    add_connection = 0x01,
    add_route = 0x02,
    route_on_vlan = 0x04,
    small_mtu = 0x08,
    disabled = 0x10,   // vok_disable set: the association does not register
    snat_entry = 0x20, // the entry translates its source into the tunnelled tuple
    udp_no_sum = 0x40, // a UDP LAN frame without checksum
    dnat_entry = 0x80, // the entry also carries a destination translation
};

enum Extra : uint8_t {
    direct_xmit = 0x04,
    lan_tagged = 0x08,
};

// The inner five-tuple where a plain reading of IPv4 / UDP / L2TP / PPP
// (any of the three PPP forms) puts it.
bool inner_tuple(const Bytes &p, size_t nh, vok_conn_tuple_t &t)
{
    if (p.size() < nh + 20)
        return false;
    const size_t udp = nh + size_t{p[nh] & 0x0fu} * 4;
    if (p.size() < udp + 10)
        return false;
    const size_t ppp = udp + 8 + l2tp_hdr_len_for(be16(&p[udp + 8]));
    if (p.size() < ppp + 2)
        return false;
    const size_t ip = p[ppp] == 0x21 ? ppp + 1 : p[ppp] == 0x00 ? ppp + 2 : ppp + 4;
    if (p.size() < ip + 20)
        return false;
    const size_t th = ip + size_t{p[ip] & 0x0fu} * 4;
    if (p.size() < th + 4)
        return false;
    t = {stored32(&p[ip + 12]), stored32(&p[ip + 16]), stored16(&p[th]), stored16(&p[th + 2]),
         p[ip + 9]};
    return true;
}

// The LAN frame of connection `c` as a LAN host sends it: its own tuple,
// valid checksums.
Bytes lan_frame_of(const vok_ipc_t &c, uint8_t extra, bool udp_sum)
{
    PacketSpec p;
    p.t = {c.sip, c.dip, c.sp, c.dp, c.proto};
    p.tos = static_cast<uint8_t>(extra & 0xe0);
    p.udp_sum = udp_sum;
    const Mac router = {0x02, 0, 0, 0, 0, 0x01}, host = {0x02, 0, 0, 0, 0x01, 0x0a};
    const std::optional<uint16_t> tag = (extra & lan_tagged) ? std::optional<uint16_t>(0x6007)
                                                             : std::nullopt;
    return vok::frames::ether_frame(router, host, 0x0800, conn_packet(p), tag);
}

void run_one(const uint8_t *data, size_t size)
{
    const Bytes packet(data + header_len, data + size);
    const uint8_t flags = data[1];
    const uint8_t extra = data[3];
    const size_t nh = data[0] % (packet.size() + 2);

    Harness h(!(flags & disabled));
    struct net_device *lan = h.dev(0);
    struct net_device *wan = h.dev(1);
    struct net_device *wan_vlan = h.vlan_dev(wan, 10);
    if (flags & small_mtu)
        wan->mtu = wan_vlan->mtu = 60;
    h.set_jiffies(3000);

    vok_conn_tuple_t t{};
    const bool have_tuple = inner_tuple(packet, nh, t);
    vok_conn_tuple_t key = t;
    if ((flags & add_connection) && have_tuple && (t.proto == 6 || t.proto == 17)) {
        vok_ipc_t c = conn_record(t);
        if (flags & snat_entry) {
            // The LAN host's own address and port; the tunnel carries them
            // translated.
            c.sip = t.sip ^ 0x0000a8c0;
            c.sp = static_cast<uint16_t>(t.sp ^ 0x1111);
            c.action = VOK_ACT_SNAT;
            c.nat_ip = t.sip;
            c.nat_port = t.sp;
        }
        if (flags & dnat_entry) {
            c.action |= VOK_ACT_DNAT;
            if (!(flags & snat_entry)) {
                c.nat_ip = t.dip ^ 0x01000000;
                c.nat_port = static_cast<uint16_t>(t.dp + 1);
            }
        }
        c.txif = wan;
        c.pppox_valid = 1;
        h.add_conn(c);
        key = {c.sip, c.dip, c.sp, c.dp, c.proto};
    }
    if ((flags & add_route) && packet.size() >= nh + 20) {
        const uint8_t neigh[6] = {2, 0, 0, 0, 0, 2};
        h.add_route(stored32(&packet[nh + 16]), (flags & route_on_vlan) ? wan_vlan : wan, neigh,
                    0x04030201, 64);
    }

    h.assoc(packet, nh, wan);

    ShadowConn *c = have_tuple ? h.s.conn(key) : nullptr;
    if (!c)
        return;
    RxInput in;
    in.frame = lan_frame_of(c->rec, extra, !(flags & udp_no_sum));
    in.headroom = data[2];
    in.rxdev = lan;
    const auto mode = static_cast<Driver>((extra & 3) % 3);
    if (extra & direct_xmit)
        h.tunnel_xmit(VOK_PPPOX_L2TP, &key, in, mode);
    else
        h.forward(in, mode);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return run_input(data, size, header_len, run_one);
}
