// libFuzzer target: a sequence of frames and table changes fed into one
// engine, so that what one step leaves behind (entries added, removed or
// rebound, stamps, tunnel counts, VLAN device counts, a session learnt, the
// registered operations, a device gone) meets the next.  Every step is held
// to the model (fuzz/model.hpp) by the harness (fuzz/harness.hpp), which
// compares the whole shadow with the engine after each one.
//
// Input: a run of steps, each an opcode byte and its arguments (missing
// bytes read as zero), at most max_steps of them.  The opcode also says
// through which instance the step is made (the first client's, a second
// client's or the kernel instance): all of them reach the same tables.  Addresses, ports and
// MAC addresses are drawn from small pools by index, so that frames meet
// the entries the steps add:
//   add / delete a connection, add / update / delete a bridge entry, add /
//   delete a VLAN device, unregister / register a device, register tunnel
//   operations, pppox_assoc and _vok_pppox_disassoc_tunnel with an outside
//   module's session, advance jiffies, add a route, hand over an outgoing
//   L2TP packet, forward a LAN frame, an L2TP frame from the WAN, a PPPoE
//   frame from the WAN or raw bytes, call a tunnel transmit function
//   directly, classify with vok_pptp_rcv_classify, remove connections by
//   mask or by ranges.
#include <cstdint>
#include <cstring>

#include "harness.hpp"

namespace {

using namespace vok::fuzz;

constexpr unsigned max_steps = 48;

// Pools the steps draw from (network-order bytes).
constexpr uint8_t addrs[8][4] = {{192, 168, 1, 10}, {192, 168, 1, 11}, {198, 19, 1, 80},
                                 {198, 19, 2, 53},  {198, 18, 0, 2},   {198, 18, 0, 3},
                                 {224, 0, 0, 251},  {0, 0, 0, 0}};
constexpr uint16_t ports[8] = {80, 443, 40001, 40002, 61001, 61002, 1701, 0};
// L2TP peers and the local tunnel end.
constexpr uint8_t peers[4][4] = {{198, 18, 9, 1}, {198, 18, 9, 2}, {198, 18, 9, 3}, {198, 18, 9, 4}};
constexpr uint8_t local_end[4] = {198, 18, 0, 2};

uint32_t addr(unsigned i) { return stored32(addrs[i % 8]); }
uint16_t port(unsigned i)
{
    uint8_t b[2];
    put_be16(b, ports[i % 8]);
    return stored16(b);
}
uint32_t peer(unsigned i) { return stored32(peers[i % 4]); }
Mac mac(unsigned i) { return Mac{0x02, 0, 0, 0, 0x01, static_cast<uint8_t>(0x0a + i % 8)}; }
// The router's own address on the LAN, and wan0's (the harness's devices).
constexpr Mac router_mac = {0x02, 0, 0, 0, 0, 0x01};
constexpr Mac wan_mac = {0x02, 0, 0, 0, 0xdd, 0x02};

// A tuple from one byte of indexes: source, destination, ports, protocol.
vok_conn_tuple_t tuple(uint8_t a, uint8_t b)
{
    return {addr(a & 7), addr(a >> 3 & 7), port(b & 7), port(b >> 3 & 7),
            static_cast<uint8_t>((a & 0x40) ? 17 : 6)};
}

class Sequence {
public:
    explicit Sequence(Input &in) : in_(in)
    {
        for (unsigned i = 0; i < 3; i++)
            h_.register_dev(h_.dev(i));
        h_.set_jiffies(100);
        for (unsigned i = 0; i < 4; i++) {
            const uint8_t b = in_.u8();
            FakeSession t;
            t.validate_ok = !(b & 1);
            t.encap = static_cast<Encap>(((b >> 1) & 7) % encap_modes);
            t.egress = h_.dev(1 + (b >> 4 & 1));
            t.hdr_len = static_cast<uint8_t>(8 + (b >> 5) * 4);
            t.pattern = static_cast<uint8_t>(0xa0 + i);
            sessions_[i] = h_.new_session(t);
        }
        fake.ops.pppox_rcv_classify = fake_classify;
    }

    void run()
    {
        for (unsigned n = 0; n < max_steps && !in_.empty(); n++)
            step(in_.u8());
    }

private:
    Input &in_;
    Harness h_;
    FakeSession *sessions_[4]{};

    struct net_device *dev(uint8_t i) { return h_.dev(i % 3); }
    Driver driver(uint8_t b) { return static_cast<Driver>(b % 3); }

    // The opcode also names the instance the step goes through.
    void step(uint8_t op)
    {
        h_.use_instance(op / 22);
        switch (op % 22) {
        case 0:
            return add_conn();
        case 1: {
            const uint8_t a = in_.u8(), b = in_.u8();
            return h_.delete_conn(tuple(a, b));
        }
        case 2:
            return bridge_change(0);
        case 3:
            return bridge_change(1);
        case 4:
            return h_.delete_bridge(mac(in_.u8()));
        case 5: {
            const uint8_t d = in_.u8(), v = in_.u8();
            struct net_device *real = dev(d);
            return h_.vlan_add(real, v % 34, h_.vlan_dev(real, (d & 0x80) ? 4000 : v % 34));
        }
        case 6: {
            const uint8_t d = in_.u8(), v = in_.u8();
            return h_.vlan_delete(dev(d), v % 34);
        }
        case 7: {
            struct net_device *d = dev(in_.u8());
            if (h_.s.device(d))
                return h_.unregister_dev(d);
            return h_.register_dev(d);
        }
        case 8: {
            const uint8_t b = in_.u8();
            h_.s.classifier.present = b & 4;
            h_.s.classifier.offset = 22 + (b >> 3 & 3) * 2;
            fake.ops.pppox_rcv_classify = h_.s.classifier.present ? fake_classify : nullptr;
            return h_.register_ops(static_cast<Registered>(b & 3));
        }
        case 9: {
            const uint8_t t = in_.u8(), a = in_.u8(), b = in_.u8();
            // An outside module's object never goes with the L2TP type,
            // whose information the L2TP operations read as a session record.
            const uint32_t types[3] = {VOK_PPPOX_PPPOE, VOK_PPPOX_PPTP, 3};
            return h_.pppox_assoc(types[t % 3], sessions_[t >> 2 & 3], tuple(a, b));
        }
        case 10: {
            const uint8_t t = in_.u8();
            return h_.disassoc((t & 4) ? nullptr : sessions_[t & 3]);
        }
        case 11:
            return h_.set_jiffies(h_.s.jiffies + 1 + in_.u8());
        case 12:
            return add_route();
        case 13:
            return assoc_packet();
        case 14:
            return lan_frame();
        case 15:
            return wan_l2tp_frame();
        case 16:
            return wan_pppoe_frame();
        case 17:
            return raw_frame();
        case 18:
            return direct_xmit();
        case 19:
            return classify();
        case 20:
            return delete_masked();
        default:
            return delete_range();
        }
    }

    void add_conn()
    {
        const uint8_t a = in_.u8(), b = in_.u8(), act = in_.u8(), nat = in_.u8(), misc = in_.u8(),
                      tun = in_.u8();
        vok_ipc_t c = conn_record(tuple(a, b));
        c.action = act & 0x0f;
        c.nat_ip = addr(nat & 7);
        c.nat_port = port(nat >> 3 & 7);
        c.vid = (act & 0x80) ? 4097 : act >> 4 & 7;
        c.txif = (misc & 0x80) ? nullptr : dev(misc & 3);
        const Mac d = mac(misc >> 2 & 7), s = mac((misc >> 5 & 3) + 4);
        memcpy(c.dhost, d.data(), 6);
        memcpy(c.shost, s.data(), 6);
        c.live = 7;
        c.pppox_valid = tun & 1;
        const uint32_t types[3] = {VOK_PPPOX_PPPOE, VOK_PPPOX_PPTP, 3};
        if (tun & 2) {
            c.pppox_type = types[(tun >> 2) % 3];
            c.pppox_info = sessions_[tun >> 4 & 3];
        } else {
            c.pppox_type = (tun & 0x40) ? VOK_PPPOX_L2TP : VOK_PPPOX_PPPOE;
        }
        std::optional<Mac> brcp;
        if (tun & 0x80)
            brcp = mac(nat >> 6);
        h_.add_conn(c, brcp);
    }

    // A key from the pools; the mask covers the fields the bits name.
    void delete_masked()
    {
        const uint8_t a = in_.u8(), b = in_.u8(), m = in_.u8(), f = in_.u8();
        vok_ipc_t key = conn_record(tuple(a, b));
        const Mac d = mac(m);
        memcpy(key.dhost, d.data(), 6);
        key.nat_ip = addr(m >> 3);
        key.nat_port = port(m >> 5);
        vok_ipc_t mask{};
        auto ones = [](auto &field, bool on) { memset(&field, on ? 0xff : 0, sizeof field); };
        ones(mask.sip, f & 0x01);
        ones(mask.dip, f & 0x02);
        ones(mask.sp, f & 0x04);
        ones(mask.dp, f & 0x08);
        ones(mask.proto, f & 0x10);
        ones(mask.dhost, f & 0x20);
        ones(mask.nat_ip, f & 0x40);
        ones(mask.nat_port, f & 0x80);
        h_.delete_multi(key, mask);
    }

    // Bounds from two pool tuples; a field is bounded or left free (both 0).
    void delete_range()
    {
        const uint8_t a = in_.u8(), b = in_.u8(), c = in_.u8(), d = in_.u8(), f = in_.u8();
        vok_ipc_t lo = conn_record(tuple(a, b)), hi = conn_record(tuple(c, d));
        memset(lo.dhost, 0, 6);
        memset(hi.dhost, 0, 6);
        if (f & 0x80)
            lo.txif = dev(f >> 5);
        auto bound = [&](auto vok_ipc_t::*field, bool on) {
            if (!on)
                lo.*field = hi.*field = 0;
        };
        bound(&vok_ipc_t::sip, f & 0x01);
        bound(&vok_ipc_t::dip, f & 0x02);
        bound(&vok_ipc_t::sp, f & 0x04);
        bound(&vok_ipc_t::dp, f & 0x08);
        bound(&vok_ipc_t::proto, f & 0x10);
        h_.delete_range(lo, hi);
    }

    void bridge_change(int update)
    {
        const uint8_t m = in_.u8(), d = in_.u8(), v = in_.u8();
        vok_brc_t b{};
        const Mac ea = mac(m);
        memcpy(b.ea, ea.data(), 6);
        b.txifp = (d & 0x80) ? nullptr : dev(d);
        b.vid = v % 12;
        b.action = d >> 2 & 3;
        b.live = 5;
        if (update)
            h_.update_bridge(b);
        else
            h_.add_bridge(b);
    }

    void add_route()
    {
        const uint8_t p = in_.u8(), d = in_.u8();
        const uint8_t neigh[6] = {2, 0, 0, 0, 0x0f, static_cast<uint8_t>(p & 3)};
        struct net_device *out = (d & 1) ? h_.vlan_dev(h_.dev(1), 10) : h_.dev(1 + (d >> 1 & 1));
        out->mtu = (d & 4) ? 80 : 1500;
        h_.add_route(peer(p), out, neigh, (d & 8) ? stored32(local_end) : stored32(peers[3]), 32 + d);
    }

    L2tpSpec l2tp_spec(uint8_t p, uint8_t f)
    {
        L2tpSpec l;
        l.saddr = stored32(local_end);
        l.daddr = peer(p);
        uint8_t b[2];
        put_be16(b, 1701);
        l.sport = l.dport = stored16(b);
        if (p & 4) {
            put_be16(b, 5000 + (p >> 3 & 3));
            l.sport = stored16(b);
        }
        l.flags = static_cast<uint16_t>(0x0002 | ((f & 1) ? 0x4000 : 0) | ((f & 2) ? 0x0800 : 0) |
                                        ((f & 4) ? 0x0200 : 0) | ((f & 8) ? 0x8000 : 0));
        l.ppp_len = (f & 0x10) ? 2 : (f & 0x20) ? 1 : 4;
        l.tos = static_cast<uint8_t>(f & 0xc0);
        l.tunnel_id = static_cast<uint16_t>(0x100 + p);
        return l;
    }

    void assoc_packet()
    {
        const uint8_t p = in_.u8(), f = in_.u8(), a = in_.u8(), b = in_.u8();
        PacketSpec inner;
        inner.t = tuple(a, b);
        const Bytes packet = l2tp_outgoing(l2tp_spec(p, f), conn_packet(inner));
        const Bytes frame = vok::frames::ether_frame(mac(7), mac(6), 0x0800, packet);
        h_.assoc(frame, 14, h_.dev(1));
    }

    RxInput rx(Bytes frame, struct net_device *on, uint8_t headroom)
    {
        RxInput r;
        r.frame = std::move(frame);
        r.rxdev = on;
        r.headroom = headroom;
        return r;
    }

    PacketSpec packet_spec(uint8_t a, uint8_t b, uint8_t k)
    {
        PacketSpec p;
        p.t = tuple(a, b);
        p.tos = static_cast<uint8_t>(k & 0xe0);
        if (k & 1)
            p.tcp_flags = 0x12; // SYN ACK
        if (k & 2)
            p.frag = 0x2000;
        p.udp_sum = !(k & 4);
        p.payload = k & 8 ? 0 : 11;
        return p;
    }

    void lan_frame()
    {
        const uint8_t a = in_.u8(), b = in_.u8(), k = in_.u8(), m = in_.u8(), d = in_.u8();
        const std::optional<uint16_t> tag = (m & 0x40)
                                                ? std::optional<uint16_t>(0x2000 | (m >> 4 & 3))
                                                : std::nullopt;
        const Mac dst = (m & 0x80) ? mac(m & 7) : router_mac;
        const Bytes f = vok::frames::ether_frame(dst, mac(m >> 3 & 7), 0x0800,
                                                 conn_packet(packet_spec(a, b, k)), tag);
        h_.forward(rx(f, dev(d >> 2), (d & 0x10) ? 2 : 66), driver(d));
    }

    void wan_l2tp_frame()
    {
        const uint8_t p = in_.u8(), f = in_.u8(), a = in_.u8(), b = in_.u8(), d = in_.u8();
        L2tpSpec l = l2tp_spec(p, f);
        std::swap(l.saddr, l.daddr);
        std::swap(l.sport, l.dport);
        const Bytes packet = l2tp_outgoing(l, conn_packet(packet_spec(a, b, d & 0xe8)));
        const Bytes frame = vok::frames::ether_frame(wan_mac, mac(6), 0x0800, packet);
        h_.forward(rx(frame, h_.dev(1), (d & 0x10) ? 0 : 66), driver(d));
    }

    void wan_pppoe_frame()
    {
        const uint8_t a = in_.u8(), b = in_.u8(), d = in_.u8();
        const Bytes inner = conn_packet(packet_spec(a, b, d & 0xe8));
        Bytes pppoe = {0x11, 0x00, 0x01, 0x01};
        append16(pppoe, static_cast<uint16_t>(inner.size() + 2));
        append16(pppoe, 0x0021);
        pppoe.insert(pppoe.end(), inner.begin(), inner.end());
        const Bytes frame = vok::frames::ether_frame(wan_mac, mac(6), 0x8864, pppoe);
        h_.forward(rx(frame, h_.dev(1), (d & 0x10) ? 0 : 66), driver(d));
    }

    void raw_frame()
    {
        const uint8_t n = in_.u8(), d = in_.u8();
        h_.forward(rx(in_.bytes(n % 96), dev(d >> 2), d & 0x70), driver(d));
    }

    void direct_xmit()
    {
        const uint8_t t = in_.u8(), a = in_.u8(), b = in_.u8(), k = in_.u8();
        const vok_conn_tuple_t key = tuple(a, b);
        const Bytes f = vok::frames::ether_frame(router_mac, mac(0), 0x0800,
                                                 conn_packet(packet_spec(a, b, k)));
        // Each transmit function is given entries whose information its
        // operations can read: an outside module's object is not a session
        // record, nor the other way round.
        const ShadowConn *c = h_.s.conn(key);
        uint32_t type = t % 3;
        if (c && c->info_own)
            type = VOK_PPPOX_L2TP;
        else if (c && c->info && type == VOK_PPPOX_L2TP)
            type = VOK_PPPOX_PPTP;
        h_.tunnel_xmit(type, c ? &key : nullptr, rx(f, h_.dev(0), 66), driver(t >> 2));
    }

    void classify()
    {
        const uint8_t n = in_.u8();
        h_.pptp_classify(rx(in_.bytes(n % 64), h_.dev(1), 66));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    Sequence seq(in);
    seq.run();
    return 0;
}
