// From a tracked connection to its two connection cache entries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>

#include "live/flow_plan.hpp"

namespace vok::live {
namespace {

// The status every test flow starts from: both NAT steps done, assured and confirmed. The Settled
// cases clear or add single bits from here.
constexpr uint32_t kSettled = IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE | IPS_ASSURED | IPS_CONFIRMED;

// Addresses and ports are both kept in network byte order, so expect_key can compare them with an
// entry's fields without converting.
CtTuple tuple(const char *src, uint16_t sport, const char *dst, uint16_t dport)
{
    CtTuple t;
    inet_pton(AF_INET, src, &t.src);
    inet_pton(AF_INET, dst, &t.dst);
    t.sport = htons(sport);
    t.dport = htons(dport);
    return t;
}

uint32_t ip(const char *text)
{
    uint32_t v;
    inet_pton(AF_INET, text, &v);
    return v;
}

// h1 behind the router's masquerade, talking to h2.
CtFlow masqueraded()
{
    CtFlow f;
    f.proto = 6;
    f.orig = tuple("198.18.1.2", 40000, "198.19.2.2", 5001);
    f.reply = tuple("198.19.2.2", 5001, "198.19.2.1", 61000);
    f.status = kSettled;
    f.tcp_state = TCP_CONNTRACK_ESTABLISHED;
    f.has_tcp_state = true;
    return f;
}

// h2 reaching h1 through the port forward on the router's WAN address.
CtFlow port_forwarded()
{
    // Only the protocol, status and TCP state are kept from the masqueraded flow; both tuples are
    // replaced.
    CtFlow f = masqueraded();
    f.orig = tuple("198.19.2.2", 50000, "198.19.2.1", 8080);
    f.reply = tuple("198.18.1.2", 8081, "198.19.2.2", 50000);
    return f;
}

TEST(Translation, is_read_from_the_two_tuples)
{
    CtFlow routed = masqueraded();
    // An exact mirror of the original tuple: neither end was rewritten.
    routed.reply = tuple("198.19.2.2", 5001, "198.18.1.2", 40000);
    CtFlow port_only = masqueraded();
    port_only.reply.dport = port_only.orig.sport; // same port, other address: still snat
    CtFlow hairpin = port_forwarded();
    hairpin.reply.dst = ip("198.18.1.1");

    struct Case {
        const char *name;
        CtFlow flow;
        Translation want;
    } cases[] = {
        {"masquerade", masqueraded(), Translation::snat},
        {"address only", port_only, Translation::snat},
        {"port forward", port_forwarded(), Translation::dnat},
        {"plain routing", routed, Translation::none},
        {"both sides", hairpin, Translation::both},
    };
    for (const Case &c : cases)
        EXPECT_EQ(translation_of(c.flow), c.want) << c.name;
}

TEST(Settled, needs_nat_done_assured_and_tcp_established)
{
    // Each call changes a fresh copy of a flow that passes, so a refusal can only come from that
    // case's own change.
    auto with = [](auto change) {
        CtFlow f = masqueraded();
        change(f);
        return f;
    };
    CtFlow udp = masqueraded();
    udp.proto = 17;
    // tcp_state still says established here, but the flag marks it as not given. UDP must pass
    // without it, while the same flag refuses a TCP flow below.
    udp.has_tcp_state = false;

    struct Case {
        const char *name;
        CtFlow flow;
        bool want;
    } cases[] = {
        {"established tcp", masqueraded(), true},
        {"assured udp", udp, true},
        {"unassured udp", with([](CtFlow &f) {
             f.proto = 17;
             f.status &= ~IPS_ASSURED;
         }),
         false},
        {"not assured", with([](CtFlow &f) { f.status &= ~IPS_ASSURED; }), false},
        {"source nat pending", with([](CtFlow &f) { f.status &= ~IPS_SRC_NAT_DONE; }), false},
        {"destination nat pending", with([](CtFlow &f) { f.status &= ~IPS_DST_NAT_DONE; }), false},
        {"dying", with([](CtFlow &f) { f.status |= IPS_DYING; }), false},
        {"closing", with([](CtFlow &f) { f.tcp_state = TCP_CONNTRACK_FIN_WAIT; }), false},
        {"handshake", with([](CtFlow &f) { f.tcp_state = TCP_CONNTRACK_SYN_RECV; }), false},
        {"tcp without state", with([](CtFlow &f) { f.has_tcp_state = false; }), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_settled(c.flow), c.want) << c.name;
}

Egress egress(uint8_t last)
{
    Egress e;
    // A made-up address, 0x1002 for egress(2), with no device behind it: it may be copied and
    // compared but not followed.
    e.dev = reinterpret_cast<struct net_device *>(uintptr_t{0x1000} + last);
    for (int i = 0; i < 6; ++i) {
        e.dhost[i] = static_cast<uint8_t>(0xd0 + i);
        e.shost[i] = static_cast<uint8_t>(0x50 + i);
    }
    // The last byte tells one next hop from another: egress(2) ends in 02 and egress(1) in 01,
    // while shost is the same for both.
    e.dhost[5] = last;
    return e;
}

// An entry is keyed by its direction's tuple as conntrack holds it, which is how the packet looks
// before translation.
void expect_key(const vok_ipc_t &e, const CtTuple &t, uint8_t proto)
{
    EXPECT_EQ(e.sip, t.src);
    EXPECT_EQ(e.dip, t.dst);
    EXPECT_EQ(e.sp, t.sport);
    EXPECT_EQ(e.dp, t.dport);
    EXPECT_EQ(e.proto, proto);
}

TEST(Entries, masquerade_translates_source_out_and_destination_back)
{
    const CtFlow f = masqueraded();
    const Egress wan = egress(2), lan = egress(1);
    // The egress of the original direction comes first, then that of the reply; swapped, each
    // entry would send frames back where they came from.
    EntryPair p = build_entries(f, Translation::snat, wan, lan, 777);

    expect_key(p.orig, f.orig, 6);
    EXPECT_EQ(p.orig.action, VOK_ACT_SNAT | VOK_ACT_STRIP);
    EXPECT_EQ(p.orig.nat_ip, ip("198.19.2.1"));
    EXPECT_EQ(p.orig.nat_port, htons(61000));
    EXPECT_EQ(p.orig.txif, wan.dev);
    EXPECT_EQ(0, memcmp(p.orig.dhost, wan.dhost, 6));
    EXPECT_EQ(0, memcmp(p.orig.shost, wan.shost, 6));

    expect_key(p.reply, f.reply, 6);
    EXPECT_EQ(p.reply.action, VOK_ACT_DNAT | VOK_ACT_STRIP);
    EXPECT_EQ(p.reply.nat_ip, ip("198.18.1.2"));
    EXPECT_EQ(p.reply.nat_port, htons(40000));
    EXPECT_EQ(p.reply.txif, lan.dev);
    EXPECT_EQ(p.orig.live, 777u);
    EXPECT_EQ(p.reply.pppox_valid, 0u);
}

TEST(Entries, port_forward_translates_destination_in_and_source_back)
{
    const CtFlow f = port_forwarded();
    EntryPair p = build_entries(f, Translation::dnat, egress(1), egress(2), 0);

    expect_key(p.orig, f.orig, 6);
    EXPECT_EQ(p.orig.action, VOK_ACT_DNAT | VOK_ACT_STRIP);
    // For a forward the new destination is the reply tuple's source, so port 8080 outside becomes
    // 8081 on h1.
    EXPECT_EQ(p.orig.nat_ip, ip("198.18.1.2"));
    EXPECT_EQ(p.orig.nat_port, htons(8081));

    expect_key(p.reply, f.reply, 6);
    EXPECT_EQ(p.reply.action, VOK_ACT_SNAT | VOK_ACT_STRIP);
    // Answers must seem to come from the address and port the client contacted, so orig.dst is put
    // back as their source.
    EXPECT_EQ(p.reply.nat_ip, ip("198.19.2.1"));
    EXPECT_EQ(p.reply.nat_port, htons(8080));
}

TEST(Entries, each_direction_leaves_towards_its_translated_destination)
{
    EXPECT_EQ(orig_destination(masqueraded()), ip("198.19.2.2"));
    EXPECT_EQ(reply_destination(masqueraded()), ip("198.18.1.2"));
    EXPECT_EQ(orig_destination(port_forwarded()), ip("198.18.1.2"));
    EXPECT_EQ(reply_destination(port_forwarded()), ip("198.19.2.2"));
}

TEST(Entries, a_vlan_egress_tags_and_routing_translates_nothing)
{
    Egress tagged = egress(3);
    tagged.vid = 7;
    // The flow's tuples do differ, yet none is passed: the entries must follow the argument and
    // carry no NAT action or address.
    EntryPair p = build_entries(masqueraded(), Translation::none, tagged, egress(1), 0);
    EXPECT_EQ(p.orig.action, VOK_ACT_TAG);
    EXPECT_EQ(p.orig.vid, 7);
    EXPECT_EQ(p.reply.action, VOK_ACT_STRIP);
    EXPECT_EQ(p.orig.nat_ip, 0u);
}

} // namespace
} // namespace vok::live
