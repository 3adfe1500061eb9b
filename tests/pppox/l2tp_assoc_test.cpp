// Learning an L2TP session from the kernel's outgoing packets and binding
// the carried connection to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/settings.h"
#include "pppox/l2tp_assoc.hpp"
#include "pppox/l2tp_ops.hpp"
#include "pppox/l2tp_peers.hpp"
#include "pppox/tunnel_ops.hpp"
#include "support/tunnel_rig.hpp"

namespace vok::test {
namespace {

using L2tpAssoc = TunnelRig;

// One outgoing packet and what learning from it must give. A nonzero rc means refused, and the two
// lengths are then not looked at.
struct AssocCase {
    const char *name;
    L2tpSpec l2tp;
    uint8_t inner_proto;
    int rc;                // of vok_l2tp_assoc_tunnel
    uint32_t l2tp_hdr_len; // when accepted
    uint32_t ppp_hdr_len;
};

// Starts from the default packet and applies one change, so that each table row names just what
// differs. It takes a plain function pointer, so the lambdas passed to it cannot capture.
L2tpSpec with(void (*change)(L2tpSpec &))
{
    L2tpSpec s;
    change(s);
    return s;
}

// The L2TP header is 6 octets of flags, Tunnel ID and Session ID. The length bit 0x4000 adds 2,
// giving 8. Flags 0x4a02 add 2 for Length, 4 for Ns and Nr, 2 for Offset Size and 2 of padding,
// giving 16. The PPP header is 4 octets, 2 without address and control, and 1 when the protocol is
// compressed as well. One port of 1701 is enough, on either side.
const AssocCase assoc_cases[] = {
    {"plain", {}, proto_tcp, 0, 6, 4},
    {"source_port_1701_only", with([](L2tpSpec &s) { s.dport = 3000; }), proto_tcp, 0, 6, 4},
    {"destination_port_1701_only", with([](L2tpSpec &s) { s.sport = 3000; }), proto_udp, 0, 6, 4},
    {"neither_port_1701", with([](L2tpSpec &s) { s.sport = s.dport = 1702; }), proto_tcp, -1, 0, 0},
    {"control_message", with([](L2tpSpec &s) { s.flags = 0xc802; }), proto_tcp, -1, 0, 0},
    {"version_3", with([](L2tpSpec &s) { s.flags = 0x0003; }), proto_tcp, -1, 0, 0},
    {"length_bit", with([](L2tpSpec &s) { s.flags = 0x4002; }), proto_tcp, 0, 8, 4},
    {"length_sequence_offset", with([](L2tpSpec &s) { s.flags = 0x4a02; }), proto_tcp, 0, 16, 4},
    {"ppp_address_control_omitted", with([](L2tpSpec &s) {
         s.ppp = {0x00, 0x21};
     }),
     proto_tcp, 0, 6, 2},
    {"ppp_protocol_compressed", with([](L2tpSpec &s) { s.ppp = {0x21}; }), proto_tcp, 0, 6, 1},
    {"ppp_lcp", with([](L2tpSpec &s) {
         // Same length and same leading octets as the accepted header, but the protocol is 0xc021
         // and not IPv4's 0x0021, so the refusal rests on the protocol field alone.
         s.ppp = {0xff, 0x03, 0xc0, 0x21};
     }),
     proto_tcp, -1, 0, 0},
    {"inner_icmp", {}, proto_icmp, -1, 0, 0},
};

class AssocTable : public L2tpAssoc, public ::testing::WithParamInterface<AssocCase> {};

TEST_P(AssocTable, accepts_l2tp_data_packets_carrying_tcp_or_udp_and_nothing_else)
{
    const AssocCase &c = GetParam();
    vok_ipc_t rec = upstream_record();
    Ipv4Spec inner = tunnel_up_packet();
    inner.proto = c.inner_proto;
    // The cache entry gets the protocol of the inner packet, so that the inner_icmp case has a
    // matching entry and is refused for its protocol.
    rec.proto = c.inner_proto;
    add_entry(rec);
    struct sk_buff *skb = l2tp_out_packet(c.l2tp, inner);
    const FrameSnapshot before(skb);

    EXPECT_EQ(vok_l2tp_assoc_tunnel(client, skb), c.rc);
    EXPECT_EQ(before.differences(skb), "") << "the packet is only read";
    const vok_ipc_t *e = client->fn.ipc_lkup(client, rec.sip, rec.dip, rec.proto, rec.sp, rec.dp);
    ASSERT_NE(e, nullptr);
    if (c.rc != 0) {
        EXPECT_EQ(e->pppox_info, nullptr);
        // Asking with null checks that no operations are registered: a refused packet must leave
        // neither a binding nor a registration.
        EXPECT_EQ(client->fn.pppox_ops_registered(client, nullptr), 1);
    } else {
        const vok_l2tp_tunnel_t &t = e->l2tp_tunnel;
        // pppox_info must point at the record inside the entry itself, so that the binding does
        // not depend on storage that ends with the call.
        EXPECT_EQ(e->pppox_info, &e->l2tp_tunnel);
        EXPECT_EQ(e->pppox_type, VOK_PPPOX_L2TP);
        EXPECT_EQ(t.l2tp_hdr_len, c.l2tp_hdr_len);
        EXPECT_EQ(t.ppp_hdr_len, c.ppp_hdr_len);
        EXPECT_EQ(std::memcmp(t.ppp_hdr, c.l2tp.ppp.data(), c.ppp_hdr_len), 0);
        // The record keeps the header fields in network order, while the spec is in host order;
        // hence wire16 on each.
        EXPECT_EQ(t.l2tp_flags, wire16(c.l2tp.flags));
        EXPECT_EQ(t.tunnel_id, wire16(c.l2tp.tunnel_id));
        EXPECT_EQ(t.session_id, wire16(c.l2tp.session_id));
        EXPECT_EQ(t.sport, wire16(c.l2tp.sport));
        EXPECT_EQ(t.dport, wire16(c.l2tp.dport));
        EXPECT_EQ(client->fn.pppox_ops_registered(client, &vok_l2tp_ops), 1);
    }
    kfree_skb(skb);
}

INSTANTIATE_TEST_SUITE_P(Packets, AssocTable, ::testing::ValuesIn(assoc_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(L2tpAssoc, record_holds_outer_addresses_tos_priority_and_device)
{
    add_entry(upstream_record());
    L2tpSpec s;
    s.tos = 0xb8;
    struct sk_buff *skb = l2tp_out_packet(s, tunnel_up_packet());
    vok_l2tp_tunnel_t rec;
    // Filled with a nonzero byte first, so that a field the function leaves alone cannot pass for
    // a zeroed one. The packet brings 4 octets of PPP header, so ppp_hdr[4] is the first that must
    // have been cleared.
    std::memset(&rec, 0xee, sizeof rec);
    _vok_init_pppol2tp_tunnel(skb, &rec);
    EXPECT_EQ(rec.dev, wan);
    EXPECT_EQ(rec.saddr, wire32(addr_local));
    EXPECT_EQ(rec.daddr, wire32(addr_peer));
    EXPECT_EQ(rec.proto, proto_udp);
    EXPECT_EQ(rec.tos, 0xb8);
    EXPECT_EQ(rec.prio, 5);
    // Octets the packet does not supply are zero.
    EXPECT_EQ(rec.ppp_hdr[4], 0);
    EXPECT_EQ(rec.ppp_hdr[15], 0);

    // A packet it does not accept leaves the record cleared.
    skb->network_header = nullptr;
    std::memset(&rec, 0xee, sizeof rec);
    _vok_init_pppol2tp_tunnel(skb, &rec);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&rec);
    // Looks at the raw bytes, so a single field left over from the 0xee fill would show.
    EXPECT_TRUE(std::all_of(raw, raw + sizeof rec, [](uint8_t b) { return b == 0; }));
    _vok_init_pppol2tp_tunnel(skb, nullptr);
    kfree_skb(skb);
}

TEST_F(L2tpAssoc, sequence_and_offset_bits_warn_but_bind)
{
    L2tpSpec s;
    // Version 2 with the S bit 0x0800 and the O bit 0x0200. The header is 6 + 4 + 2 + 2 = 14
    // octets.
    s.flags = 0x0a02;
    bind_session(s);
    EXPECT_EQ(upstream()->l2tp_tunnel.l2tp_hdr_len, 14u);
    // Kept in one variable, because begin() and end() given to std::find must come from the same
    // container.
    const auto log = klog();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "_vok_init_pppol2tp_tunnel: *** WARNING: S bit is present ***"),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "_vok_init_pppol2tp_tunnel: *** WARNING: O bit is present ***"),
              log.end());
}

// Every prefix of a good packet ends inside one of its headers: each is
// refused without a read past its end (the sanitizer build watches).
TEST_F(L2tpAssoc, truncated_packets_are_refused_without_binding)
{
    add_entry(upstream_record());
    const Bytes full = build_l2tp(L2tpSpec{}, build_ipv4(tunnel_up_packet()));
    // Outer IPv4, UDP, L2TP, PPP, inner IPv4 and inner TCP: 78 octets, so prefixes of 0 to 77 are
    // tried.
    const size_t headers = 20 + 8 + 6 + 4 + 20 + 20;
    for (size_t n = 0; n < headers; n++) {
        // Allocated at exactly n bytes without tail room, so that a read past the prefix leaves
        // the buffer.
        struct sk_buff *skb = skb_alloc_rx(full.data(), static_cast<unsigned>(n), 0);
        // Set so that the refusal comes from the length and not from a missing network header.
        skb->network_header = skb->data;
        EXPECT_EQ(vok_l2tp_assoc_tunnel(client, skb), ZUTE_ERROR) << n << " bytes";
        kfree_skb(skb);
    }
    EXPECT_EQ(upstream()->pppox_info, nullptr);
}

TEST_F(L2tpAssoc, packet_without_network_header_or_with_it_outside_the_data_is_refused)
{
    add_entry(upstream_record());
    struct sk_buff *skb = l2tp_out_packet(L2tpSpec{}, tunnel_up_packet());
    skb->network_header = nullptr;
    EXPECT_EQ(vok_l2tp_assoc_tunnel(client, skb), ZUTE_ERROR);
    // One byte before the data, then one byte past its end: both sides of the range are checked.
    skb->network_header = skb->data - 1;
    EXPECT_EQ(vok_l2tp_assoc_tunnel(client, skb), ZUTE_ERROR);
    skb->network_header = skb->data + skb->len + 1;
    EXPECT_EQ(vok_l2tp_assoc_tunnel(client, skb), ZUTE_ERROR);
    EXPECT_EQ(vok_l2tp_assoc_tunnel(client, nullptr), ZUTE_ERROR);
    kfree_skb(skb);
}

TEST_F(L2tpAssoc, packet_of_a_connection_not_in_the_cache_is_usable_but_binds_nothing)
{
    struct sk_buff *skb = l2tp_out_packet(L2tpSpec{}, tunnel_up_packet());
    // The result tells whether the packet was a usable L2TP data packet, not whether an entry was
    // bound. With no entry, no operations are registered and no peer is recorded.
    EXPECT_EQ(vok_l2tp_assoc_tunnel(client, skb), 0);
    EXPECT_EQ(client->fn.pppox_ops_registered(client, nullptr), 1);
    EXPECT_EQ(l2tp_peer_count(), 0u);
    kfree_skb(skb);
}

// A cache entry's translation and the inner packet that may or may not belong to it. Inside the
// tunnel a packet carries its source after translation, so the lookup key has to follow the
// entry's action.
struct BindCase {
    const char *name;
    uint32_t action;
    uint32_t nat_ip; // host order; 0 keeps 0
    uint16_t nat_port;
    Ipv4Spec inner; // as it travels in the tunnel
    bool binds;
};

Ipv4Spec untranslated_up() { return lan_packet(); }

// With VOK_ACT_SNAT the entry is compared by nat_ip and nat_port, without it by its own source. A
// nat_ip of zero falls back to the original address while the port is still the translated one.
// VOK_ACT_DNAT alone leaves the source key as it is, even though both nat fields are filled.
const BindCase bind_cases[] = {
    {"source_translated_matches_translated_tuple", VOK_ACT_SNAT, addr_ppp, port_ppp,
     tunnel_up_packet(), true},
    {"source_translated_does_not_match_original_tuple", VOK_ACT_SNAT, addr_ppp, port_ppp,
     untranslated_up(), false},
    {"zero_translated_address_compares_original_address", VOK_ACT_SNAT, 0, port_ppp,
     [] {
         Ipv4Spec p = tunnel_up_packet();
         // The original address with the translated port, the mix that an entry with nat_ip zero
         // must match.
         p.saddr = addr_lan_host;
         return p;
     }(),
     true},
    {"untranslated_entry_matches_own_tuple", 0, addr_ppp, port_ppp, untranslated_up(), true},
    {"destination_translation_does_not_alter_the_key", VOK_ACT_DNAT, addr_ppp, port_ppp,
     tunnel_up_packet(), false},
};

class BindTable : public L2tpAssoc, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindTable, binding_finds_the_entry_by_the_tunnelled_tuple)
{
    const BindCase &c = GetParam();
    vok_ipc_t rec = upstream_record();
    rec.action = c.action;
    rec.nat_ip = c.nat_ip ? wire32(c.nat_ip) : 0;
    rec.nat_port = wire16(c.nat_port);
    add_entry(rec);
    struct sk_buff *skb = l2tp_out_packet(L2tpSpec{}, c.inner);
    // Zero in each case, bound or not; the outcome is read from pppox_info below.
    EXPECT_EQ(vok_l2tp_assoc_tunnel(client, skb), 0);
    kfree_skb(skb);
    EXPECT_EQ(upstream()->pppox_info != nullptr, c.binds);
}

INSTANTIATE_TEST_SUITE_P(Entries, BindTable, ::testing::ValuesIn(bind_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(L2tpAssoc, newer_packet_replaces_the_record_and_keeps_pppox_valid)
{
    vok_ipc_t rec = upstream_record();
    // Cleared before the first binding, so that a binding which set the flag again would be seen
    // at the end.
    rec.pppox_valid = 0;
    add_entry(rec);
    bind_session();
    L2tpSpec s;
    s.session_id = 0x7777;
    // Binds the same connection again with another Session ID: the record in the entry is
    // overwritten.
    bind_session(s);
    EXPECT_EQ(upstream()->l2tp_tunnel.session_id, wire16(0x7777));
    EXPECT_EQ(upstream()->pppox_valid, 0u);
}

TEST_F(L2tpAssoc, disabled_instance_binds_without_registering)
{
    // Set before the attach, since the new instance must come up with enabled at 0.
    settings_set("vok_disable", "1");
    vok_t *off = vok_attach_fn(osh, "off", nullptr, nullptr, nullptr);
    ASSERT_NE(off, nullptr);
    ASSERT_EQ(off->enabled, 0);
    add_entry(upstream_record());
    struct sk_buff *skb = l2tp_out_packet(L2tpSpec{}, tunnel_up_packet());
    EXPECT_EQ(off->fn.l2tp_assoc_tunnel(off, skb), 0);
    kfree_skb(skb);
    // The binding made through the disabled instance is visible in the entry the fixture looks up,
    // yet no operations have been registered for the tunnel.
    EXPECT_EQ(upstream()->pppox_info, &upstream()->l2tp_tunnel);
    EXPECT_EQ(client->fn.pppox_ops_registered(client, nullptr), 1);
}

TEST_F(L2tpAssoc, binding_replaces_another_modules_ops_and_leaves_its_own_in_place)
{
    vok_pppox_ops other{};
    client->fn.pppox_ops_register(client, &other);
    bind_session();
    EXPECT_EQ(client->fn.pppox_ops_registered(client, &vok_l2tp_ops), 1);
    // The second binding finds vok_l2tp_ops in place already and must leave the pointer as it is.
    vok_pppox_ops *const before = px_ops;
    bind_session();
    EXPECT_EQ(px_ops, before);
}

TEST_F(L2tpAssoc, bind_without_record_tuple_or_table_is_refused)
{
    vok_l2tp_tunnel_t rec{};
    vok_conn_tuple_t tuple{};
    EXPECT_EQ(_vok_l2tp_bind_tunnel(client, VOK_PPPOX_L2TP, nullptr, &tuple), ZUTE_ERROR);
    EXPECT_EQ(_vok_l2tp_bind_tunnel(client, VOK_PPPOX_L2TP, &rec, nullptr), ZUTE_ERROR);
    EXPECT_EQ(_vok_l2tp_bind_tunnel(nullptr, VOK_PPPOX_L2TP, &rec, &tuple), ZUTE_ERROR);
    // An unmatched tuple is an error at this level, whereas vok_l2tp_assoc_tunnel returns 0 for a
    // good packet whose connection is not in the cache.
    EXPECT_EQ(_vok_l2tp_bind_tunnel(kernel(), VOK_PPPOX_L2TP, &rec, &tuple), ZUTE_ERROR)
        << "nothing in the shared table matches";
}

} // namespace
} // namespace vok::test
