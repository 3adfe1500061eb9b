// Every refusal of forward: the frame comes back byte for byte as it came,
// with its length and data pointer, and exactly one reason is counted.
#include <functional>

#include "forward_fixture.hpp"
#include "pppox/tunnel_ops.hpp"
#include "status/counters.hpp"

namespace vok::test {
namespace {

// RefusalTest enters the first two addresses in the bridge cache, on lan and wan; mac_unknown is
// in no entry, so it serves as a source or destination the bridge has not learned.
constexpr Mac mac_on_lan = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
constexpr Mac mac_on_wan = {0x02, 0x00, 0x00, 0x00, 0x02, 0x02};
constexpr Mac mac_unknown = {0x02, 0x00, 0x00, 0x00, 0x03, 0x03};

// Source ports that select the prepared connection entries.
constexpr uint16_t port_tunnel_without_info = 5000;
// Its entry asks for a tag to be inserted, which needs room in front of the frame.
constexpr uint16_t port_tagging_conn = 5001;
constexpr uint16_t port_conn_without_device = 5002;

// The frame is a function, so it is built while its test runs and not during static
// initialisation. The reason must be spelled as the counter is named, because it is compared as
// text. A case that gives no head room gets the default.
struct RefusalCase {
    const char *name;
    std::function<Bytes()> frame;
    const char *reason;
    unsigned headroom = NET_SKB_PAD + NET_IP_ALIGN;
};

// Builds a frame addressed to the router, TCP unless the edit changes it. The router address is
// set before l2 runs, so a case can replace it, as the broadcast and multicast cases do. An empty
// function is skipped; calling it would throw.
Bytes routed(std::function<void(Ipv4Spec &)> edit = {}, std::function<void(EtherSpec &)> l2 = {})
{
    EtherSpec eth;
    eth.dst = mac_router;
    Ipv4Spec ip;
    if (edit)
        edit(ip);
    if (l2)
        l2(eth);
    return build_frame(eth, ip);
}

// The destination is not the router's address, which brings the frame to the bridge decision
// instead of the routed tests.
Bytes bridged(const Mac &dst, const Mac &src)
{
    EtherSpec eth;
    eth.dst = dst;
    eth.src = src;
    return build_frame(eth, Ipv4Spec{});
}

// The length must not exceed the frame's, since resize would then append zero bytes instead of
// cutting.
Bytes truncated(Bytes frame, size_t len)
{
    frame.resize(len);
    return frame;
}

// The value counts 32-bit words: 4 claims 16 bytes, below the 20-byte minimum, and 15 claims 60
// bytes, more than the 40 left after the Ethernet header when the frame is cut to 14 + 40.
Bytes with_ihl(uint8_t ihl)
{
    return routed([ihl](Ipv4Spec &ip) { ip.ihl = ihl; });
}

// Lengths are sums of 14 bytes Ethernet, 20 bytes IPv4 and the part of the transport header that
// is left. A cut to 14 + 19 = 33 thus ends one byte short of the IPv4 header, and 14 + 20 + 19 =
// 53 one byte short of the TCP header. With 8 option bytes the IPv4 header takes 28, so 14 + 28 +
// 13 leaves 13 bytes of TCP. A cut of 17 ends one byte before the end of a single tag, as 14 + 4 =
// 18. For fragments, 0x2000 is the more-fragments bit, and 0x4001 is don't-fragment with offset 1.
const RefusalCase refusal_cases[] = {
    // Ethernet layer.
    {"arp_frame", [] { return routed({}, [](EtherSpec &e) { e.type = 0x0806; }); },
     "ether_type_unknown"},
    {"ipv6_ether_type", [] { return routed({}, [](EtherSpec &e) { e.type = 0x86dd; }); },
     "ether_type_unknown"},
    {"tagged_arp",
     [] {
         return routed({}, [](EtherSpec &e) {
             // Behind a tag the same type 0x0806 is counted under the 1q reason, unlike in
             // arp_frame.
             e.tags = {5};
             e.type = 0x0806;
         });
     },
     "ether_type_1q_unknown"},
    {"two_stacked_tags", [] { return routed({}, [](EtherSpec &e) {
                                  // What follows the first tag is another tag and not IPv4, so the
                                  // inner type is refused.
                                  e.tags = {5, 6};
                              }); },
     "ether_type_1q_unknown"},
    {"broadcast_mac", [] { return routed({}, [](EtherSpec &e) { e.dst.fill(0xff); }); },
     "ether_mcast"},
    {"multicast_mac_known_to_bridge",
     [] { return routed({}, [](EtherSpec &e) { e.dst = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}; }); },
     "ether_mcast"},
    // Bridge decision.
    {"destination_behind_receiving_device", [] { return bridged(mac_on_lan, mac_unknown); },
     "bridge_no_loopback"},
    {"bridged_source_unknown", [] { return bridged(mac_on_wan, mac_unknown); }, "brcp_notfound"},
    // IPv4 and transport tests of routed frames.
    {"ip_version_6", [] { return routed([](Ipv4Spec &ip) { ip.version = 6; }); }, "unknown_ipver"},
    {"more_fragments", [] { return routed([](Ipv4Spec &ip) { ip.frag = 0x2000; }); }, "ip_frag"},
    {"fragment_offset", [] { return routed([](Ipv4Spec &ip) { ip.frag = 0x4001; }); }, "ip_frag"},
    {"ssdp_multicast",
     [] { return routed([](Ipv4Spec &ip) { ip.daddr = ip4(239, 255, 255, 250); }); }, "ip_mcast"},
    {"tcp_syn", [] { return routed([](Ipv4Spec &ip) { ip.tcp_flags = tcp_syn; }); }, "tcp_rsvd_flags"},
    {"tcp_syn_ack", [] { return routed([](Ipv4Spec &ip) { ip.tcp_flags = tcp_syn | tcp_ack; }); },
     "tcp_rsvd_flags"},
    {"tcp_fin_ack", [] { return routed([](Ipv4Spec &ip) { ip.tcp_flags = tcp_fin | tcp_ack; }); },
     "tcp_rsvd_flags"},
    {"tcp_rst", [] { return routed([](Ipv4Spec &ip) { ip.tcp_flags = tcp_rst; }); }, "tcp_rsvd_flags"},
    {"icmp", [] { return routed([](Ipv4Spec &ip) { ip.proto = proto_icmp; }); },
     "unknown_trans_protocol"},
    {"gre", [] { return routed([](Ipv4Spec &ip) { ip.proto = proto_gre; }); },
     "unknown_trans_protocol"},
    // Connection lookup.
    {"no_connection", [] { return routed(); }, "ipcp_not_found"},
    {"no_connection_udp", [] { return routed([](Ipv4Spec &ip) { ip.proto = proto_udp; }); },
     "ipcp_not_found"},
    {"limited_broadcast_to_unicast_mac",
     [] { return routed([](Ipv4Spec &ip) { ip.daddr = ip4(255, 255, 255, 255); }); },
     "ipcp_not_found"},
    {"tunnel_bound_without_tunnel_information",
     [] { return routed([](Ipv4Spec &ip) { ip.sport = port_tunnel_without_info; }); },
     "pxvalid_no_ppp"},
    // Malformed frames: refused by the header that is cut short or wrong.
    {"shorter_than_ethernet_header", [] { return truncated(routed(), 13); }, "ether_type_unknown"},
    {"empty_frame", [] { return Bytes{}; }, "ether_type_unknown"},
    {"tag_cut_short", [] { return truncated(routed({}, [](EtherSpec &e) { e.tags = {5}; }), 17); },
     "ether_type_1q_unknown"},
    {"ipv4_header_cut_short", [] { return truncated(routed(), 14 + 19); }, "unknown_ipver"},
    {"no_ipv4_header", [] { return truncated(routed(), 14); }, "unknown_ipver"},
    {"ipv4_header_length_4", [] { return with_ihl(4); }, "unknown_ipver"},
    {"ipv4_header_length_0", [] { return with_ihl(0); }, "unknown_ipver"},
    {"ipv4_header_length_past_data", [] { return truncated(with_ihl(15), 14 + 40); }, "unknown_ipver"},
    {"tagged_ipv4_header_length_4",
     [] { return routed([](Ipv4Spec &ip) { ip.ihl = 4; }, [](EtherSpec &e) { e.tags = {5}; }); },
     "unknown_ipver"},
    {"tcp_header_cut_short", [] { return truncated(routed(), 14 + 20 + 19); },
     "unknown_trans_protocol"},
    {"tcp_header_behind_options_cut_short",
     [] { return truncated(routed([](Ipv4Spec &ip) { ip.options = Bytes(8, 1); }), 14 + 28 + 13); },
     "unknown_trans_protocol"},
    {"udp_header_cut_short",
     [] { return truncated(routed([](Ipv4Spec &ip) { ip.proto = proto_udp; }), 14 + 20 + 7); },
     "unknown_trans_protocol"},
    // A fragment without transport header is a fragment, not a short segment.
    {"later_fragment_without_transport_header",
     [] { return truncated(routed([](Ipv4Spec &ip) { ip.frag = 0x00b9; }), 14 + 20 + 4); }, "ip_frag"},
    // Egress that cannot be built.
    {"tag_to_insert_without_head_room",
     [] { return routed([](Ipv4Spec &ip) { ip.sport = port_tagging_conn; }); },
     "ether_type_unknown", 3},
    {"connection_without_egress_device",
     [] { return routed([](Ipv4Spec &ip) { ip.sport = port_conn_without_device; }); },
     "ether_type_unknown"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

// Prepares one set of cache entries for the whole table, so a case selects its entry only by MAC
// address or source port.
class RefusalTest : public ForwardTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void SetUp() override
    {
        // Must come first: it creates the client and both devices used below.
        ForwardTest::SetUp();
        add_bridge(mac_on_lan, lan);
        add_bridge(mac_on_wan, wan);
        // A bridge entry for the group address shows that multicast is refused even when the
        // bridge knows the destination.
        add_bridge({0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, wan);

        Ipv4Spec ip;
        ip.sport = port_tunnel_without_info;
        vok_ipc_t tunnel = conn_for(ip, VOK_ACT_SNAT);
        // pppox_info stays null, which is the state the pxvalid_no_ppp case needs.
        tunnel.pppox_valid = 1;
        add_conn(tunnel);

        ip.sport = port_tagging_conn;
        // A VLAN tag takes 4 bytes, so the case with 3 bytes of head room is one byte short.
        add_conn(conn_for(ip, VOK_ACT_SNAT | VOK_ACT_TAG));

        ip.sport = port_conn_without_device;
        vok_ipc_t no_dev = conn_for(ip, VOK_ACT_SNAT);
        no_dev.txif = nullptr;
        add_conn(no_dev);
    }
};

TEST_P(RefusalTest, refused_frame_is_left_unchanged_and_counted_once)
{
    const RefusalCase &c = GetParam();
    expect_refused(c.frame(), c.reason, c.headroom);
}

// Case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Forward, RefusalTest, ::testing::ValuesIn(refusal_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The classifier would claim any frame, so a count of zero proves that the skip mark is tested
// first.
TEST_F(ForwardTest, skip_marked_frame_is_refused_before_the_tunnel_classifier_sees_it)
{
    // A lambda without captures is needed for the function pointer, so it reports through a
    // static. The static outlives a run, hence the reset on the next line.
    static int classified;
    classified = 0;
    static vok_pppox_ops ops{};
    ops.pppox_rcv_classify = [](const uint8_t *, uint32_t, uint32_t *) {
        classified++;
        return 1;
    };
    ASSERT_EQ(client->fn.pppox_ops_register(client, &ops), 0);

    struct sk_buff *skb = rx_buffer(routed());
    skb->flags |= SKB_FLAG_SKIP_VOK;
    const FrameSnapshot before(skb);
    ForwardRun r = run(skb);
    EXPECT_EQ(r.rc, ZUTE_ERROR);
    EXPECT_EQ(r.moved, "enter+1 skipvok+1");
    EXPECT_EQ(classified, 0);
    EXPECT_EQ(before.differences(skb), "");
    kfree_skb(skb);
    client->fn.pppox_ops_unregister(client);
}

// Only the linear part of a buffer is read in place: a frame held partly
// outside it is refused as too short, and a paged length beyond the
// length (a broken buffer) leaves nothing readable.
TEST_F(ForwardTest, only_the_linear_part_of_a_buffer_is_read)
{
    struct Case {
        const char *name;
        // These figures depend on the length of the default frame: what remains must end inside
        // the TCP header for 20 and inside the IPv4 header for 50. A change to the builder's
        // default payload can move a case to another reason.
        unsigned paged; // bytes of the frame's length held outside the linear part
        const char *moved;
    } cases[] = {
        {"transport_header_paged", 20, "enter+1 unknown_trans_protocol+1"},
        {"all_but_the_ethernet_header_paged", 50, "enter+1 unknown_ipver+1"},
        {"paged_length_beyond_the_length", 100000, "enter+1 ether_type_unknown+1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct sk_buff *skb = rx_buffer(routed());
        // Only the bookkeeping changes; no paged data is attached. It is set before the snapshot
        // so that it belongs to the expected state.
        skb->data_len = c.paged;
        const FrameSnapshot before(skb);
        ForwardRun r = run(skb);
        EXPECT_EQ(r.rc, ZUTE_ERROR);
        EXPECT_EQ(r.moved, c.moved);
        EXPECT_EQ(before.differences(skb), "");
        // Undone before the free, because no paged data stands behind the number.
        skb->data_len = 0;
        kfree_skb(skb);
    }
}

// The return code is not checked, as the subject is which counters move; it only decides who frees
// the buffer.
TEST_F(ForwardTest, frame_claimed_by_the_tunnel_classifier_skips_every_other_test)
{
    static uint32_t seen_len;
    static vok_pppox_ops ops{};
    ops.pppox_rcv_classify = [](const uint8_t *, uint32_t len, uint32_t *offset) {
        seen_len = len;
        *offset = 14;
        return 1;
    };
    ASSERT_EQ(client->fn.pppox_ops_register(client, &ops), 0);

    // An ARP frame would be refused at once on the ordinary path.
    Bytes frame = routed({}, [](EtherSpec &e) { e.type = 0x0806; });
    struct sk_buff *skb = rx_buffer(frame);
    // The counters are checked by position here, which the text returned by run() does not allow.
    CounterSnapshot counters;
    const int rc = client->fn.forward(client, skb, lan);
    EXPECT_EQ(counters.delta(0), 1);
    EXPECT_EQ(counters.delta(static_cast<unsigned>(Hit::pppox_forward)), 1);
    // The range includes both ends and relies on the order of the Hit values. A counter for a new
    // ordinary test is covered only if it is placed between them.
    for (unsigned pos = static_cast<unsigned>(Hit::ether_type_1q_unknown);
         pos <= static_cast<unsigned>(Hit::start_xmit); pos++)
        EXPECT_EQ(counters.delta(pos), 0) << vok_hit_names[pos];
    // The classifier is given the length of the whole frame, Ethernet header included.
    EXPECT_EQ(seen_len, frame.size());
    if (rc != 0)
        kfree_skb(skb);
    client->fn.pppox_ops_unregister(client);
}

// The entry also asks for address translation and a tag, yet the frame must come back unchanged:
// the dispatch result is returned before any of that is applied.
TEST_F(ForwardTest, tunnel_bound_connection_returns_the_dispatch_result_without_egress)
{
    Ipv4Spec ip;
    vok_ipc_t rec = conn_for(ip, VOK_ACT_SNAT | VOK_ACT_TAG);
    // Only its address matters: a non-null pointer gets the entry past the pxvalid_no_ppp refusal
    // and on to the dispatch.
    static int tunnel_info;
    rec.pppox_valid = 1;
    rec.pppox_info = &tunnel_info;
    rec.pppox_type = 7; // no such tunnel type: the dispatch refuses it
    add_conn(rec);

    EtherSpec eth;
    eth.dst = mac_router;
    // Built from the same ip as the entry, so the lookup finds it.
    struct sk_buff *skb = rx_buffer(build_frame(eth, ip));
    const FrameSnapshot before(skb);
    ForwardRun r = run(skb);
    EXPECT_EQ(r.rc, ZUTE_ERROR);
    EXPECT_EQ(r.moved, "enter+1 px_unknown_proto+1");
    EXPECT_EQ(before.differences(skb), "");
    EXPECT_TRUE(wan_drv.frames.empty());
    kfree_skb(skb);
}

// This class does not derive from ForwardTest, so it has to reset the kernel model itself, after
// the module is gone.
class ForwardWithoutClient : public LoadedModule {
protected:
    void TearDown() override
    {
        LoadedModule::TearDown();
        kernel_model_reset();
    }
};

// The call goes to the instance from kernel(), with no client attached and no entry added; the
// lookup must report a miss.
TEST_F(ForwardWithoutClient, instance_without_tables_refuses_routed_frames_as_not_found)
{
    // The device only serves as the receiver, so it needs no transmit function.
    struct net_device *rxdev = netdev_create("lan0", nullptr, nullptr);
    struct sk_buff *skb = skb_alloc_rx(routed().data(), static_cast<unsigned>(routed().size()), 0);
    CounterSnapshot counters;
    EXPECT_EQ(kernel()->fn.forward(kernel(), skb, rxdev), ZUTE_ERROR);
    EXPECT_EQ(counters.moved(), "enter+1 ipcp_not_found+1");
    kfree_skb(skb);
    netdev_destroy(rxdev);
}

// The argument is checked before the enter counter, so even that one stays still, unlike in every
// refusal of a real frame above.
TEST_F(ForwardTest, missing_packet_is_a_bad_argument_and_counts_nothing)
{
    CounterSnapshot counters;
    EXPECT_EQ(client->fn.forward(client, nullptr, lan), ZUTE_BADARG);
    EXPECT_EQ(counters.moved(), "");
}

} // namespace
} // namespace vok::test
