// How the forwarding thread chooses a sender's lane: every frame of one
// flow takes the same lane (so a connection's frames leave in order), and
// different flows spread over the lanes.
#include <gtest/gtest.h>

#include <set>

#include "platform/live/tx_lane.hpp"
#include "support/frame_checks.hpp"

namespace vok::live {
namespace {

using test::Bytes;

uint32_t hash_of(const Bytes &frame)
{
    return flow_lane_hash(frame.data(), static_cast<uint32_t>(frame.size()));
}

Bytes frame(void (*change)(test::Ipv4Spec &), std::vector<uint16_t> tags = {})
{
    test::EtherSpec eth;
    eth.tags = std::move(tags);
    test::Ipv4Spec ip;
    change(ip);
    return test::build_frame(eth, ip);
}

TEST(FlowLane, keeps_every_frame_of_a_flow_on_one_lane)
{
    const uint32_t base = hash_of(frame([](test::Ipv4Spec &) {}));
    struct Case {
        const char *name;
        Bytes frame;
    } same_flow[] = {
        {"ttl", frame([](test::Ipv4Spec &ip) { ip.ttl = 3; })},
        {"ip id", frame([](test::Ipv4Spec &ip) { ip.id = 0x9999; })},
        {"tcp flags and sequence", frame([](test::Ipv4Spec &ip) {
             ip.tcp_flags = test::tcp_syn;
             ip.seq = 77;
         })},
        {"payload", frame([](test::Ipv4Spec &ip) { ip.payload = Bytes(900, 0xab); })},
        {"802.1Q tag", frame([](test::Ipv4Spec &) {}, {0x0064})},
    };
    for (const Case &c : same_flow)
        EXPECT_EQ(hash_of(c.frame), base) << c.name;

    // The fragments of one datagram: only the first carries the ports, so
    // every fragment (the first too) goes by addresses and protocol.
    const Bytes first = frame([](test::Ipv4Spec &ip) {
        ip.proto = test::proto_udp;
        ip.frag = 0x2000;
    });
    const Bytes later = frame([](test::Ipv4Spec &ip) {
        ip.proto = test::proto_udp;
        ip.frag = 0x0010;
        ip.sport = 1;
        ip.dport = 2;
    });
    EXPECT_EQ(hash_of(first), hash_of(later));
}

TEST(FlowLane, spreads_flows_over_the_lanes)
{
    std::set<uint32_t> lanes_used;
    static uint16_t sport;
    for (sport = 40000; sport < 40016; ++sport)
        lanes_used.insert(hash_of(frame([](test::Ipv4Spec &ip) { ip.sport = sport; })) % 4);
    EXPECT_EQ(lanes_used.size(), 4u);
    // UDP too, and the addresses alone tell flows apart.
    EXPECT_NE(hash_of(frame([](test::Ipv4Spec &ip) { ip.proto = test::proto_udp; })),
              hash_of(frame([](test::Ipv4Spec &) {})));
    EXPECT_NE(hash_of(frame([](test::Ipv4Spec &ip) { ip.saddr ^= 1; })),
              hash_of(frame([](test::Ipv4Spec &) {})));
}

TEST(FlowLane, sends_frames_it_cannot_read_by_the_first_lane)
{
    test::EtherSpec eth;
    eth.type = test::ether_type_arp;
    Bytes arp = test::build_ether(eth, test::arp_request({2, 0, 0, 0, 0, 9}, test::ip4(198, 18, 1, 2),
                                                         test::ip4(198, 18, 1, 1)));
    EXPECT_EQ(hash_of(arp), 0u);
    const Bytes tcp = frame([](test::Ipv4Spec &) {});
    for (size_t len : {size_t{0}, size_t{13}, size_t{14 + 19}})
        EXPECT_EQ(flow_lane_hash(tcp.data(), static_cast<uint32_t>(len)), 0u) << len;
}

} // namespace
} // namespace vok::live
