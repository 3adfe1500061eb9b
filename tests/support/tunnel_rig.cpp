/*
 * Surrounds an attached client with two capturing devices and a route to a tunnel peer, and
 * supplies both the traffic and the means to inspect it. Inner packets are wrapped by build_l2tp
 * and then either framed as if from the peer or handed over as the kernel's outgoing packet. What
 * the engine transmits lands in a Wire, whose frames decode_tunnel_frame takes apart. A test
 * normally adds entries or calls bind_session before sending frames.
 */
#include "support/tunnel_rig.hpp"

#include <algorithm>
#include <iterator>

namespace vok::test {

namespace {

uint16_t get16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

int capture_xmit(struct sk_buff *skb, struct net_device *dev)
{
    auto *wire = static_cast<Wire *>(dev->driver_data);
    // Transmitting hands over the packet, so its bytes and priority are copied before it is freed;
    // TearDown expects no live packet.
    wire->frames.push_back(skb_bytes(skb));
    wire->priorities.push_back(skb->priority);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

struct net_device *capture_device(const char *name, const Mac &mac, Wire *wire)
{
    struct net_device *dev = netdev_create(name, mac.data(), capture_xmit);
    // The device keeps a plain pointer, so the Wire must outlive it. The fixture's wires are
    // members, and TearDown resets the model while they still exist.
    dev->driver_data = wire;
    return dev;
}

} // namespace

Bytes ppp_ipv4_header()
{
    static constexpr uint8_t hdr[] = {0xff, 0x03, 0x00, 0x21};
    return Bytes(std::begin(hdr), std::end(hdr));
}

Bytes l2tp_header(const L2tpSpec &s, size_t payload_len)
{
    return frames::l2tp_header({s.flags, s.tunnel_id, s.session_id, s.length, s.ns, s.nr},
                               payload_len);
}

Bytes build_l2tp(const L2tpSpec &s, const Bytes &inner)
{
    // To L2TP the PPP header is payload, so a Length field has to count it along with the inner
    // packet.
    Bytes l2tp = l2tp_header(s, s.ppp.size() + inner.size());
    l2tp.insert(l2tp.end(), s.ppp.begin(), s.ppp.end());
    l2tp.insert(l2tp.end(), inner.begin(), inner.end());
    Ipv4Spec outer;
    outer.version = s.outer_version;
    outer.proto = proto_udp;
    outer.saddr = s.saddr;
    outer.daddr = s.daddr;
    outer.sport = s.sport;
    outer.dport = s.dport;
    outer.frag = s.frag;
    outer.tos = s.tos;
    outer.payload = l2tp;
    return build_ipv4(outer);
}

Ipv4Spec lan_packet()
{
    Ipv4Spec ip;
    ip.saddr = addr_lan_host;
    ip.sport = port_lan_host;
    ip.daddr = addr_server;
    ip.dport = port_server;
    ip.tcp_flags = tcp_ack | tcp_psh;
    return ip;
}

Ipv4Spec tunnel_up_packet()
{
    // Only the source changes, as the upstream entry's translation would do it; sequence numbers
    // and payload stay equal, so the packet can be compared with a forwarded one.
    Ipv4Spec ip = lan_packet();
    ip.saddr = addr_ppp;
    ip.sport = port_ppp;
    return ip;
}

Ipv4Spec tunnel_down_packet()
{
    Ipv4Spec ip;
    ip.saddr = addr_server;
    ip.sport = port_server;
    ip.daddr = addr_ppp;
    ip.dport = port_ppp;
    ip.tcp_flags = tcp_ack;
    ip.payload = Bytes(100, 0x5a);
    return ip;
}

TunnelFrame decode_tunnel_frame(const Bytes &f, size_t l2tp_hdr_len, size_t ppp_len)
{
    TunnelFrame t;
    if (f.size() < 14) {
        t.error = "shorter than Ethernet";
        return t;
    }
    std::copy(f.begin(), f.begin() + 6, t.dst.begin());
    std::copy(f.begin() + 6, f.begin() + 12, t.src.begin());
    t.ip = 14;
    if (get16(f, 12) == 0x8100) {
        t.tagged = true;
        t.tci = get16(f, 14);
        t.ip = 18;
        if (get16(f, 16) != 0x0800) {
            t.error = "tag not followed by IPv4";
            return t;
        }
    } else if (get16(f, 12) != 0x0800) {
        t.error = "not IPv4";
        return t;
    }
    // Assumes an outer header without options. Untagged, UDP starts at 34 and L2TP at 42; with a
    // 6-byte L2TP and a 4-byte PPP header the inner packet starts at 52.
    t.udp = t.ip + 20;
    t.l2tp = t.udp + 8;
    t.ppp = t.l2tp + l2tp_hdr_len;
    t.inner = t.ppp + ppp_len;
    // The fixed-offset reads below depend on this check, which also leaves room for a minimal
    // inner IPv4 header.
    if (f.size() < t.inner + 20) {
        t.error = "too short for the tunnel headers";
        return t;
    }
    t.ip_csum = ipv4_header_csum(&f[t.ip], f.size() - t.ip);
    t.udp_csum = transport_csum(&f[t.ip], f.size() - t.ip);
    t.flags = get16(f, t.l2tp);
    // With the L bit a two-byte Length field stands before the ids: flags 0x4002 put the tunnel id
    // at offset 4, flags 0x0002 at offset 2.
    const size_t ids = t.l2tp + ((t.flags & 0x4000) ? 4 : 2);
    t.tunnel_id = get16(f, ids);
    t.session_id = get16(f, ids + 2);
    t.inner_ip_csum = ipv4_header_csum(&f[t.inner], f.size() - t.inner);
    t.inner_l4_csum = transport_csum(&f[t.inner], f.size() - t.inner);
    // Tells only that the layout was readable; wrong checksums show in the Csum fields, which a
    // test must check itself.
    t.ok = true;
    return t;
}

void TunnelRig::SetUp()
{
    // Has to come first: it resets the kernel model, and the devices and the route belong to the
    // model of this test.
    AttachedClient::SetUp();
    route_model_reset();
    lan = capture_device("lan0", mac_router_lan, &lan_wire);
    wan = capture_device("wan0", mac_router_wan, &wan_wire);
    peer_route = route_add(wire32(addr_peer), wan, mac_lns.data(), wire32(addr_local), 64);
    ASSERT_NE(peer_route, nullptr);
}

void TunnelRig::TearDown()
{
    // Checked while the module may still be loaded, so a reference or packet that only unloading
    // would release counts as a leak.
    EXPECT_EQ(route_refs_held(), 0u) << "a route reference was not released";
    EXPECT_EQ(skb_live_count(), 0u) << "a packet was left without owner";
    AttachedClient::TearDown();
    kernel_model_reset(); // the devices (and VLAN devices) of this test go
}

vok_ipc_t TunnelRig::upstream_record() const
{
    // Starts from zero, so fields not set here are 0. The key is the connection as the LAN host
    // sends it; nat_ip and nat_port hold the source it gets in the tunnel.
    vok_ipc_t rec{};
    rec.sip = wire32(addr_lan_host);
    rec.dip = wire32(addr_server);
    rec.sp = wire16(port_lan_host);
    rec.dp = wire16(port_server);
    rec.proto = proto_tcp;
    rec.txif = wan;
    rec.action = VOK_ACT_SNAT;
    rec.nat_ip = wire32(addr_ppp);
    rec.nat_port = wire16(port_ppp);
    rec.pppox_valid = 1;
    return rec;
}

vok_ipc_t TunnelRig::downstream_record() const
{
    // The mirror of the upstream entry: the key has the translated address as destination, and the
    // NAT fields lead back to the LAN host. The MAC addresses are those of the frame towards that
    // host.
    vok_ipc_t rec{};
    rec.sip = wire32(addr_server);
    rec.dip = wire32(addr_ppp);
    rec.sp = wire16(port_server);
    rec.dp = wire16(port_ppp);
    rec.proto = proto_tcp;
    std::copy(mac_host.begin(), mac_host.end(), rec.dhost);
    std::copy(mac_router_lan.begin(), mac_router_lan.end(), rec.shost);
    rec.txif = lan;
    rec.action = VOK_ACT_DNAT;
    rec.nat_ip = wire32(addr_lan_host);
    rec.nat_port = wire16(port_lan_host);
    return rec;
}

// A failed assertion leaves only this helper; the calling test goes on unless it checks for fatal
// failures.
void TunnelRig::add_entry(const vok_ipc_t &rec) { ASSERT_EQ(client->fn.ipc_add(client, &rec), 0); }

vok_ipc_t *TunnelRig::upstream()
{
    // The record serves only as the key; the result is the client's own entry, or null when there
    // is none.
    const vok_ipc_t r = upstream_record();
    return client->fn.ipc_lkup(client, r.sip, r.dip, r.proto, r.sp, r.dp);
}

vok_ipc_t *TunnelRig::downstream()
{
    const vok_ipc_t r = downstream_record();
    return client->fn.ipc_lkup(client, r.sip, r.dip, r.proto, r.sp, r.dp);
}

struct sk_buff *TunnelRig::l2tp_out_packet(const L2tpSpec &s, const Ipv4Spec &inner)
{
    const Bytes pkt = build_l2tp(s, build_ipv4(inner));
    struct sk_buff *skb = skb_alloc_rx(pkt.data(), static_cast<unsigned>(pkt.size()), 0);
    // There is no Ethernet header in this buffer, so data and network header are the same place.
    skb->network_header = skb->data;
    skb->dev = wan;
    return skb;
}

void TunnelRig::bind_session(const L2tpSpec &s)
{
    // Adds the entry only when missing, so a test may call this again with another session.
    if (!upstream())
        add_entry(upstream_record());
    struct sk_buff *skb = l2tp_out_packet(s, tunnel_up_packet());
    EXPECT_EQ(client->fn.l2tp_assoc_tunnel(client, skb), 0);
    // The association call leaves the packet with its caller, so it is freed here.
    kfree_skb(skb);
    ASSERT_NE(upstream(), nullptr);
    // A bound entry points at its own l2tp_tunnel member, so the pointer itself is the proof of
    // binding.
    ASSERT_EQ(upstream()->pppox_info, &upstream()->l2tp_tunnel) << "session not bound";
}

Bytes TunnelRig::lan_frame(const Ipv4Spec &ip) const
{
    EtherSpec eth;
    eth.dst = mac_router_lan;
    eth.src = mac_host;
    return build_frame(eth, ip);
}

L2tpSpec TunnelRig::from_peer(L2tpSpec s)
{
    std::swap(s.saddr, s.daddr);
    std::swap(s.sport, s.dport);
    return s;
}

Bytes TunnelRig::tunnel_frame(const L2tpSpec &s, const Ipv4Spec &inner, std::vector<uint16_t> tags) const
{
    EtherSpec eth;
    eth.dst = mac_router_wan;
    eth.src = mac_lns;
    eth.tags = std::move(tags);
    return build_ether(eth, build_l2tp(s, build_ipv4(inner)));
}

struct sk_buff *TunnelRig::rx(const Bytes &frame, unsigned headroom)
{
    struct sk_buff *skb = skb_alloc_rx_headroom(frame.data(), static_cast<unsigned>(frame.size()),
                                                headroom, 0);
    EXPECT_NE(skb, nullptr);
    return skb;
}

} // namespace vok::test
