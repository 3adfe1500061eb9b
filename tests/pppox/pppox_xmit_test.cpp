// Transmit into a tunnel: the three transmit functions, through the
// dispatch and through forward.
#include <gtest/gtest.h>

#include <functional>

#include "platform/byteorder.hpp"
#include "platform/osl.h"
#include "pppox/l2tp_ops.hpp"
#include "pppox/pppox_xmit.hpp"
#include "pppox/tunnel_ops.hpp"
#include "status/counters.hpp"
#include "support/tunnel_rig.hpp"

namespace vok::test {
namespace {

// A tunnel module's operations: validation answers as told and records
// what it was lent; encapsulation sends the frame as it is on `dev`.
struct ModuleOps {
    // Any answer but 0 lets the frame go on to encapsulation; 0 refuses it and sends it down the
    // slow path.
    static inline int validate_answer = 1;
    // With 0 the transmit function discards the frame, yet still reports it to its caller as dealt
    // with.
    static inline int encapsulate_answer = 1;
    static inline struct net_device *dev = nullptr;
    // Held by value, so a test can read the fields after the transmit function has returned.
    static inline vok_pppox_xmit_info seen{};
    static inline void *seen_info = nullptr;

    static int validate(void *info, struct sk_buff **, vok_pppox_xmit_info *xi)
    {
        seen = *xi;
        seen_info = info;
        return validate_answer;
    }
    // Leaves the buffer alone and names only the output device. A null `dev` together with an
    // answer of 1 is the case of an encapsulation that succeeds without a route out.
    static int encapsulate(void *, struct sk_buff **, struct net_device **out, vok_pppox_xmit_info *)
    {
        *out = dev;
        return encapsulate_answer;
    }
    // The members are static and outlive each test, so whatever one test sets would leak into the
    // next without this call from SetUp.
    static void reset(struct net_device *out)
    {
        validate_answer = encapsulate_answer = 1;
        dev = out;
        seen = {};
        seen_info = nullptr;
    }
};

// The first member is the receive classifier, which transmit tests have no use for; validation and
// encapsulation follow it.
vok_pppox_ops module_ops = {nullptr, ModuleOps::validate, ModuleOps::encapsulate, nullptr};

// The using-declarations make these rig members public, because the set-up steps are free
// functions and lambdas that get the fixture by reference and are not members of it.
class PppoxXmit : public TunnelRig {
public:
    // For the set-up steps of the table below.
    using TunnelRig::bind_session;
    using TunnelRig::client;
    using TunnelRig::upstream;
    using TunnelRig::wan;

    void SetUp() override
    {
        // The base comes first, so that the device handed to reset is the one the rig has set up
        // for this test.
        TunnelRig::SetUp();
        ModuleOps::reset(wan);
    }

    // The upstream entry bound to a tunnel module's session object.
    void bind_module_session(uint32_t type)
    {
        // The entry has to be in the table before the association, which looks it up by tuple and
        // fails when nothing matches.
        add_entry(upstream_record());
        const vok_ipc_t r = upstream_record();
        // Addresses and ports as they are before translation; a tuple with the translated source
        // would not find the entry.
        const vok_conn_tuple_t tuple{r.sip, r.dip, r.sp, r.dp, r.proto};
        // A failed ASSERT leaves only this helper, so the calling test would still run on.
        ASSERT_EQ(client->fn.pppox_assoc(client, type, &module_session, &tuple), 0);
    }

    // Only the address matters: it is what the entry keeps and what the module's operations get
    // back as `info`.
    int module_session = 0;
};

TEST_F(PppoxXmit, lan_frame_of_a_bound_l2tp_connection_leaves_encapsulated_through_forward)
{
    bind_session();
    Ipv4Spec ip = lan_packet();
    // 0xb8 is 1011 1000 in binary; its top three bits, 101, are the precedence 5 expected as the
    // priority below.
    ip.tos = 0xb8;
    struct sk_buff *skb = rx(lan_frame(ip));
    // Taken just before forward, so that the comparison covers this one call. The expected string
    // names every counter that may move.
    const CounterSnapshot counters;
    ASSERT_EQ(client->fn.forward(client, skb, lan), 0);
    EXPECT_EQ(counters.moved(), "enter+1 px_l2tp_xmited+1");
    ASSERT_EQ(wan_wire.frames.size(), 1u);
    EXPECT_EQ(wan_wire.priorities[0], 5u);
    EXPECT_EQ(upstream()->towan, 1);

    const Bytes &f = wan_wire.frames[0];
    const TunnelFrame d = decode_tunnel_frame(f, 6, 4);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.ip_csum, Csum::valid);
    EXPECT_EQ(d.udp_csum, Csum::valid);
    EXPECT_EQ(d.inner_ip_csum, Csum::valid);
    EXPECT_EQ(d.inner_l4_csum, Csum::valid);
    // Offset 12 of the inner IPv4 header is the source address, and offset 20 is the source port,
    // the first field after a header without options.
    EXPECT_EQ(load_be32(&f[d.inner + 12]), addr_ppp) << "source translated inside the tunnel";
    EXPECT_EQ(load_be16(&f[d.inner + 20]), port_ppp);
    // The second octet of the outer IPv4 header. It stays 0 although the inner packet carries
    // 0xb8, which here shows only in the frame's priority.
    EXPECT_EQ(f[d.ip + 1], 0) << "outer TOS is the session's";
}

// One refused frame: how the entry is bound, which function is called, what it is given and what
// it must log.
struct SlowCase {
    const char *name;
    std::function<void(PppoxXmit &)> setup; // binds the entry and registers ops
    // The function is called directly and not through the dispatch, so the type stored in the
    // entry does not choose it.
    int (*xmit)(vok_t *, struct sk_buff **, vok_ipc_t *);
    std::function<Bytes(PppoxXmit &)> frame;
    // The whole log in order, not a selection; an empty list means the refusal must be silent.
    std::vector<std::string> log;
    // Last and with a default, so that only the case about head room has to give a value.
    unsigned headroom = NET_SKB_PAD + NET_IP_ALIGN;
};

class SlowPathTable : public PppoxXmit, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowPathTable, refused_frame_takes_the_slow_path_unchanged_with_its_messages)
{
    const SlowCase &c = GetParam();
    c.setup(*this);
    // Cleared after the set-up, so that messages from binding and registering do not count as the
    // transmit function's.
    klog_clear();
    struct sk_buff *skb = rx(c.frame(*this), c.headroom);
    const FrameSnapshot before(skb);
    // The function gets the address of the pointer and could put another buffer there. On a
    // refusal the caller must find its own buffer again, with its contents as before.
    struct sk_buff *held = skb;
    EXPECT_EQ(c.xmit(client, &held, upstream()), ZUTE_ERROR);
    EXPECT_EQ(held, skb);
    EXPECT_EQ(before.differences(skb), "");
    EXPECT_EQ(klog(), c.log);
    EXPECT_EQ(wan_wire.frames.size(), 0u);
    EXPECT_EQ(upstream()->towan, 0);
    // A refused frame still belongs to the caller, so the test frees it. After a return of 0 it
    // must not, as the frame has been consumed.
    kfree_skb(skb);
}

void bind_l2tp(PppoxXmit &t) { t.bind_session(); }
// Binding the session also leaves the L2TP operations registered, so they have to be removed
// afterwards, not before.
void bind_l2tp_without_ops(PppoxXmit &t)
{
    t.bind_session();
    t.client->fn.pppox_ops_unregister(t.client);
}
// Serves the PPTP cases too: they call vok_pptp_xmit themselves, so the PPPoE type of the entry
// does not get in the way.
void bind_pppoe(PppoxXmit &t)
{
    t.bind_module_session(VOK_PPPOX_PPPOE);
    t.client->fn.pppox_ops_register(t.client, &module_ops);
}
// Replaces whatever the binding step registered, so it has to be called after that step.
void register_ops(PppoxXmit &t, vok_pppox_ops *ops)
{
    t.client->fn.pppox_ops_register(t.client, ops);
}

// `change` is a plain function pointer, so only lambdas without captures fit. The payload is an
// IPv4 packet whatever `type` says, which lets a case disagree with its own Ethernet header.
Bytes frame_with(void (*change)(Ipv4Spec &), std::vector<uint16_t> tags = {}, uint16_t type = 0x0800)
{
    Ipv4Spec ip = lan_packet();
    change(ip);
    EtherSpec eth;
    eth.dst = mac_router_lan;
    eth.src = mac_host;
    eth.tags = std::move(tags);
    eth.type = type;
    return build_frame(eth, ip);
}

Bytes plain(PppoxXmit &)
{
    return frame_with([](Ipv4Spec &) {});
}

// Each case fails for one reason, and the messages tell at which stage: missing operations,
// validation, frame type or address translation.
const SlowCase slow_cases[] = {
    {"l2tp_without_registered_ops",
     bind_l2tp_without_ops,
     vok_l2tp_xmit,
     plain,
     {"_vok_l2tp_xmit_validate: *** BAD vok_pppox_ops. px_ops=NULL",
      "vok_l2tp_xmit: pass this pkt to slow path"}},
    {"pppoe_ops_without_validate",
     [](PppoxXmit &t) {
         // Static, because the record is registered by address and is used after this lambda has
         // returned.
         static vok_pppox_ops no_validate = {nullptr, nullptr, ModuleOps::encapsulate, nullptr};
         bind_pppoe(t);
         register_ops(t, &no_validate);
     },
     vok_pppoe_xmit,
     plain,
     {"_vok_pppoe_xmit_validate: *** BAD vok_pppox_ops. pppox_xmit_validate=NULL",
      "vok_pppoe_xmit: _vok_pppoe_xmit_validate faild, go to slow path"}},
    {"pptp_validation_refuses",
     [](PppoxXmit &t) {
         bind_pppoe(t);
         // Set for this test only; reset brings back 1 before the next one.
         ModuleOps::validate_answer = 0;
     },
     vok_pptp_xmit,
     plain,
     {"vok_pptp_xmit: go to slow path"}},
    {"pppoe_entry_while_l2tp_ops_registered",
     [](PppoxXmit &t) {
         bind_pppoe(t);
         register_ops(t, &vok_l2tp_ops);
     },
     vok_pppoe_xmit,
     plain,
     {"vok_pppoe_xmit: _vok_pppoe_xmit_validate faild, go to slow path"}},
    {"l2tp_entry_while_another_modules_ops_registered",
     [](PppoxXmit &t) {
         bind_l2tp(t);
         // This module would accept the frame with its answer of 1, so the refusal shows that an
         // L2TP entry is not handed to another module's operations.
         register_ops(t, &module_ops);
     },
     vok_l2tp_xmit,
     plain,
     {"vok_l2tp_xmit: pass this pkt to slow path"}},
    {"l2tp_validation_refuses_oversized_packet",
     [](PppoxXmit &t) {
         bind_l2tp(t);
         // Both lengths in the expected message, 64 and 88, are above 60, so the packet cannot
         // pass.
         t.wan->mtu = 60;
     },
     vok_l2tp_xmit,
     plain,
     {"_xmit_validate: *** l2tp pkt len bigger then tunnel network MTU (64:88:60)",
      "vok_l2tp_xmit: pass this pkt to slow path"}},
    {"icmp_on_a_bound_connection",
     bind_pppoe,
     vok_pppoe_xmit,
     [](PppoxXmit &) { return frame_with([](Ipv4Spec &ip) { ip.proto = proto_icmp; }); },
     {"vok_pppoe_xmit: *** nat action fails"}},
    {"tagged_ipv6",
     bind_pppoe,
     vok_pppoe_xmit,
     [](PppoxXmit &) { return frame_with([](Ipv4Spec &) {}, {0x0003}, 0x86dd); },
     {}},
    {"arp",
     bind_pppoe,
     vok_pptp_xmit,
     [](PppoxXmit &) { return frame_with([](Ipv4Spec &) {}, {}, 0x0806); },
     {"vok_pptp_xmit: *** (ZUTE_ERROR). Invalid Ethernet or Vlan type"}},
    {"ipv6_behind_an_ipv4_type",
     bind_pppoe,
     vok_pppoe_xmit,
     [](PppoxXmit &) { return frame_with([](Ipv4Spec &ip) { ip.version = 6; }); },
     {"vok_pppoe_xmit: *** nat action fails"}},
    {"tcp_header_cut_short",
     bind_pppoe,
     vok_pppoe_xmit,
     [](PppoxXmit &t) {
         Bytes f = plain(t);
         // Ethernet and IPv4 headers are whole, but only 12 of the at least 20 octets of a TCP
         // header remain, so the ports are there and the checksum field is not.
         f.resize(14 + 20 + 12);
         return f;
     },
     {"vok_pppoe_xmit: *** nat action fails"}},
    {"l2tp_session_with_sequence_numbers",
     [](PppoxXmit &t) {
         L2tpSpec s;
         // 0x0800 is the S bit, which announces sequence numbers, and the low 2 is the protocol
         // version.
         s.flags = 0x0802;
         t.bind_session(s);
     },
     vok_l2tp_xmit,
     plain,
     {"vok_l2tp_xmit: pass this pkt to slow path"}},
    // 4 + 6 + 28 + 14 - 14 octets are needed in front of the frame.
    {"l2tp_frame_without_head_room_for_the_tunnel",
     bind_l2tp,
     vok_l2tp_xmit,
     plain,
     {"vok_l2tp_xmit: pass this pkt to slow path"},
     37},
    {"entry_without_tunnel_information",
     [](PppoxXmit &t) {
         bind_l2tp(t);
         // Cleared after binding, so that the missing pointer is the only thing wrong with the
         // entry.
         t.upstream()->pppox_info = nullptr;
     },
     vok_l2tp_xmit,
     plain,
     {"vok_l2tp_xmit: *** Exit (ZUTE_ERROR). invalid arg *** "}},
};

INSTANTIATE_TEST_SUITE_P(Frames, SlowPathTable, ::testing::ValuesIn(slow_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(PppoxXmit, transmit_information_names_the_header_length_and_priority)
{
    bind_module_session(VOK_PPPOX_PPPOE);
    client->fn.pppox_ops_register(client, &module_ops);
    struct Case {
        std::vector<uint16_t> tags;
        uint32_t l2_hdr_len;
        uint16_t prio;
    };
    // Without a tag, TOS 0xb8 gives priority 5 and the header is 14 octets. The tag 0xe003 holds
    // priority 7 and VLAN id 3 and makes the header 18 octets, but the priority expected is 0,
    // taken from neither tag nor TOS.
    for (const Case &c : {Case{{}, 14, 5}, Case{{0xe003}, 18, 0}}) {
        Ipv4Spec ip = lan_packet();
        ip.tos = 0xb8;
        EtherSpec eth;
        eth.tags = c.tags;
        // A new buffer each time round, since a successful transmit consumes the last one.
        struct sk_buff *skb = rx(build_frame(eth, ip));
        ASSERT_EQ(vok_pppoe_xmit(client, &skb, upstream()), 0);
        EXPECT_EQ(ModuleOps::seen.ether_type, 0x0800u);
        EXPECT_EQ(ModuleOps::seen.l2_hdr_len, c.l2_hdr_len);
        EXPECT_EQ(ModuleOps::seen.prio, c.prio);
        EXPECT_EQ(ModuleOps::seen_info, &module_session);
        EXPECT_EQ(wan_wire.priorities.back(), c.prio);
    }
    // One for each of the two frames sent.
    EXPECT_EQ(upstream()->towan, 2);
}

TEST_F(PppoxXmit, failed_encapsulation_consumes_the_frame_without_counting_it_towards_the_wan)
{
    bind_module_session(VOK_PPPOX_PPTP);
    client->fn.pppox_ops_register(client, &module_ops);
    ModuleOps::encapsulate_answer = 0;
    struct sk_buff *skb = rx(lan_frame());
    // Read after the frame is made, so the difference is exactly the one buffer given up during
    // transmit.
    const size_t freed_before = osl_pktfree_count();
    const CounterSnapshot counters;
    // The answer is 0 even though nothing was sent: it tells the caller that the frame is gone,
    // not that it arrived.
    EXPECT_EQ(vok_pppox_xmit(client, &skb, upstream()), 0);
    EXPECT_EQ(counters.moved(), "px_pptp_xmited+1") << "a discarded frame counts as sent";
    EXPECT_EQ(osl_pktfree_count(), freed_before + 1);
    EXPECT_EQ(klog().back(), "vok_pptp_xmit: *** discarding the packet");
    EXPECT_EQ(upstream()->towan, 0);
    EXPECT_EQ(wan_wire.frames.size(), 0u);
}

TEST_F(PppoxXmit, encapsulation_that_names_no_device_discards_the_frame)
{
    bind_module_session(VOK_PPPOX_PPPOE);
    client->fn.pppox_ops_register(client, &module_ops);
    // Encapsulation still answers 1 here, so the missing device alone must cause the discard.
    ModuleOps::dev = nullptr;
    struct sk_buff *skb = rx(lan_frame());
    EXPECT_EQ(vok_pppoe_xmit(client, &skb, upstream()), 0);
    EXPECT_EQ(klog().back(), "vok_pppoe_xmit: *** discarding the packet");
    EXPECT_EQ(upstream()->towan, 0);
}

TEST_F(PppoxXmit, l2tp_frame_whose_route_goes_after_validation_is_discarded)
{
    bind_session();
    // Set after binding, so that the lookups counted are those of the transmit: the first, in
    // validation, succeeds and the second, in encapsulation, fails.
    route_fail_nth_lookup(2);
    struct sk_buff *skb = rx(lan_frame());
    EXPECT_EQ(vok_l2tp_xmit(client, &skb, upstream()), 0);
    const auto log = klog();
    // Guards the index below, which would wrap round on a log of fewer than two lines.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "_xmit_encapsulate: *** ip_route_output_key failed ");
    EXPECT_EQ(log.back(), "vok_l2tp_xmit: *** discarding the packet");
    EXPECT_EQ(wan_wire.frames.size(), 0u);
}

TEST_F(PppoxXmit, dispatch_counts_each_type_and_refuses_unknown_types)
{
    bind_module_session(VOK_PPPOX_PPPOE);
    client->fn.pppox_ops_register(client, &module_ops);
    struct Case {
        uint32_t type;
        int validate_answer;
        int rc;
        const char *moved;
    };
    // Each type has its own pair of counters for sent and refused frames, while an unknown type
    // moves a single one.
    const Case cases[] = {
        {VOK_PPPOX_PPPOE, 1, 0, "px_pppoe_xmited+1"},
        {VOK_PPPOX_PPPOE, 0, -1, "px_pppoe_fail+1"},
        {VOK_PPPOX_PPTP, 1, 0, "px_pptp_xmited+1"},
        {VOK_PPPOX_PPTP, 0, -1, "px_pptp_fail+1"},
        {VOK_PPPOX_L2TP, 1, -1, "px_l2tp_fail+1"}, // another module's ops: slow path
        {3, 1, -1, "px_unknown_proto+1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.moved);
        // Rewrites the type in the one bound entry, so all cases share a session and a
        // registration.
        upstream()->pppox_type = c.type;
        ModuleOps::validate_answer = c.validate_answer;
        struct sk_buff *skb = rx(lan_frame());
        const CounterSnapshot counters;
        EXPECT_EQ(vok_pppox_xmit(client, &skb, upstream()), c.rc);
        EXPECT_EQ(counters.moved(), c.moved);
        // Only refused frames are still the test's to free.
        if (c.rc != 0)
            kfree_skb(skb);
    }
}

} // namespace
} // namespace vok::test
