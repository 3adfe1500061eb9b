// Frames that forward accepts: what leaves on the egress device (addresses,
// translation, tag, priority), the VLAN device statistics, the stamps.
#include "fastpath/xmit.hpp"
#include "forward_fixture.hpp"
#include "platform/bh.h"
#include "platform/jiffies.h"

namespace vok::test {
namespace {

constexpr Mac mac_lan_host = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
constexpr Mac mac_wan_host = {0x02, 0x00, 0x00, 0x00, 0x02, 0x02};

// A frame addressed to the router's own MAC, which is what sends it down the routed path. The tags
// are full 16-bit tag control values, priority bits included.
EtherSpec routed_l2(std::vector<uint16_t> tags = {})
{
    EtherSpec eth;
    eth.dst = mac_router;
    eth.src = mac_lan_host;
    eth.tags = std::move(tags);
    return eth;
}

// Plain builder for a given address pair. It serves both as the expected result of a routed frame
// and as the input of a bridged one, whose addresses do not change.
EtherSpec leaving_l2(const Mac &dst, const Mac &src, std::vector<uint16_t> tags = {})
{
    EtherSpec eth;
    eth.dst = dst;
    eth.src = src;
    eth.tags = std::move(tags);
    return eth;
}

// The expected frame is built from scratch with only the source address, source port and MAC
// addresses changed. Comparing every byte thus also shows that the TTL of 17 is left alone and
// that both checksums were adjusted.
TEST_F(ForwardTest, routed_nat_tcp_frame_leaves_translated_with_valid_checksums)
{
    Ipv4Spec ip;
    ip.ttl = 17;
    add_conn(conn_for(ip, VOK_ACT_SNAT));

    const Bytes out = expect_sent(build_frame(routed_l2(), ip), wan_drv);

    Ipv4Spec want = ip;
    want.saddr = ip4(198, 18, 200, 1);
    want.sport = 61000;
    EXPECT_EQ(out, build_frame(leaving_l2(mac_next_hop, mac_router), want));
    // Checked apart from the byte comparison, so that a mistake shared with the frame builder
    // cannot hide; 14 is the length of the untagged Ethernet header.
    EXPECT_EQ(ipv4_header_csum(out.data() + 14, out.size() - 14), Csum::valid);
    EXPECT_EQ(transport_csum(out.data() + 14, out.size() - 14), Csum::valid);
}

// Receive buffers put the IPv4 header on a 32-bit boundary, and forward
// reads such frames with aligned accesses; a frame at any other place in
// its buffer leaves the same.
TEST_F(ForwardTest, frame_leaves_the_same_wherever_it_stands_in_its_buffer)
{
    Ipv4Spec tcp;
    add_conn(conn_for(tcp, VOK_ACT_SNAT));
    Ipv4Spec udp_with_options;
    udp_with_options.proto = proto_udp;
    udp_with_options.sport = 3000;
    // Four option bytes make the IPv4 header 24 bytes long, so the ports stand four bytes further
    // on than in a plain header.
    udp_with_options.options = {0x01, 0x01, 0x01, 0x00};
    add_conn(conn_for(udp_with_options, VOK_ACT_DNAT | VOK_ACT_TAG));
    add_vlan_dev(wan, 2);
    add_bridge(mac_wan_host, wan);
    add_bridge(mac_lan_host, lan);
    const Bytes frames[] = {
        build_frame(routed_l2(), tcp),
        build_frame(routed_l2({1}), udp_with_options),
        build_frame(leaving_l2(mac_wan_host, mac_lan_host), tcp),
    };
    for (const Bytes &frame : frames) {
        const Bytes aligned = expect_sent(frame, wan_drv, lan);
        // Behind a 14-byte Ethernet header, an extra shift of 2 would align the IPv4 header at 16.
        // Shifts 0, 1, 3 and 4 put it at 14, 15, 17 and 18, none of them a multiple of four, and a
        // 4-byte tag does not change that.
        for (unsigned shift : {0u, 1u, 3u, 4u}) {
            SCOPED_TRACE(testing::Message() << "frame of " << frame.size() << " bytes, head room "
                                            << NET_SKB_PAD + shift);
            EXPECT_EQ(expect_sent(frame, wan_drv, lan, NET_SKB_PAD + shift), aligned);
        }
    }
}

// Softirq work queued when a frame arrives runs when the section of the
// frame's lookups ends: before the frame changes or reaches its driver.
// The frame then goes on as it would have without the work, whatever its
// kind, its VLAN step or its place in the buffer.
struct WorkProbe {
    struct sk_buff *skb = nullptr;
    const CaptureDriver *egress = nullptr;
    int runs = 0;
    // A copy, because the frame is rewritten and handed to the driver after the work has run.
    Bytes frame_then;
    size_t sent_then = 0;

    // Runs as softirq work and records the frame's bytes and how many frames the egress driver had
    // by then.
    static void run(void *arg)
    {
        auto *p = static_cast<WorkProbe *>(arg);
        p->runs++;
        p->frame_then.assign(p->skb->data, p->skb->data + p->skb->len);
        p->sent_then = p->egress->frames.size();
    }
};

TEST_F(ForwardTest, softirq_work_runs_at_the_end_of_the_lookups_and_the_frame_goes_on_unchanged)
{
    Ipv4Spec tcp;
    add_conn(conn_for(tcp, VOK_ACT_SNAT));
    Ipv4Spec udp;
    udp.proto = proto_udp;
    udp.sport = 3000;
    add_conn(conn_for(udp, VOK_ACT_DNAT));
    Ipv4Spec tagging;
    tagging.sport = 3001;
    add_conn(conn_for(tagging, VOK_ACT_SNAT | VOK_ACT_TAG));
    Ipv4Spec unknown;
    unknown.sport = 3002;
    add_vlan_dev(wan, 2);
    constexpr Mac mac_tagged_host = {0x02, 0x00, 0x00, 0x00, 0x02, 0x03};
    add_bridge(mac_wan_host, wan);
    add_bridge(mac_tagged_host, wan, 2, VOK_ACT_TAG);
    add_bridge(mac_lan_host, lan);
    const struct {
        const char *name;
        Bytes frame;
        // False for a frame that forward hands back to its caller instead of sending.
        bool sent;
    } cases[] = {
        {"routed tcp", build_frame(routed_l2(), tcp), true},
        {"routed udp", build_frame(routed_l2(), udp), true},
        {"routed, tagged on the way out", build_frame(routed_l2(), tagging), true},
        {"routed, arrived tagged", build_frame(routed_l2({1}), tcp), true},
        {"routed, no connection", build_frame(routed_l2(), unknown), false},
        {"bridged", build_frame(leaving_l2(mac_wan_host, mac_lan_host), tcp), true},
        {"bridged, tagged on the way out",
         build_frame(leaving_l2(mac_tagged_host, mac_lan_host), tcp), true},
    };
    for (const auto &c : cases)
        for (unsigned shift : {unsigned{NET_IP_ALIGN}, 0u, 1u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", head room " << NET_SKB_PAD + shift);
            Bytes left;
            // The same frame is first sent with no work queued, which gives the bytes to expect
            // when the work does run.
            if (c.sent)
                left = expect_sent(c.frame, wan_drv, lan, NET_SKB_PAD + shift);
            // Read after the reference run, so the probe must see exactly this number: one more
            // would mean the frame was already with the driver.
            const size_t sent = wan_drv.frames.size();

            WorkProbe probe;
            probe.skb = rx_buffer(c.frame, NET_SKB_PAD + shift);
            probe.egress = &wan_drv;
            // Only queued here; it has to wait until forward closes its bottom-half section, which
            // is the moment under test.
            softirq_raise(WorkProbe::run, &probe);
            const ForwardRun r = run(probe.skb, lan);
            EXPECT_EQ(probe.runs, 1);
            // Equal to the arrival bytes, so no address, port, tag or checksum may be written
            // before the section ends.
            EXPECT_EQ(probe.frame_then, c.frame);
            EXPECT_EQ(probe.sent_then, sent);
            EXPECT_EQ(bh_depth(), 0);
            if (c.sent) {
                ASSERT_EQ(r.rc, 0);
                ASSERT_EQ(wan_drv.frames.size(), sent + 1);
                EXPECT_EQ(wan_drv.frames.back(), left);
            } else {
                ASSERT_EQ(r.rc, ZUTE_ERROR);
                EXPECT_EQ(Bytes(r.skb->data, r.skb->data + r.skb->len), c.frame);
                // A refused frame still belongs to the caller, so the test frees it; an accepted
                // one has passed to the driver.
                kfree_skb(r.skb);
            }
        }
}

// A UDP checksum of zero means that the sender computed none. Translation must leave it zero,
// since an incremental update would turn it into a wrong checksum that receivers reject.
TEST_F(ForwardTest, routed_udp_frames_translate_the_destination_and_keep_a_missing_checksum)
{
    for (bool with_checksum : {true, false}) {
        SCOPED_TRACE(with_checksum ? "with checksum" : "without checksum");
        Ipv4Spec ip;
        ip.proto = proto_udp;
        ip.udp_checksum = with_checksum;
        // The second round uses another source port so that its connection is not a duplicate of
        // the first.
        ip.sport = with_checksum ? 3000 : 3001;
        add_conn(conn_for(ip, VOK_ACT_DNAT));

        const Bytes out = expect_sent(build_frame(routed_l2(), ip), wan_drv);

        Ipv4Spec want = ip;
        want.daddr = ip4(198, 18, 200, 1);
        want.dport = 61000;
        EXPECT_EQ(out, build_frame(leaving_l2(mac_next_hop, mac_router), want));
    }
}

TEST_F(ForwardTest, accepted_tcp_segment_may_carry_any_flag_but_fin_syn_rst)
{
    Ipv4Spec ip;
    ip.tcp_flags = tcp_ack | tcp_psh | 0x20 /* URG */ | 0x40 /* ECE */ | 0x80 /* CWR */;
    ip.frag = 0x4000; // DF alone is no fragment
    // With no action bits the entry translates nothing, so only the MAC addresses may differ on
    // the way out.
    add_conn(conn_for(ip, 0));
    const Bytes out = expect_sent(build_frame(routed_l2(), ip), wan_drv);
    EXPECT_EQ(out, build_frame(leaving_l2(mac_next_hop, mac_router), ip));
}

// The bridge entry has to exist before the connection, which refers to it through brcp. Sending
// one frame must then put the current jiffies on both, or an active next hop would look idle.
TEST_F(ForwardTest, routed_frame_stamps_its_entry_and_its_next_hop)
{
    add_bridge(mac_next_hop, wan);
    vok_brc_t *hop = client->fn.brc_lkup(client, mac_next_hop.data());
    ASSERT_NE(hop, nullptr);
    Ipv4Spec ip;
    vok_ipc_t rec = conn_for(ip, VOK_ACT_SNAT);
    rec.brcp = hop;
    add_conn(rec);

    jiffies = 777;
    expect_sent(build_frame(routed_l2(), ip), wan_drv);
    // Looked up again because the stamp goes to the entry in the table, not to the local record it
    // was added from.
    vok_ipc_t *entry = client->fn.ipc_lkup(client, rec.sip, rec.dip, rec.proto, rec.sp, rec.dp);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->live, 777u);
    EXPECT_EQ(hop->live, 777u);
}

// A tunnel module that sends the frame it is given, as it is, on `dev`.
struct SendAsIs {
    // The hooks are plain functions without an object, so the device to send on has to be
    // reachable as a static.
    static inline struct net_device *dev = nullptr;
    static int validate(void *, struct sk_buff **, vok_pppox_xmit_info *) { return 1; }
    // Leaves the frame untouched and names the egress device through `out`, so whatever differs in
    // the sent frame was done by the module.
    static int encapsulate(void *, struct sk_buff **, struct net_device **out, vok_pppox_xmit_info *)
    {
        *out = dev;
        return 1;
    }
};

TEST_F(ForwardTest, tunnel_bound_frame_leaves_through_the_dispatch_without_stamp_or_egress_step)
{
    // Static because the module keeps using the registered ops until they are unregistered at the
    // end of the test.
    static vok_pppox_ops ops = {nullptr, SendAsIs::validate, SendAsIs::encapsulate, nullptr};
    SendAsIs::dev = wan;
    ASSERT_EQ(client->fn.pppox_ops_register(client, &ops), 0);
    add_bridge(mac_next_hop, wan);
    vok_brc_t *hop = client->fn.brc_lkup(client, mac_next_hop.data());
    ASSERT_NE(hop, nullptr);
    Ipv4Spec ip;
    vok_ipc_t rec = conn_for(ip, VOK_ACT_SNAT | VOK_ACT_TAG);
    static int session;
    rec.pppox_valid = 1;
    rec.pppox_type = VOK_PPPOX_PPPOE;
    rec.pppox_info = &session;
    rec.brcp = hop;
    // The tag action and VLAN id are set as a trap: had the ordinary egress step run, the frame
    // would leave with a tag and new MAC addresses.
    rec.vid = 2;
    add_conn(rec);

    jiffies = 321;
    const EtherSpec eth = routed_l2();
    ForwardRun r = run(rx_buffer(build_frame(eth, ip)));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.moved, "enter+1 px_pppoe_xmited+1") << "no start_xmit: forward did not send it";
    ASSERT_EQ(wan_drv.frames.size(), 1u);
    Ipv4Spec want = ip;
    want.saddr = ip4(198, 18, 200, 1);
    want.sport = 61000;
    // Translated by the tunnel path; neither the entry's addresses nor its tag.
    EXPECT_EQ(wan_drv.frames[0], build_frame(eth, want));
    vok_ipc_t *entry = client->fn.ipc_lkup(client, rec.sip, rec.dip, rec.proto, rec.sp, rec.dp);
    ASSERT_NE(entry, nullptr);
    // Still zero although jiffies is 321, so the tunnel path refreshes neither the connection nor
    // its next hop.
    EXPECT_EQ(entry->live, 0u);
    EXPECT_EQ(hop->live, 0u);
    // Unregistered before the test ends so that no later test sends through these hooks.
    client->fn.pppox_ops_unregister(client);
}

// Seeing a frame proves that its sender is alive but says nothing about the destination, so only
// the source entry moves to 900 and the destination stays at 0.
TEST_F(ForwardTest, bridged_frame_keeps_its_addresses_and_stamps_only_the_source_entry)
{
    add_bridge(mac_wan_host, wan);
    add_bridge(mac_lan_host, lan);
    jiffies = 900;
    const Bytes in = build_frame(leaving_l2(mac_wan_host, mac_lan_host), Ipv4Spec{});
    EXPECT_EQ(expect_sent(in, wan_drv), in);
    EXPECT_EQ(client->fn.brc_lkup(client, mac_lan_host.data())->live, 900u);
    EXPECT_EQ(client->fn.brc_lkup(client, mac_wan_host.data())->live, 0u);
}

// A bridged frame is decided by its two MAC addresses alone. Each case here carries something the
// IP tests could object to, and must still leave byte for byte as it came.
TEST_F(ForwardTest, bridged_frames_skip_every_ip_and_transport_test)
{
    add_bridge(mac_wan_host, wan);
    add_bridge(mac_lan_host, lan);
    const EtherSpec eth = leaving_l2(mac_wan_host, mac_lan_host);
    // Ends right after the Ethernet header, so any step that counts on an IP header being there
    // would read past the data.
    Bytes bare_header = build_ether(eth, {});
    struct {
        const char *name;
        Bytes frame;
    } cases[] = {
        {"tcp syn", build_frame(eth,
                                [] {
                                    Ipv4Spec ip;
                                    ip.tcp_flags = tcp_syn;
                                    return ip;
                                }())},
        {"fragment", build_frame(eth,
                                 [] {
                                     Ipv4Spec ip;
                                     ip.frag = 0x2000;
                                     return ip;
                                 }())},
        {"icmp", build_frame(eth,
                             [] {
                                 Ipv4Spec ip;
                                 ip.proto = proto_icmp;
                                 return ip;
                             }())},
        {"ipv4 header length 3", build_frame(eth,
                                             [] {
                                                 Ipv4Spec ip;
                                                 ip.ihl = 3;
                                                 return ip;
                                             }())},
        {"nothing behind the ethernet header", bare_header},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expect_sent(c.frame, wan_drv), c.frame);
    }
}

// The priority is the top three bits of the TOS byte: 0xb8 >> 5 is 5 and 0xe0 >> 5 is 7. A tagged
// frame gets 0, even when its own tag carries priority 5, and so does a version that is neither 4
// nor 6.
TEST_F(ForwardTest, priority_comes_from_the_ip_header_of_untagged_frames_only)
{
    add_bridge(mac_wan_host, wan);
    add_bridge(mac_lan_host, lan);
    struct {
        const char *name;
        std::vector<uint16_t> tags;
        uint8_t version;
        uint8_t tos;
        uint32_t prio;
    } cases[] = {
        {"untagged precedence 5", {}, 4, 0xb8, 5},
        {"untagged precedence 7", {}, 4, 0xe0, 7},
        {"tagged with priority bits 5", {0xa000 | 9}, 4, 0xb8, 0},
        // Traffic class 0xb8 of IPv6: the first byte is 0x6b.
        {"untagged ipv6 traffic class", {}, 6, 0x80, 5},
        {"untagged other version", {}, 5, 0xe0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ipv4Spec ip;
        ip.version = c.version;
        ip.tos = c.tos;
        // In IPv6 the low half of the first byte holds the upper half of the traffic class. With
        // 0xb there and 0x80 in the next byte the class is 0xb8, which gives priority 5.
        if (c.version == 6)
            ip.ihl = 0xb;
        expect_sent(build_frame(leaving_l2(mac_wan_host, mac_lan_host, c.tags), ip), wan_drv);
        ASSERT_FALSE(wan_drv.priorities.empty());
        EXPECT_EQ(wan_drv.priorities.back(), c.prio);
    }
}

// The VLAN step, routed and bridged alike.
struct VlanCase {
    const char *name;
    std::vector<uint16_t> arrival_tags;
    uint32_t action;
    // The id stored in the entry; it is used only when the action asks for a tag.
    uint16_t vid;
    std::vector<uint16_t> leaving_tags;
    // Set when a known VLAN device should count the arriving frame, which happens when its tag is
    // replaced or removed, not when the tag passes through.
    bool arrival_vlan_counts;
    // Set when the new tag names a VLAN device on the egress side, which then counts the frame as
    // sent.
    bool egress_vlan_counts;
};

// The routed and bridged tests give the frame TOS 0xb8, so an untagged frame takes priority 5: (5
// << 13) | 2 is 0xa002. A frame that arrived with tag 1 has no such priority and becomes 0x0002.
// In the spill case 0xa000 | 0x1002 is 0xb002, and no VLAN device has that id, so nothing is
// counted.
const VlanCase vlan_cases[] = {
    {"untagged_tag", {}, VOK_ACT_TAG, 2, {0xa002}, false, true},
    {"tagged_retag", {1}, VOK_ACT_TAG, 2, {0x0002}, true, true},
    {"tag_and_strip_is_tag", {}, VOK_ACT_TAG | VOK_ACT_STRIP, 2, {0xa002}, false, true},
    {"tagged_strip", {1}, VOK_ACT_STRIP, 2, {}, true, false},
    {"untagged_strip", {}, VOK_ACT_STRIP, 2, {}, false, false},
    {"tagged_no_action_keeps_the_tag", {0xe001}, 0, 2, {0xe001}, false, false},
    {"untagged_no_action", {}, 0, 2, {}, false, false},
    // The tag control is (priority << 13) | vid cut to 16 bits: bits of a
    // VLAN id beyond the 12th reach the CFI and priority bits.
    {"vid_beyond_12_bits_spills_into_cfi", {}, VOK_ACT_TAG, 0x1002, {0xb002}, false, false},
};

// Lets a failure message show the case by name; without it the test library would print the bytes
// of the struct.
void PrintTo(const VlanCase &c, std::ostream *os) { *os << c.name; }

// Runs each table row through both paths. VLAN 1 on the arrival side and VLAN 2 on the egress side
// are the two devices whose statistics are compared.
class VlanStep : public ForwardTest, public ::testing::WithParamInterface<VlanCase> {
protected:
    void SetUp() override
    {
        ForwardTest::SetUp();
        arrival_vdev = add_vlan_dev(lan, 1);
        egress_vdev = add_vlan_dev(wan, 2);
        add_vlan_dev(wan, 1); // a VLAN device that no case may count in
    }

    static struct vlan_dev_stats stats_of(struct net_device *vdev)
    {
        return vlan_dev_info(vdev)->stats;
    }

    // The arrival device counts the length as received, tag included, and the egress device the
    // length as sent. The sums that must be zero show that neither device counts in the other
    // direction.
    void expect_vlan_counts(size_t in_len, size_t out_len)
    {
        const VlanCase &c = GetParam();
        const vlan_dev_stats rx = stats_of(arrival_vdev);
        const vlan_dev_stats tx = stats_of(egress_vdev);
        EXPECT_EQ(rx.rx_packets, c.arrival_vlan_counts ? 1u : 0u);
        EXPECT_EQ(rx.rx_bytes, c.arrival_vlan_counts ? in_len : 0u);
        EXPECT_EQ(rx.tx_packets + rx.tx_bytes, 0u);
        EXPECT_EQ(tx.tx_packets, c.egress_vlan_counts ? 1u : 0u);
        EXPECT_EQ(tx.tx_bytes, c.egress_vlan_counts ? out_len : 0u);
        EXPECT_EQ(tx.rx_packets + tx.rx_bytes, 0u);
    }

    struct net_device *arrival_vdev = nullptr;
    struct net_device *egress_vdev = nullptr;
};

TEST_P(VlanStep, routed_frame_leaves_with_the_tag_its_entry_asks_for)
{
    const VlanCase &c = GetParam();
    Ipv4Spec ip;
    ip.tos = 0xb8; // priority 5 when untagged
    // For a routed frame the action and VLAN id come from the connection entry.
    vok_ipc_t rec = conn_for(ip, c.action);
    rec.vid = c.vid;
    add_conn(rec);

    const Bytes in = build_frame(routed_l2(c.arrival_tags), ip);
    const Bytes out = expect_sent(in, wan_drv);
    EXPECT_EQ(out, build_frame(leaving_l2(mac_next_hop, mac_router, c.leaving_tags), ip));
    expect_vlan_counts(in.size(), out.size());
}

TEST_P(VlanStep, bridged_frame_leaves_with_the_tag_its_destination_entry_asks_for)
{
    const VlanCase &c = GetParam();
    // For a bridged frame they come from the destination's entry; the source entry below has no
    // action and only makes the sender known.
    add_bridge(mac_wan_host, wan, c.vid, c.action);
    add_bridge(mac_lan_host, lan);
    Ipv4Spec ip;
    ip.tos = 0xb8;

    const Bytes in = build_frame(leaving_l2(mac_wan_host, mac_lan_host, c.arrival_tags), ip);
    const Bytes out = expect_sent(in, wan_drv);
    EXPECT_EQ(out, build_frame(leaving_l2(mac_wan_host, mac_lan_host, c.leaving_tags), ip));
    expect_vlan_counts(in.size(), out.size());
}

// The row names become part of the test names, which is why they consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Forward, VlanStep, ::testing::ValuesIn(vlan_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Inserting a tag moves the two MAC addresses four bytes towards the start of the buffer. Exactly
// four free bytes is the smallest room that works, so a check that asked for more would refuse
// this frame.
TEST_F(ForwardTest, tag_is_inserted_with_exactly_four_bytes_of_head_room)
{
    Ipv4Spec ip;
    vok_ipc_t rec = conn_for(ip, VOK_ACT_TAG);
    rec.vid = 3;
    add_conn(rec);
    struct sk_buff *skb = rx_buffer(build_frame(routed_l2(), ip), 4);
    ForwardRun r = run(skb);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(wan_drv.frames.size(), 1u);
    EXPECT_EQ(wan_drv.frames[0], build_frame(leaving_l2(mac_next_hop, mac_router, {3}), ip));
}

TEST_F(ForwardTest, frame_counts_in_start_xmit_whatever_the_driver_does_with_it)
{
    Ipv4Spec ip;
    add_conn(conn_for(ip, VOK_ACT_SNAT));
    // The drop counter is global and may have been raised by earlier tests, so only its growth is
    // compared.
    const uint32_t drops_before = vok_dev_xmit_drops();
    // The frame is handed over once in each mode and counts as sent each time. Only the busy round
    // adds a drop, because the frame is then given up rather than tried again.
    for (DriverMode mode : {DriverMode::free_it, DriverMode::keep_it, DriverMode::busy}) {
        wan_drv.mode = mode;
        expect_sent(build_frame(routed_l2(), ip), wan_drv);
    }
    EXPECT_EQ(vok_dev_xmit_drops(), drops_before + 1);
    // Of the three frames, the first is freed by the driver and the busy one must be freed as
    // well, or two buffers would be left.
    EXPECT_EQ(skb_live_count(), 1u); // the one the driver keeps
}

} // namespace
} // namespace vok::test
