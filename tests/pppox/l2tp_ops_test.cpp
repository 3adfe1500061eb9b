// The L2TP operations: receive classification, transmit validation and
// encapsulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/byteorder.hpp"
#include "pppox/l2tp_ops.hpp"
#include "pppox/l2tp_peers.hpp"
#include "pppox/pppox_xmit.hpp"
#include "support/tunnel_rig.hpp"

namespace vok::test {
namespace {

// Compares whole lines, so trailing blanks and tabs in a message count. The log is fetched once
// because both iterators must belong to the same container.
bool log_has(const std::string &line)
{
    const auto log = klog();
    return std::find(log.begin(), log.end(), line) != log.end();
}

// ---- receive classification ----------------------------------------------

class L2tpClassify : public TunnelRig {
protected:
    // The base fixture has to be up before a session can be bound. Each classification test
    // therefore starts with one bound peer, the default one.
    void SetUp() override
    {
        TunnelRig::SetUp();
        bind_session();
    }

    // The classifier's answer, checking that a refusal leaves the cell alone.
    int classify(const Bytes &f, uint32_t *offset)
    {
        *offset = 0xdeadbeef;
        const int rc = _rcv_classify(f.data(), static_cast<uint32_t>(f.size()), offset);
        if (rc == 0) {
            // EXPECT and not ASSERT: googletest's ASSERT macros return without a value, which a
            // function returning int cannot do.
            EXPECT_EQ(*offset, 0xdeadbeefu) << "cell written on refusal";
        }
        return rc;
    }
};

// A change to a frame from the bound peer, with optional VLAN tags, and the offset of the inner
// packet. Zero can mean "not classified" because an accepted frame has at least 52 octets of
// headers.
struct ClassifyCase {
    const char *name;
    void (*change)(L2tpSpec &);
    std::vector<uint16_t> tags;
    uint32_t offset; // 0: not classified
};

// Offsets add up as 14 Ethernet + 20 IPv4 + 8 UDP + 6 L2TP + 4 PPP = 52. A VLAN tag adds 4, the
// length bit 2, and the S and O bits together 4 + 2 + 2 = 8. In the outer fragment field, 0x2000
// is "more fragments" and 0x00b9 a nonzero offset, both refused; 0x4000 is "don't fragment" and
// has no effect.
const ClassifyCase classify_cases[] = {
    {"untagged", [](L2tpSpec &) {}, {}, 52},
    {"tagged", [](L2tpSpec &) {}, {0x0005}, 56},
    {"length_bit_matching", [](L2tpSpec &s) { s.flags = 0x4002; }, {}, 54},
    {"length_bit_with_padding_behind",
     [](L2tpSpec &s) {
         s.flags = 0x4002;
         // A Length of 60 overrides the one that suits the frame. The same flags with a matching
         // Length are accepted in the row above.
         s.length = 60;
     },
     {},
     0},
    {"sequence_and_offset_bits", [](L2tpSpec &s) { s.flags = 0x0a02; }, {}, 60},
    {"dont_fragment_is_ignored", [](L2tpSpec &s) { s.frag = 0x4000; }, {}, 52},
    {"ppp_address_control_omitted",
     [](L2tpSpec &s) {
         // Refused on receive, although learning accepts the same short PPP header in an outgoing
         // packet.
         s.ppp = {0x00, 0x21};
     },
     {},
     0},
    {"control_message", [](L2tpSpec &s) { s.flags = 0xc802; }, {}, 0},
    {"version_3", [](L2tpSpec &s) { s.flags = 0x0003; }, {}, 0},
    {"outer_first_fragment", [](L2tpSpec &s) { s.frag = 0x2000; }, {}, 0},
    {"outer_later_fragment", [](L2tpSpec &s) { s.frag = 0x00b9; }, {}, 0},
    {"outer_not_version_4", [](L2tpSpec &s) { s.outer_version = 6; }, {}, 0},
    {"neither_port_1701", [](L2tpSpec &s) { s.sport = s.dport = 1702; }, {}, 0},
    {"unbound_peer_address", [](L2tpSpec &s) { s.saddr = ip4(198, 18, 0, 66); }, {}, 0},
    {"unbound_local_address", [](L2tpSpec &s) { s.daddr = ip4(198, 18, 0, 67); }, {}, 0},
    {"unbound_peer_port", [](L2tpSpec &s) { s.sport = 1800; }, {}, 0},
};

class ClassifyTable : public L2tpClassify, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(ClassifyTable, claims_data_frames_of_bound_sessions_only)
{
    const ClassifyCase &c = GetParam();
    // Turned round before the case's change is applied, so saddr and sport in the table mean the
    // peer's side.
    L2tpSpec s = from_peer(L2tpSpec{});
    c.change(s);
    uint32_t offset;
    const Bytes f = tunnel_frame(s, tunnel_down_packet(), c.tags);
    EXPECT_EQ(classify(f, &offset), c.offset ? 1 : 0);
    if (c.offset) {
        EXPECT_EQ(offset, c.offset);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, ClassifyTable, ::testing::ValuesIn(classify_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(L2tpClassify, truncated_frames_are_not_classified)
{
    const Bytes full = tunnel_frame(from_peer(L2tpSpec{}), tunnel_down_packet());
    uint32_t offset;
    // 52 is where the inner packet starts in an untagged frame, so each of these prefixes ends
    // inside the headers.
    for (size_t n = 0; n < 52; n++) {
        // An exact-size copy, so that a read past the end is caught.
        const Bytes part(full.begin(), full.begin() + static_cast<long>(n));
        EXPECT_EQ(classify(part, &offset), 0) << n << " bytes";
    }
    // The whole frame is accepted, which shows that the prefixes were refused for their length.
    // After it come a null frame and a null offset cell.
    EXPECT_EQ(classify(full, &offset), 1);
    EXPECT_EQ(_rcv_classify(nullptr, 0, &offset), 0);
    EXPECT_EQ(_rcv_classify(full.data(), static_cast<uint32_t>(full.size()), nullptr), 0);
}

TEST_F(L2tpClassify, peer_is_forgotten_when_its_last_entry_goes)
{
    const Bytes f = tunnel_frame(from_peer(L2tpSpec{}), tunnel_down_packet());
    uint32_t offset;
    // Claimed first, so that the refusal after the deletion can only come from the entry being
    // gone.
    ASSERT_EQ(classify(f, &offset), 1);
    const vok_ipc_t r = upstream_record();
    ASSERT_EQ(client->fn.ipc_delete(client, r.sip, r.dip, r.proto, r.sp, r.dp), 0);
    EXPECT_EQ(classify(f, &offset), 0);
    EXPECT_EQ(l2tp_peer_count(), 0u);
}

TEST_F(L2tpClassify, peer_stays_bound_while_another_entry_holds_its_session)
{
    // A second connection through the same tunnel, bound after the first.
    vok_ipc_t second = upstream_record();
    // Port and translated port both move by one, which gives a separate cache entry. The L2TP spec
    // stays the default, so both entries hold the same session and the peer count stays at 1.
    second.sp = wire16(port_lan_host + 1);
    second.nat_port = wire16(port_ppp + 1);
    add_entry(second);
    Ipv4Spec inner = tunnel_up_packet();
    inner.sport = port_ppp + 1;
    struct sk_buff *skb = l2tp_out_packet(L2tpSpec{}, inner);
    ASSERT_EQ(client->fn.l2tp_assoc_tunnel(client, skb), 0);
    kfree_skb(skb);
    ASSERT_EQ(l2tp_peer_count(), 1u);

    // Deletes the entry bound last. The peer must stay claimed through the older one, so a
    // deletion may not drop a peer without regard to other entries holding it.
    ASSERT_EQ(
        client->fn.ipc_delete(client, second.sip, second.dip, second.proto, second.sp, second.dp), 0);
    const Bytes f = tunnel_frame(from_peer(L2tpSpec{}), tunnel_down_packet());
    uint32_t offset;
    EXPECT_EQ(classify(f, &offset), 1);
    EXPECT_EQ(l2tp_peer_count(), 1u);
}

TEST_F(L2tpClassify, entry_rebound_to_another_tunnel_type_no_longer_binds_its_peer)
{
    const vok_ipc_t r = upstream_record();
    int other_session;
    // Initialised by position: source and destination address, source and destination port,
    // protocol.
    const vok_conn_tuple_t tuple{r.sip, r.dip, r.sp, r.dp, r.proto};
    // The same connection is bound again, now as PPPoE. The entry stays in the cache but no longer
    // holds the L2TP session, so its peer goes.
    ASSERT_EQ(client->fn.pppox_assoc(client, VOK_PPPOX_PPPOE, &other_session, &tuple), 0);
    uint32_t offset;
    EXPECT_EQ(classify(tunnel_frame(from_peer(L2tpSpec{}), tunnel_down_packet()), &offset), 0);
}

TEST_F(L2tpClassify, changed_peer_address_takes_effect_with_the_next_packet)
{
    L2tpSpec moved;
    // The learnt packet is outgoing, so its destination is the peer. As the same connection is
    // bound again, the old peer loses its only entry and has to be dropped.
    moved.daddr = ip4(198, 18, 0, 3);
    bind_session(moved);
    uint32_t offset;
    EXPECT_EQ(classify(tunnel_frame(from_peer(L2tpSpec{}), tunnel_down_packet()), &offset), 0);
    EXPECT_EQ(classify(tunnel_frame(from_peer(moved), tunnel_down_packet()), &offset), 1);
}

// Whichever way the entry that holds the session goes, its peer is no
// longer claimed, and a later binding claims it again.
struct RemovalCase {
    const char *name;
    // Removes the binding of the entry described by bound. A case uses just the arguments its way
    // of removal needs.
    void (*remove)(vok_t *client, const vok_ipc_t &bound, struct net_device *wan);
};

// Each way takes a different path through the cache: by exact key, by masked key, by range, with
// the device, or by dropping the binding while the entry stays.
const RemovalCase removal_cases[] = {
    {"ipc_delete",
     [](vok_t *c, const vok_ipc_t &r, struct net_device *) {
         ASSERT_EQ(c->fn.ipc_delete(c, r.sip, r.dip, r.proto, r.sp, r.dp), 0);
     }},
    {"ipc_delete_multi",
     [](vok_t *c, const vok_ipc_t &r, struct net_device *) {
         vok_ipc_t key{}, mask{};
         key.sip = r.sip;
         // A full mask on the source address and zero elsewhere, so that the entry is chosen by
         // its source address alone.
         mask.sip = 0xffffffffu;
         c->fn.ipc_delete_multi(c, &key, &mask);
     }},
    {"ipc_delete_range",
     [](vok_t *c, const vok_ipc_t &, struct net_device *wan) {
         vok_ipc_t lower{}, upper{};
         // Only the transmit device is given; the entry is found through the interface it sends
         // on.
         lower.txif = wan;
         c->fn.ipc_delete_range(c, &lower, &upper);
     }},
    {"dev_unregister",
     [](vok_t *c, const vok_ipc_t &, struct net_device *wan) { c->fn.dev_unregister(c, wan); }},
    {"disassociation",
     [](vok_t *c, const vok_ipc_t &r, struct net_device *) {
         vok_ipc_t *e = c->fn.ipc_lkup(c, r.sip, r.dip, r.proto, r.sp, r.dp);
         ASSERT_NE(e, nullptr);
         // Identifies the binding by the address of the record inside the entry, the same address
         // that pppox_info holds.
         ASSERT_EQ(c->fn._vok_pppox_disassoc_tunnel(c, &e->l2tp_tunnel), 0);
     }},
};

class PeerRemovalTable : public L2tpClassify, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(PeerRemovalTable, peer_is_forgotten_with_its_entry_and_learnt_again)
{
    // Registered for each case, because the dev_unregister case needs a registered device to take
    // away.
    ASSERT_EQ(client->fn.dev_register(client, wan, 0), 0);
    const Bytes f = tunnel_frame(from_peer(L2tpSpec{}), tunnel_down_packet());
    uint32_t offset;
    ASSERT_EQ(classify(f, &offset), 1);
    GetParam().remove(client, upstream_record(), wan);
    EXPECT_EQ(classify(f, &offset), 0);
    EXPECT_EQ(l2tp_peer_count(), 0u);
    // After a disassociation the entry is still there and needs just a new binding. The other
    // removals took it out, so it is added again first.
    if (!upstream())
        add_entry(upstream_record());
    bind_session();
    EXPECT_EQ(classify(f, &offset), 1);
}

INSTANTIATE_TEST_SUITE_P(Removals, PeerRemovalTable, ::testing::ValuesIn(removal_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(L2tpClassify, unload_forgets_every_peer_and_a_new_load_starts_with_none)
{
    const Bytes f = tunnel_frame(from_peer(L2tpSpec{}), tunnel_down_packet());
    uint32_t offset;
    ASSERT_EQ(l2tp_peer_count(), 1u);
    kmod_unload(&vok_module);
    // The classifier can still be called after the unload and must answer 0, without looking at
    // entries that are gone.
    EXPECT_EQ(classify(f, &offset), 0) << "no table holds the session any more";
    ASSERT_EQ(kmod_load(&vok_module), 0);
    // Peers of the earlier load must not reappear: the new one starts from an empty table.
    EXPECT_EQ(l2tp_peer_count(), 0u);
}

// Session 0 is the fixture's; sessions i = 1, 2, ... have their own peer
// address and connection.
class ManySessions : public L2tpClassify {
protected:
    static L2tpSpec session_spec(unsigned i)
    {
        L2tpSpec s;
        if (i != 0)
            s.daddr = ip4(198, 18, static_cast<uint8_t>(200 + i / 200),
                          static_cast<uint8_t>(10 + i % 200));
        return s;
    }

    // Original and translated port both move by i, so that the entries have distinct keys before
    // and after translation. With i = 0 this is the fixture's own record.
    vok_ipc_t session_entry(unsigned i) const
    {
        vok_ipc_t rec = upstream_record();
        rec.sp = wire16(static_cast<uint16_t>(port_lan_host + i));
        rec.nat_port = wire16(static_cast<uint16_t>(port_ppp + i));
        return rec;
    }

    void bind_numbered(unsigned i)
    {
        add_entry(session_entry(i));
        Ipv4Spec inner = tunnel_up_packet();
        // The tunnelled packet carries the translated source port, which must equal the entry's
        // nat_port for the binding to find entry i.
        inner.sport = static_cast<uint16_t>(port_ppp + i);
        struct sk_buff *skb = l2tp_out_packet(session_spec(i), inner);
        ASSERT_EQ(client->fn.l2tp_assoc_tunnel(client, skb), 0);
        kfree_skb(skb);
    }

    bool claimed(unsigned i)
    {
        uint32_t offset;
        // The inner packet is the same for each session, so the answer depends on the outer
        // addresses and ports.
        return classify(tunnel_frame(from_peer(session_spec(i)), tunnel_down_packet()), &offset) == 1;
    }
};

// Every bound session's peer is claimed, however many there are; a session
// whose entry goes is forgotten alone, and claimed again once it is bound
// again.
class ManySessionsAtSize : public ManySessions, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ManySessionsAtSize, every_bound_session_is_claimed_and_a_gone_one_alone_is_forgotten)
{
    const unsigned sessions = GetParam(); // the fixture's session 0 among them
    // Starts at 1, as SetUp has bound session 0 already.
    for (unsigned i = 1; i < sessions; i++)
        bind_numbered(i);
    ASSERT_EQ(l2tp_peer_count(), sessions);
    for (unsigned i = 0; i < sessions; i++)
        ASSERT_TRUE(claimed(i)) << "session " << i;

    // The session bound last is the one removed. With a single session that is number 0, and the
    // loop over the remaining ones does not run.
    const unsigned gone = sessions - 1;
    const vok_ipc_t e = session_entry(gone);
    ASSERT_EQ(client->fn.ipc_delete(client, e.sip, e.dip, e.proto, e.sp, e.dp), 0);
    EXPECT_FALSE(claimed(gone));
    EXPECT_EQ(l2tp_peer_count(), sessions - 1);
    // Asks for each remaining session again: removing one peer must not hide another that shares
    // the table with it.
    for (unsigned i = 0; i < gone; i++)
        ASSERT_TRUE(claimed(i)) << "session " << i;

    // Session 0 goes back in through the fixture's own helpers, the others through bind_numbered.
    if (gone == 0)
        add_entry(upstream_record()), bind_session();
    else
        bind_numbered(gone);
    EXPECT_TRUE(claimed(gone));
    EXPECT_EQ(l2tp_peer_count(), sessions);
}

// One session takes the path where the fixture's own is removed; 1000 sessions spread the peers
// over five values of the third address octet.
INSTANTIATE_TEST_SUITE_P(Sessions, ManySessionsAtSize, ::testing::Values(1u, 8u, 9u, 1000u));

TEST_F(ManySessions, binding_without_memory_for_a_new_peer_binds_the_entry_and_claims_it_later)
{
    add_entry(session_entry(1));
    // Armed after add_entry, so that the failure hits an allocation of the binding and not that of
    // the entry.
    osl_fail_nth_alloc(1);
    Ipv4Spec inner = tunnel_up_packet();
    inner.sport = static_cast<uint16_t>(port_ppp + 1);
    struct sk_buff *skb = l2tp_out_packet(session_spec(1), inner);
    // The association still reports success: the entry is bound, and only the peer needed for
    // receiving could not be recorded.
    ASSERT_EQ(client->fn.l2tp_assoc_tunnel(client, skb), 0);
    EXPECT_FALSE(claimed(1)) << "no memory to record the peer";
    // The same packet again. The failure happened once, so this pass records the peer although the
    // entry is bound already.
    ASSERT_EQ(client->fn.l2tp_assoc_tunnel(client, skb), 0);
    kfree_skb(skb);
    EXPECT_TRUE(claimed(1)) << "the next outgoing packet records it";
    EXPECT_TRUE(claimed(0));
}

// ---- validation and encapsulation ----------------------------------------

class L2tpXmitOps : public TunnelRig {
protected:
    // Binds a session and returns its record by value. Tests may alter the copy, as some do with
    // the Tunnel ID or header length, without touching the cache entry.
    vok_l2tp_tunnel_t session(const L2tpSpec &s = {})
    {
        bind_session(s);
        return upstream()->l2tp_tunnel;
    }

    // 0x0800 is the EtherType of IPv4. l2_hdr_len is the link header that encapsulation takes off
    // the LAN frame: 14 octets, or 18 with a VLAN tag. prio ends up in the tag of an outgoing VLAN
    // frame.
    vok_pppox_xmit_info xi(uint32_t l2_hdr_len = 14, uint16_t prio = 0)
    {
        return vok_pppox_xmit_info{0x0800, l2_hdr_len, prio};
    }

    // The LAN frame of the connection, with `payload` bytes of TCP payload.
    Bytes frame_of_size(size_t payload)
    {
        // The frame is 14 + 20 + 20 octets of headers plus the payload, so 1460 gives 1514.
        Ipv4Spec ip = lan_packet();
        ip.payload.assign(payload, 0x61);
        return lan_frame(ip);
    }
};

TEST_F(L2tpXmitOps, oversized_tunnel_packet_is_refused_with_its_numbers_and_route_released)
{
    vok_l2tp_tunnel_t t = session();
    struct sk_buff *skb = rx(frame_of_size(1460));
    ASSERT_EQ(skb->len, 1514u);
    vok_pppox_xmit_info info = xi();
    EXPECT_EQ(_xmit_validate(&t, &skb, &info), 0);
    // The numbers are the LAN frame, the tunnel packet and the MTU. The tunnel packet is 1514 - 14
    // for the dropped Ethernet header, plus 20 + 8 + 6 + 4 = 38, which is 1538.
    EXPECT_TRUE(log_has("_xmit_validate: *** l2tp pkt len bigger then tunnel network MTU "
                        "(1514:1538:1500)"));
    EXPECT_EQ(route_refs_held(), 0u);

    // Raised to exactly the tunnel length: the bound is inclusive.
    wan->mtu = 1538;
    EXPECT_EQ(_xmit_validate(&t, &skb, &info), 1) << "a tunnel length equal to the MTU passes";
    EXPECT_EQ(route_refs_held(), 0u);
    kfree_skb(skb);
}

TEST_F(L2tpXmitOps, validation_refusals_change_nothing_and_hold_no_route)
{
    using Log = std::vector<std::string>;
    struct Case {
        const char *name;
        L2tpSpec session;
        unsigned headroom;
        bool route;
        bool fits;
        Log log; // the refusals without a message leave it to the caller's
    };
    L2tpSpec sequenced;
    // Only the S bit, with version 2. Validation refuses such a session, although
    // _xmit_encapsulate can build the header when called directly.
    sequenced.flags = 0x0802;
    // 4 + 6 + 28 + 14 - 14 octets in front of the frame.
    const Case cases[] = {
        {"fits", {}, 38, true, true, {}},
        {"no_route", {}, 64, false, false, {"_xmit_validate: *** ip_route_output_key failed "}},
        {"sequenced_session", sequenced, 64, true, false, {}},
        {"head_room_short", {}, 37, true, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vok_l2tp_tunnel_t t = session(c.session);
        struct sk_buff *skb = rx(lan_frame(), c.headroom);
        const FrameSnapshot before(skb);
        vok_pppox_xmit_info info = xi();
        // 1 makes the next lookup fail, 0 asks for no failure. It is set after session(), so that
        // it applies to the lookup inside _xmit_validate.
        route_fail_nth_lookup(c.route ? 0 : 1);
        // Cleared after the binding, since learning the sequenced session logs a warning of its
        // own that would upset the comparison below.
        klog_clear();
        EXPECT_EQ(_xmit_validate(&t, &skb, &info), c.fits ? 1 : 0);
        EXPECT_EQ(klog(), c.log);
        EXPECT_EQ(before.differences(skb), "");
        // Holds for the accepted case as well: validation gives its route back and passes none on
        // to encapsulation.
        EXPECT_EQ(route_refs_held(), 0u);
        kfree_skb(skb);
    }
}

TEST_F(L2tpXmitOps, packet_too_long_for_the_ipv4_length_field_is_refused_by_both_members)
{
    vok_l2tp_tunnel_t t = session();
    wan->mtu = 100000; // the device would take it: the 16-bit length field cannot
    // 14 + 65494 octets: a tunnel length of 4 + 6 + 28 + 65494 = 65532 fits;
    // 10 octets more do not.
    for (const size_t payload : {size_t{65494 - 40}, size_t{65494 - 40 + 10}}) {
        SCOPED_TRACE(payload);
        Bytes f = frame_of_size(0);
        // Stretches the frame without touching the inner IPv4 length, which still says 40. The
        // outer length expected below therefore has to come from the buffer's length.
        f.resize(14 + 40 + payload, 0x61); // TCP payload behind the headers
        struct sk_buff *skb = rx(f);
        const FrameSnapshot before(skb);
        vok_pppox_xmit_info info = xi();
        const bool fits = payload == 65494 - 40;
        EXPECT_EQ(_xmit_validate(&t, &skb, &info), fits ? 1 : 0);
        struct net_device *dev = nullptr;
        if (fits) {
            ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
            EXPECT_EQ(load_be16(skb->data + 14 + 2), 65532);
        } else {
            // 14 + 65504 = 65518 for the frame and 38 + 65504 = 65542 for the tunnel packet. That
            // is under the MTU of 100000 but over 65535, so the message's wording does not fit the
            // number that decides.
            EXPECT_TRUE(log_has("_xmit_validate: *** l2tp pkt len bigger then tunnel network MTU "
                                "(65518:65542:100000)"));
            // Encapsulation makes the check itself and does not rely on validation having run
            // before it; the packet must come back unchanged.
            EXPECT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 0);
            EXPECT_EQ(before.differences(skb), "");
        }
        EXPECT_EQ(route_refs_held(), 0u);
        kfree_skb(skb);
    }
}

TEST_F(L2tpXmitOps, plain_frame_is_built_field_by_field)
{
    vok_l2tp_tunnel_t t = session();
    const Bytes sent = lan_frame();
    struct sk_buff *skb = rx(sent);
    std::memset(skb->head, 0xaa, skb_headroom(skb)); // stale bytes that must not leak out
    vok_pppox_xmit_info info = xi(14, 3);
    struct net_device *dev = nullptr;
    ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
    EXPECT_EQ(dev, wan);
    EXPECT_EQ(route_refs_held(), 0u);

    const Bytes f = skb_bytes(skb);
    // 6 and 4 are the L2TP and PPP header lengths the decoder is told to expect.
    const TunnelFrame d = decode_tunnel_frame(f, 6, 4);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.dst, mac_lns);
    EXPECT_EQ(d.src, mac_router_wan);
    EXPECT_FALSE(d.tagged);
    // The LAN Ethernet header of 14 octets goes and a new one comes, followed by outer IPv4, UDP,
    // L2TP and PPP.
    EXPECT_EQ(f.size(), sent.size() - 14 + 14 + 20 + 8 + 6 + 4);
    const uint8_t *ip = &f[d.ip];
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[1], 0);
    EXPECT_EQ(load_be16(ip + 2), f.size() - 14);
    EXPECT_EQ(load_be16(ip + 6), 0) << "DF clear, no fragment";
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(ip[9], proto_udp);
    EXPECT_EQ(load_be32(ip + 12), addr_local);
    EXPECT_EQ(load_be32(ip + 16), addr_peer);
    EXPECT_EQ(d.ip_csum, Csum::valid);
    EXPECT_EQ(load_be16(&f[d.udp]), 1701);
    EXPECT_EQ(load_be16(&f[d.udp + 2]), 1701);
    // The UDP length runs from the UDP header to the end of the frame, so no octets are left
    // outside the datagram.
    EXPECT_EQ(load_be16(&f[d.udp + 4]), f.size() - d.udp);
    EXPECT_EQ(d.udp_csum, Csum::valid);
    EXPECT_EQ(d.flags, 0x0002);
    EXPECT_EQ(d.tunnel_id, 0x1a2b);
    EXPECT_EQ(d.session_id, 0x3c4d);
    EXPECT_EQ(Bytes(f.begin() + d.ppp, f.begin() + d.inner), (Bytes{0xff, 0x03, 0x00, 0x21}));
    EXPECT_EQ(Bytes(f.begin() + d.inner, f.end()), Bytes(sent.begin() + 14, sent.end()))
        << "the inner packet is carried untouched";
    kfree_skb(skb);
}

TEST_F(L2tpXmitOps, each_member_looks_the_route_up_afresh_with_the_session_key)
{
    L2tpSpec s;
    s.tos = 0xb8;
    s.sport = 1701;
    // Different from the source port, so that swapped ports in the route key would show.
    s.dport = 40123;
    vok_l2tp_tunnel_t t = session(s);
    struct sk_buff *skb = rx(lan_frame());
    vok_pppox_xmit_info info = xi();
    struct net_device *dev = nullptr;
    const size_t lookups = route_lookup_count();
    ASSERT_EQ(_xmit_validate(&t, &skb, &info), 1);
    ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
    // One lookup for each call: encapsulation does not reuse the route that validation found. The
    // key read next is the one from encapsulation.
    EXPECT_EQ(route_lookup_count(), lookups + 2);
    const rt_key &k = *route_last_key();
    EXPECT_EQ(k.daddr, wire32(addr_peer));
    EXPECT_EQ(k.saddr, wire32(addr_local));
    EXPECT_EQ(k.tos, 0xb8);
    EXPECT_EQ(k.proto, proto_udp);
    EXPECT_EQ(k.sport, wire16(1701));
    EXPECT_EQ(k.dport, wire16(40123));
    EXPECT_EQ(skb->data[14 + 1], 0xb8) << "the outer TOS is the session's";
    kfree_skb(skb);
}

TEST_F(L2tpXmitOps, inner_udp_without_checksum_keeps_it_inside_a_checksummed_tunnel_packet)
{
    Ipv4Spec up = tunnel_up_packet();
    up.proto = proto_udp;
    vok_ipc_t rec = upstream_record();
    // Entry and learnt packet both switch to UDP; with TCP left in one of them the binding would
    // not find the entry.
    rec.proto = proto_udp;
    add_entry(rec);
    struct sk_buff *learnt = l2tp_out_packet(L2tpSpec{}, up);
    ASSERT_EQ(client->fn.l2tp_assoc_tunnel(client, learnt), 0);
    kfree_skb(learnt);
    vok_ipc_t *e = client->fn.ipc_lkup(client, rec.sip, rec.dip, rec.proto, rec.sp, rec.dp);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->pppox_info, &e->l2tp_tunnel);

    Ipv4Spec ip = lan_packet();
    ip.proto = proto_udp;
    // Sends a zero in the inner UDP checksum field, which means "no checksum" in IPv4.
    ip.udp_checksum = false;
    struct sk_buff *skb = rx(lan_frame(ip));
    ASSERT_EQ(vok_l2tp_xmit(client, &skb, e), 0);
    ASSERT_EQ(wan_wire.frames.size(), 1u);
    const TunnelFrame d = decode_tunnel_frame(wan_wire.frames[0], 6, 4);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.udp_csum, Csum::valid);
    EXPECT_EQ(d.inner_ip_csum, Csum::valid);
    // Offset 20 + 6 is the inner UDP checksum. Translation changes address and port but must not
    // adjust a zero here, since any other value would be taken as a real checksum.
    EXPECT_EQ(load_be16(&wan_wire.frames[0][d.inner + 20 + 6]), 0) << "no inner checksum";
    // Shows that the source was translated on the way, so the zero above survived a rewrite and
    // not just a copy.
    EXPECT_EQ(load_be32(&wan_wire.frames[0][d.inner + 12]), addr_ppp);
}

// The tunnel checksum sums what the frame carries: an inner packet with
// wrong checksums (and any filler behind it) is covered as it is.
TEST_F(L2tpXmitOps, tunnel_checksum_covers_an_inner_packet_with_wrong_checksums_and_filler)
{
    vok_l2tp_tunnel_t t = session();
    Bytes f = lan_frame();
    f[14 + 10] ^= 0x5a;      // inner IPv4 header checksum
    f[14 + 20 + 16] ^= 0xa5; // inner TCP checksum
    f.insert(f.end(), {0xf1, 0xf2, 0xf3});
    struct sk_buff *skb = rx(f);
    vok_pppox_xmit_info info = xi();
    struct net_device *dev = nullptr;
    ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
    const TunnelFrame d = decode_tunnel_frame(skb_bytes(skb), 6, 4);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.udp_csum, Csum::valid);
    // The wrong inner checksum is still wrong at the far end: encapsulation does not repair what
    // it carries.
    EXPECT_NE(d.inner_ip_csum, Csum::valid);
    kfree_skb(skb);
}

TEST_F(L2tpXmitOps, consecutive_frames_carry_distinct_identifications)
{
    vok_l2tp_tunnel_t t = session();
    uint16_t ids[2];
    for (uint16_t &id : ids) {
        struct sk_buff *skb = rx(lan_frame());
        vok_pppox_xmit_info info = xi();
        struct net_device *dev = nullptr;
        ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
        // Offset 14 + 4 is the Identification field of the outer IPv4 header.
        id = load_be16(skb->data + 14 + 4);
        kfree_skb(skb);
    }
    EXPECT_NE(ids[0], ids[1]);
}

TEST_F(L2tpXmitOps, frame_through_a_vlan_device_is_tagged_with_priority_and_leaves_on_the_real_device)
{
    struct net_device *vlan10 = netdev_create_vlan(wan, 10);
    // Sends the route to the peer over the VLAN device. The tag then has to be in the frame
    // itself, because the device handed back is the real one underneath.
    route_add(wire32(addr_peer), vlan10, mac_lns.data(), wire32(addr_local), 64);
    vok_l2tp_tunnel_t t = session();
    struct sk_buff *skb = rx(lan_frame());
    vok_pppox_xmit_info info = xi(14, 5);
    struct net_device *dev = nullptr;
    ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
    EXPECT_EQ(dev, wan);
    const TunnelFrame d = decode_tunnel_frame(skb_bytes(skb), 6, 4);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_TRUE(d.tagged);
    // Priority 5 in the top three bits is 0xa000, and VLAN 10 is 0x000a.
    EXPECT_EQ(d.tci, 0xa00a);
    EXPECT_EQ(d.ip_csum, Csum::valid);
    EXPECT_EQ(d.udp_csum, Csum::valid);
    kfree_skb(skb);
}

TEST_F(L2tpXmitOps, length_sequence_and_offset_fields_are_filled_for_a_standard_decoder)
{
    L2tpSpec s;
    // Length, S and O bits with version 2. The header is 6 + 2 + 4 + 2 + 2 = 16 octets, the length
    // given to the decoder below.
    s.flags = 0x4a02;
    vok_l2tp_tunnel_t t = session(s);
    klog_clear();
    struct sk_buff *skb = rx(lan_frame());
    // Fills the head room with nonzero bytes, so that Ns, Nr or the offset pad would show 0xaa if
    // encapsulation left them unwritten.
    std::memset(skb->head, 0xaa, skb_headroom(skb));
    vok_pppox_xmit_info info = xi();
    struct net_device *dev = nullptr;
    ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
    const Bytes f = skb_bytes(skb);
    const TunnelFrame d = decode_tunnel_frame(f, 16, 4);
    ASSERT_TRUE(d.ok) << d.error;
    const uint8_t *l2tp = &f[d.l2tp];
    EXPECT_EQ(load_be16(l2tp + 2), load_be16(&f[d.udp + 4]) - 8) << "Length is UDP length - 8";
    EXPECT_EQ(load_be32(l2tp + 8), 0u) << "Ns and Nr";
    // The two octets of padding this announces are the last two of the 16-octet header.
    EXPECT_EQ(load_be16(l2tp + 12), 2) << "Offset Size";
    EXPECT_EQ(load_be16(l2tp + 14), 0) << "offset pad";
    EXPECT_EQ(d.udp_csum, Csum::valid);
    EXPECT_TRUE(log_has("_xmit_encapsulate\t*** WARNING: S bit is present ***"));
    EXPECT_TRUE(log_has("_xmit_encapsulate\t*** WARNING: O bit is present ***"));
    kfree_skb(skb);
}

TEST_F(L2tpXmitOps, udp_checksum_covers_the_source_address_the_route_chose)
{
    vok_l2tp_tunnel_t t = session();
    // The route now names a source address other than the one in the session. The outer header
    // takes the route's, and the UDP pudding of the sum must match it: its pseudo header includes
    // that address.
    route_add(wire32(addr_peer), wan, mac_lns.data(), wire32(ip4(198, 18, 0, 9)), 64);
    struct sk_buff *skb = rx(lan_frame());
    vok_pppox_xmit_info info = xi();
    struct net_device *dev = nullptr;
    ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
    const TunnelFrame d = decode_tunnel_frame(skb_bytes(skb), 6, 4);
    EXPECT_EQ(load_be32(skb->data + 14 + 12), ip4(198, 18, 0, 9));
    EXPECT_EQ(d.udp_csum, Csum::valid);
    kfree_skb(skb);
}

TEST_F(L2tpXmitOps, computed_udp_checksum_of_zero_is_sent_as_ffff)
{
    vok_l2tp_tunnel_t t = session();
    struct sk_buff *skb = rx(lan_frame());
    vok_pppox_xmit_info info = xi();
    struct net_device *dev = nullptr;
    ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
    const uint16_t first = load_be16(skb->data + 14 + 20 + 6);
    kfree_skb(skb);

    // The inner packet sums to a constant (its own checksums cover it), so
    // the Tunnel ID is the word to move: adding the sent checksum to it
    // brings the datagram's sum to 0xFFFF and its checksum to zero.
    const uint32_t w = uint32_t{ntoh16(t.tunnel_id)} + first;
    // Adds in ones' complement by folding the carry back in: 0x1a2b + 0xf000 = 0x10a2b becomes
    // 0x0a2b + 1 = 0x0a2c. The first checksum is the complement of the datagram's sum, so adding
    // it gives 0xFFFF. The outer Identification differs in the second frame but is not part of the
    // UDP sum.
    t.tunnel_id = hton16(static_cast<uint16_t>((w & 0xffff) + (w >> 16)));
    skb = rx(lan_frame());
    ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
    // A zero in the field would tell the receiver that there is no checksum, so the equivalent
    // 0xffff is sent in its place.
    EXPECT_EQ(load_be16(skb->data + 14 + 20 + 6), 0xffff);
    EXPECT_EQ(decode_tunnel_frame(skb_bytes(skb), 6, 4).udp_csum, Csum::valid);
    kfree_skb(skb);
}

TEST_F(L2tpXmitOps, encapsulation_failures_leave_the_packet_unchanged)
{
    using Log = std::vector<std::string>;
    struct Case {
        const char *name;
        // The tunnel headers need 38 octets in front of the frame, so 37 is one too few.
        unsigned headroom;
        bool route;
        bool bad_record;
        Log log;
    };
    const Case cases[] = {
        {"no_route", 64, false, false, {"_xmit_encapsulate: *** ip_route_output_key failed "}},
        {"head_room_short", 37, true, false, {}},
        {"record_disagrees_with_its_flags", 64, true, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vok_l2tp_tunnel_t t = session();
        // The flags describe a 6-octet L2TP header. A length of 16 contradicts them, and the
        // record must be refused before anything is written from it.
        if (c.bad_record)
            t.l2tp_hdr_len = 16;
        struct sk_buff *skb = rx(lan_frame(), c.headroom);
        std::memset(skb->head, 0xaa, skb_headroom(skb));
        const FrameSnapshot before(skb);
        // FrameSnapshot is backed by a copy of the room before the data, so that headers written
        // there ahead of a refusal are noticed.
        const Bytes room_before(skb->head, skb->data);
        vok_pppox_xmit_info info = xi();
        struct net_device *dev = nullptr;
        route_fail_nth_lookup(c.route ? 0 : 1);
        klog_clear();
        EXPECT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 0);
        EXPECT_EQ(klog(), c.log);
        EXPECT_EQ(before.differences(skb), "");
        EXPECT_EQ(Bytes(skb->head, skb->data), room_before) << "written in front of the data";
        // The output device is set on success only; a caller must not find one after a refusal.
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(route_refs_held(), 0u);
        kfree_skb(skb);
    }
}

TEST_F(L2tpXmitOps, tagged_lan_frame_sheds_its_18_octet_header)
{
    vok_l2tp_tunnel_t t = session();
    EtherSpec eth;
    eth.tags = {0x0007};
    const Bytes sent = build_frame(eth, lan_packet());
    struct sk_buff *skb = rx(sent);
    // 14 octets of Ethernet plus 4 of VLAN tag. With 14 here, the tag's last four octets would
    // travel in front of the inner packet.
    vok_pppox_xmit_info info = xi(18);
    struct net_device *dev = nullptr;
    ASSERT_EQ(_xmit_encapsulate(&t, &skb, &dev, &info), 1);
    const Bytes f = skb_bytes(skb);
    const TunnelFrame d = decode_tunnel_frame(f, 6, 4);
    EXPECT_EQ(Bytes(f.begin() + d.inner, f.end()), Bytes(sent.begin() + 18, sent.end()));
    EXPECT_EQ(d.udp_csum, Csum::valid);
    kfree_skb(skb);
}

} // namespace
} // namespace vok::test
