// The translation of one address and one port with incremental checksum
// updates.  The expected packet is built from scratch with the translated
// values, so both checksums are compared against a full recomputation.
#include <gtest/gtest.h>

#include "fastpath/nat.hpp"
#include "platform/jiffies.h"
#include "support/frame_checks.hpp"

namespace vok::test {
namespace {

// Checks vok_nat_action by translating a copy of a packet and comparing it byte for byte with one
// built from the same spec with the new address and port already in place. A table runs this over
// TCP and UDP, both directions, and IP and TCP options. Separate tests cover protocols that are
// not translated, a checksum that comes out as zero, and vok_stamp, which writes the current
// jiffies into an entry. The entries share nat_addr and nat_port; the zero-checksum test
// overwrites the port.
constexpr uint32_t nat_addr = ip4(198, 18, 99, 7);
constexpr uint16_t nat_port = 1024;

vok_ipc_t entry_with(uint32_t action)
{
    vok_ipc_t e{};
    e.action = action;
    e.nat_ip = wire32(nat_addr);
    e.nat_port = wire16(nat_port);
    return e;
}

// The packet comes in by value, so the translation works on a private copy and the caller's
// original stays usable for comparison.
Bytes translated(Bytes pkt, const vok_ipc_t &e, int *rc = nullptr)
{
    int r = vok_nat_action(pkt.data(), &e);
    if (rc)
        *rc = r;
    return pkt;
}

enum class Side { source, destination, none };

struct NatCase {
    const char *name;
    uint8_t proto;
    uint32_t action;
    Side expected_side;
    bool udp_checksum = true;
    // 12 octets of options move the transport header from offset 20 to 32, and 40 is the most an
    // IPv4 header can carry (60 octets in all).
    size_t ip_options = 0;
    size_t tcp_options = 0;
};

const NatCase nat_cases[] = {
    {"tcp_source", proto_tcp, VOK_ACT_SNAT, Side::source},
    {"tcp_destination", proto_tcp, VOK_ACT_DNAT, Side::destination},
    {"udp_source", proto_udp, VOK_ACT_SNAT, Side::source},
    {"udp_destination", proto_udp, VOK_ACT_DNAT, Side::destination},
    {"tcp_both_bits_translate_the_source", proto_tcp, VOK_ACT_SNAT | VOK_ACT_DNAT, Side::source},
    {"udp_both_bits_translate_the_source", proto_udp, VOK_ACT_SNAT | VOK_ACT_DNAT, Side::source},
    {"tcp_no_translation_bit", proto_tcp, VOK_ACT_TAG | VOK_ACT_STRIP, Side::none},
    {"udp_without_checksum_keeps_it_zero", proto_udp, VOK_ACT_DNAT, Side::destination, false},
    {"tcp_behind_ip_options", proto_tcp, VOK_ACT_DNAT, Side::destination, true, 12, 8},
    {"udp_behind_ip_options", proto_udp, VOK_ACT_SNAT, Side::source, true, 40},
};

void PrintTo(const NatCase &c, std::ostream *os) { *os << c.name; }

class NatTranslation : public ::testing::TestWithParam<NatCase> {};

TEST_P(NatTranslation, translated_packet_equals_one_built_with_the_new_values)
{
    const NatCase &c = GetParam();
    Ipv4Spec ip;
    ip.proto = c.proto;
    ip.udp_checksum = c.udp_checksum;
    ip.options = Bytes(c.ip_options, 1); // NOPs
    ip.tcp_options = Bytes(c.tcp_options, 1);
    // Both specs carry the same TTL and id, so a translation that touched either would show in the
    // comparison.
    ip.ttl = 7;
    ip.id = 0xbeef;
    const Bytes original = build_ipv4(ip);

    Ipv4Spec want = ip;
    if (c.expected_side == Side::source) {
        want.saddr = nat_addr;
        want.sport = nat_port;
    } else if (c.expected_side == Side::destination) {
        want.daddr = nat_addr;
        want.dport = nat_port;
    }
    int rc = 0;
    const Bytes out = translated(original, entry_with(c.action), &rc);
    // Expected to be 1 in the row with no translation bit too, although its packet must come out
    // unchanged.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, build_ipv4(want));
    EXPECT_EQ(ipv4_header_csum(out.data(), out.size()), Csum::valid);
    EXPECT_STREQ(to_string(transport_csum(out.data(), out.size())),
                 to_string(c.udp_checksum ? Csum::valid : Csum::absent));
}

INSTANTIATE_TEST_SUITE_P(Nat, NatTranslation, ::testing::ValuesIn(nat_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Nat, packet_that_is_neither_tcp_nor_udp_is_left_alone)
{
    for (uint8_t proto : {proto_icmp, proto_gre}) {
        Ipv4Spec ip;
        ip.proto = proto;
        const Bytes original = build_ipv4(ip);
        // Starts at 1 so that the 0 checked below has to come from the call.
        int rc = 1;
        EXPECT_EQ(translated(original, entry_with(VOK_ACT_SNAT), &rc), original);
        EXPECT_EQ(rc, 0);
    }
}

// A port that makes the translated segment's checksum come out as zero:
// the one's complement sum of everything else must be 0xFFFF.
uint16_t port_giving_zero_checksum(Ipv4Spec ip)
{
    // With the port at zero, the sum below covers everything but the port. If it is 0x1234, the
    // result is 0xEDCB: the two add up to 0xFFFF, whose complement is the zero wanted.
    ip.dport = 0;
    ip.daddr = nat_addr;
    ip.udp_checksum = false;
    Bytes pkt = build_ipv4(ip);
    const size_t th = 20;
    const size_t csum_at = th + (ip.proto == proto_tcp ? 16 : 6);
    pkt[csum_at] = pkt[csum_at + 1] = 0;
    const size_t seg = pkt.size() - th;
    uint8_t pseudo[12] = {};
    // The pseudo header holds both addresses from IP octets 12 to 19, a zero octet, the protocol
    // and the segment length, high octet first.
    std::copy(pkt.begin() + 12, pkt.begin() + 20, pseudo);
    pseudo[9] = ip.proto;
    pseudo[10] = static_cast<uint8_t>(seg >> 8);
    pseudo[11] = static_cast<uint8_t>(seg);
    const uint16_t rest = ones_sum(pkt.data() + th, seg, ones_sum(pseudo, sizeof pseudo));
    return static_cast<uint16_t>(~rest);
}

TEST(Nat, checksum_result_of_zero_is_sent_as_ffff_for_udp_and_as_zero_for_tcp)
{
    struct {
        uint8_t proto;
        size_t field;
        uint16_t expected;
    } cases[] = {{proto_udp, 6, 0xffff}, {proto_tcp, 16, 0x0000}};
    for (const auto &c : cases) {
        Ipv4Spec ip;
        ip.proto = c.proto;
        const uint16_t port = port_giving_zero_checksum(ip);
        ASSERT_NE(port, 0);
        // Has to be DNAT, since port_giving_zero_checksum solves for the destination port with
        // nat_addr as the destination.
        vok_ipc_t e = entry_with(VOK_ACT_DNAT);
        e.nat_port = wire16(port);
        const Bytes out = translated(build_ipv4(ip), e);
        const size_t at = 20 + c.field;
        EXPECT_EQ((out[at] << 8) | out[at + 1], c.expected) << int{c.proto};
        EXPECT_EQ(transport_csum(out.data(), out.size()), Csum::valid) << int{c.proto};
    }
}

TEST(Nat, stamp_refreshes_the_entry_and_its_next_hop_bridge_entry)
{
    jiffies = 4242;
    vok_brc_t next_hop{};
    vok_ipc_t with_hop{};
    with_hop.brcp = &next_hop;
    vok_stamp(&with_hop);
    EXPECT_EQ(with_hop.live, 4242u);
    EXPECT_EQ(next_hop.live, 4242u);

    // An entry with no bridge entry is stamped alone; next_hop keeps 4242, so the later time
    // reached only the entry passed in.
    jiffies = 4343;
    vok_ipc_t alone{};
    vok_stamp(&alone);
    EXPECT_EQ(alone.live, 4343u);
    EXPECT_EQ(next_hop.live, 4242u);
}

} // namespace
} // namespace vok::test
