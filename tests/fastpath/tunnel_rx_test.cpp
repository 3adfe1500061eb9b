// The tunnel-receive fast path: frames from a tunnel, decapsulated,
// translated and sent on the LAN.
#include <gtest/gtest.h>

#include "fastpath/tunnel_rx.hpp"
#include "platform/byteorder.hpp"
#include "platform/jiffies.h"
#include "status/counters.hpp"
#include "support/tunnel_rig.hpp"

namespace vok::test {
namespace {

// Feeds tunnel frames to vok_pppox_forward, with the offset at which the inner IP packet starts,
// and checks the LAN frame, the counters and the connection entry afterwards. Tests first add a
// connection record, then use forwarded() for frames that must be sent or expect_refused() for
// those that must come back untouched. The last two tests enter through the client's forward
// function instead, which needs a bound session to recognise the tunnel.
class TunnelRx : public TunnelRig {
protected:
    Bytes down_frame(const Ipv4Spec &inner = tunnel_down_packet())
    {
        return tunnel_frame(from_peer(L2tpSpec{}), inner);
    }

    // The frame sent on the LAN by vok_pppox_forward at offset 52.
    Bytes forwarded(const Bytes &frame, const char *moved = "px_xmited+1")
    {
        struct sk_buff *skb = rx(frame);
        const CounterSnapshot counters;
        EXPECT_EQ(vok_pppox_forward(client, skb, 52), 0);
        EXPECT_EQ(counters.moved(), moved);
        if (lan_wire.frames.empty()) {
            ADD_FAILURE() << "nothing sent on the LAN";
            return {};
        }
        return lan_wire.frames.back();
    }

    void expect_refused(const Bytes &frame, uint32_t offset, const char *moved,
                        unsigned headroom = NET_SKB_PAD + NET_IP_ALIGN)
    {
        struct sk_buff *skb = rx(frame, headroom);
        const FrameSnapshot before(skb);
        const CounterSnapshot counters;
        EXPECT_EQ(vok_pppox_forward(client, skb, offset), ZUTE_ERROR);
        EXPECT_EQ(counters.moved(), moved);
        EXPECT_EQ(before.differences(skb), "");
        EXPECT_EQ(lan_wire.frames.size(), 0u);
        // A refused packet still belongs to the caller, so it is freed here; forwarded() frees
        // nothing because a successful call takes the buffer.
        kfree_skb(skb);
    }
};

struct RefusalCase {
    const char *name;
    void (*change)(Ipv4Spec &);
    const char *moved;
};

// Each row expects one counter to move, except the two fragment rows, which are refused without
// counting. 0x2000 is the more-fragments bit; 0x0010 is an offset of 16 units of 8, or 128 octets.
const RefusalCase refusal_cases[] = {
    {"inner_ipv6", [](Ipv4Spec &ip) { ip.version = 6; }, "px_ipver_unknown+1"},
    {"inner_more_fragments", [](Ipv4Spec &ip) { ip.frag = 0x2000; }, ""},
    {"inner_fragment_offset", [](Ipv4Spec &ip) { ip.frag = 0x0010; }, ""},
    {"inner_multicast", [](Ipv4Spec &ip) { ip.daddr = ip4(239, 255, 255, 250); }, "px_ip_mcast+1"},
    {"inner_syn", [](Ipv4Spec &ip) { ip.tcp_flags = tcp_syn; }, "px_tcp_rxvd_flags+1"},
    {"inner_fin", [](Ipv4Spec &ip) { ip.tcp_flags = tcp_fin | tcp_ack; }, "px_tcp_rxvd_flags+1"},
    {"inner_rst", [](Ipv4Spec &ip) { ip.tcp_flags = tcp_rst; }, "px_tcp_rxvd_flags+1"},
    {"inner_icmp", [](Ipv4Spec &ip) { ip.proto = proto_icmp; }, "px_unknown_transproto+1"},
    {"inner_without_connection", [](Ipv4Spec &ip) { ip.sport = 81; }, "px_ipcp_notfound+1"},
};

// The rig comes from TunnelRx, a plain fixture, so the parameter has to be added through
// WithParamInterface.
class RefusalTable : public TunnelRx, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTable, refused_frame_is_left_unchanged_and_counted_once)
{
    add_entry(downstream_record());
    Ipv4Spec inner = tunnel_down_packet();
    GetParam().change(inner);
    expect_refused(down_frame(inner), 52, GetParam().moved);
}

INSTANTIATE_TEST_SUITE_P(Frames, RefusalTable, ::testing::ValuesIn(refusal_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(TunnelRx, offsets_and_inner_headers_past_the_frame_are_refused)
{
    add_entry(downstream_record());
    const Bytes f = down_frame();
    // These leave 0 octets, then 19 (one less than the shortest IPv4 header), and last an offset
    // so large that adding 20 in 32 bits wraps round to 19.
    for (uint32_t offset : {uint32_t(f.size()), uint32_t(f.size() - 19), 0xffffffffu})
        expect_refused(f, offset, "px_ipver_unknown+1");
    // A TCP header that the frame cuts short.
    const Bytes cut(f.begin(), f.begin() + 52 + 20 + 19);
    expect_refused(cut, 52, "px_unknown_transproto+1");
}

TEST_F(TunnelRx, frame_without_room_for_the_new_header_is_refused)
{
    vok_ipc_t rec = downstream_record();
    rec.vid = 5;
    add_entry(rec);
    // The inner packet right behind a 14-octet header: 4 octets short of a
    // tagged header.
    Bytes f = down_frame();
    // Moves the inner packet up to offset 14. With 3 octets of headroom there are 17 in front of
    // it, one too few for the 18 of a tagged header.
    f.erase(f.begin() + 14, f.begin() + 52);
    expect_refused(f, 14, "", 3);
}

TEST_F(TunnelRx, connection_without_egress_device_is_refused_unchanged)
{
    vok_ipc_t rec = downstream_record();
    rec.txif = nullptr;
    add_entry(rec);
    // The frame must come back unchanged, so the missing device has to be noticed before any
    // address is rewritten.
    expect_refused(down_frame(), 52, "");
    EXPECT_EQ(downstream()->tolan, 0);
}

TEST_F(TunnelRx, untagged_connection_gets_a_new_header_and_is_translated)
{
    vok_ipc_t rec = downstream_record();
    rec.action = VOK_ACT_DNAT | VOK_ACT_TAG; // the tag bit is not consulted here
    add_entry(rec);
    Ipv4Spec inner = tunnel_down_packet();
    // A non-zero TOS, to show that it does not set the priority, which is checked to be 0 below.
    inner.tos = 0xb8;
    const Bytes in = down_frame(inner);
    const Bytes out = forwarded(in);
    // The 52 octets before the inner packet give way to a 14-octet Ethernet header: 52 - 14 = 38.
    ASSERT_EQ(out.size(), in.size() - 38);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), Bytes(mac_host.begin(), mac_host.end()));
    EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 12),
              Bytes(mac_router_lan.begin(), mac_router_lan.end()));
    EXPECT_EQ(load_be16(&out[12]), 0x0800);
    EXPECT_EQ(load_be32(&out[14 + 16]), addr_lan_host);
    EXPECT_EQ(load_be16(&out[14 + 22]), port_lan_host);
    EXPECT_EQ(ipv4_header_csum(&out[14], out.size() - 14), Csum::valid);
    EXPECT_EQ(transport_csum(&out[14], out.size() - 14), Csum::valid);
    EXPECT_EQ(lan_wire.priorities.back(), 0u);
    EXPECT_EQ(downstream()->tolan, 1);
}

TEST_F(TunnelRx, connection_with_a_vlan_id_leaves_tagged_whatever_its_tag_bits)
{
    struct net_device *vlan5 = netdev_create_vlan(lan, 5);
    ASSERT_EQ(client->fn.dev_register(client, lan, 0), 0);
    ASSERT_EQ(client->fn.dev_vlan_add(client, lan, 5, vlan5), 0);
    vok_ipc_t rec = downstream_record();
    rec.vid = 5;
    add_entry(rec);
    size_t sent_bytes = 0;
    for (uint32_t action : {VOK_ACT_TAG, VOK_ACT_STRIP, 0u}) {
        SCOPED_TRACE(action);
        // Changed in place in the stored entry, so the three rounds share one connection and its
        // vid of 5 while only the tag bits differ.
        downstream()->action = VOK_ACT_DNAT | action;
        const Bytes out = forwarded(down_frame());
        // Tag type 0x8100, then priority 0 and id 5, then the IPv4 type. The header is 18 octets,
        // so the inner packet starts at out[18].
        EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 18),
                  (Bytes{0x81, 0x00, 0x00, 0x05, 0x08, 0x00}));
        EXPECT_EQ(transport_csum(&out[18], out.size() - 18), Csum::valid);
        sent_bytes += out.size();
    }
    const vlan_dev_stats &stats = vlan_dev_info(vlan5)->stats;
    EXPECT_EQ(stats.tx_packets, 3u);
    EXPECT_EQ(stats.tx_bytes, sent_bytes);
    EXPECT_EQ(stats.rx_packets, 0u);
}

TEST_F(TunnelRx, forwarded_frame_stamps_its_entry_and_bridge_entry_and_keeps_filler)
{
    vok_brc_t b{};
    std::copy(mac_host.begin(), mac_host.end(), b.ea);
    b.txifp = lan;
    ASSERT_EQ(client->fn.brc_add(client, &b), 0);
    vok_ipc_t rec = downstream_record();
    // The record points at what the lookup returns, not at b, because the stamp is later read back
    // through the same lookup.
    rec.brcp = client->fn.brc_lkup(client, b.ea);
    add_entry(rec);
    jiffies = 4242;
    Bytes in = down_frame();
    const Bytes filler = {0xf1, 0xf2, 0xf3};
    // The filler lies beyond the inner packet's total length, so it survives only if the frame's
    // length, and not the IP header's, decides how much is sent.
    in.insert(in.end(), filler.begin(), filler.end());
    const Bytes out = forwarded(in);
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), filler);
    EXPECT_EQ(downstream()->live, 4242u);
    EXPECT_EQ(client->fn.brc_lkup(client, b.ea)->live, 4242u);
}

TEST_F(TunnelRx, tunnelled_frame_of_a_bound_session_is_forwarded_through_forward)
{
    bind_session();
    add_entry(downstream_record());
    struct sk_buff *skb = rx(down_frame());
    const CounterSnapshot counters;
    ASSERT_EQ(client->fn.forward(client, skb, wan), 0);
    EXPECT_EQ(counters.moved(), "enter+1 pppox_forward+1 px_xmited+1");
    ASSERT_EQ(lan_wire.frames.size(), 1u);
    EXPECT_EQ(downstream()->tolan, 1);
}

TEST_F(TunnelRx, tunnelled_frame_from_an_unbound_sender_takes_the_slow_path_unchanged)
{
    bind_session();
    add_entry(downstream_record());
    L2tpSpec intruder = from_peer(L2tpSpec{});
    // Only the outer source address differs from the bound session; the connection is in the
    // table, so that address is what sends the frame down the slow path.
    intruder.saddr = ip4(198, 18, 0, 99);
    struct sk_buff *skb = rx(tunnel_frame(intruder, tunnel_down_packet()));
    const FrameSnapshot before(skb);
    EXPECT_EQ(client->fn.forward(client, skb, wan), ZUTE_ERROR);
    EXPECT_EQ(before.differences(skb), "");
    EXPECT_EQ(lan_wire.frames.size(), 0u);
    EXPECT_EQ(downstream()->tolan, 0);
    kfree_skb(skb);
}

} // namespace
} // namespace vok::test
