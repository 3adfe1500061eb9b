// What the live ports do to frames before the engine sees them, and the
// text vok run gives to nft and takes on its command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "live/host_setup.hpp"
#include "live/live_run.hpp"
#include "platform/live/packet_port.hpp"
#include "support/frame_checks.hpp"

namespace vok::live {
namespace {

using test::Bytes;

// Puts the pseudo-header sum (folded, not complemented) into the transport
// checksum field: the state in which a sender with checksum offload hands
// a segment to its device.
Bytes as_left_for_the_device(Bytes frame, size_t l3)
{
    // The frame is taken by value, so the caller's copy keeps its right checksum and can serve as
    // the expected result.
    uint8_t *iph = frame.data() + l3;
    const size_t ihl = (iph[0] & 0x0f) * 4u;
    const uint16_t total = static_cast<uint16_t>((iph[2] << 8) | iph[3]);
    // The segment length comes from the IPv4 total length and not from the frame size, so bytes
    // after the packet would not count.
    const uint16_t l4len = static_cast<uint16_t>(total - ihl);
    uint8_t pseudo[12];
    // Source and destination address lie side by side at offset 12 of the IPv4 header. With a zero
    // byte, the protocol and the segment length they make the 12-byte pseudo-header.
    memcpy(pseudo, iph + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = iph[9];
    pseudo[10] = static_cast<uint8_t>(l4len >> 8);
    pseudo[11] = static_cast<uint8_t>(l4len);
    const uint16_t sum = test::ones_sum(pseudo, sizeof pseudo);
    // The checksum field is 16 bytes into a TCP header and 6 into a UDP one. Behind a 14-byte
    // Ethernet and a 20-byte IPv4 header that is offset 50 or 40.
    const size_t at = l3 + ihl + (iph[9] == test::proto_tcp ? 16 : 6);
    frame[at] = static_cast<uint8_t>(sum >> 8); // ones_sum gives the big-endian value
    frame[at + 1] = static_cast<uint8_t>(sum);
    return frame;
}

// A frame from the builder's defaults with one change to its IPv4 packet.
Bytes frame_with(const test::EtherSpec &eth, void (*change)(test::Ipv4Spec &))
{
    // The change is a plain function pointer, so the lambdas passed in must not capture anything.
    test::Ipv4Spec ip;
    change(ip);
    return test::build_frame(eth, ip);
}

// For cases that want the builder's default packet, which is TCP.
void keep(test::Ipv4Spec &) {}

TEST(ChecksumCompletion, gives_the_frame_the_checksum_the_sender_left_to_the_device)
{
    test::EtherSpec plain, tagged;
    // A tag moves the IPv4 header back, which is why each case carries its own l3.
    tagged.tags = {0x2005};

    struct Case {
        const char *name;
        Bytes want;
        size_t l3;
    } cases[] = {
        {"tcp", frame_with(plain, keep), test::l3_offset(plain)},
        {"udp", frame_with(plain, [](test::Ipv4Spec &ip) { ip.proto = test::proto_udp; }),
         test::l3_offset(plain)},
        {"odd length", frame_with(plain, [](test::Ipv4Spec &ip) { ip.payload = Bytes(333, 0x5a); }),
         test::l3_offset(plain)},
        {"tagged", frame_with(tagged, keep), test::l3_offset(tagged)},
    };
    for (const Case &c : cases) {
        Bytes frame = as_left_for_the_device(c.want, c.l3);
        const size_t l3 = c.l3;
        // Checked first, because if the frame were valid already, the checks after the call would
        // prove nothing.
        ASSERT_NE(test::transport_csum(frame.data() + l3, frame.size() - l3), test::Csum::valid)
            << c.name;
        EXPECT_TRUE(complete_l4_checksum(frame.data(), static_cast<uint32_t>(frame.size())))
            << c.name;
        EXPECT_EQ(test::transport_csum(frame.data() + l3, frame.size() - l3), test::Csum::valid)
            << c.name;
        // Comparing whole frames also shows that no byte outside the checksum field was touched.
        EXPECT_EQ(frame, c.want) << c.name;
    }
}

TEST(ChecksumCompletion, leaves_frames_it_cannot_complete_alone)
{
    test::EtherSpec arp;
    arp.type = 0x0806;
    // The source of the cut frames below: without its last 4 bytes the IPv4 length reaches past
    // the frame, 20 bytes end 6 bytes into the IPv4 header, and 10 do not even hold the Ethernet
    // header.
    const Bytes full = frame_with({}, keep);

    struct Case {
        const char *name;
        Bytes frame;
    } cases[] = {
        {"icmp", frame_with({}, [](test::Ipv4Spec &ip) { ip.proto = test::proto_icmp; })},
        {"fragment", frame_with({}, [](test::Ipv4Spec &ip) { ip.frag = 0x2000; })},
        {"header length below 5", frame_with({}, [](test::Ipv4Spec &ip) { ip.ihl = 4; })},
        {"arp", test::build_ether(arp, Bytes(28, 1))},
        {"cut inside the segment", Bytes(full.begin(), full.end() - 4)},
        {"cut inside the IPv4 header", Bytes(full.begin(), full.begin() + 20)},
        {"shorter than Ethernet", Bytes(full.begin(), full.begin() + 10)},
    };
    for (const Case &c : cases) {
        Bytes frame = c.frame;
        EXPECT_FALSE(complete_l4_checksum(frame.data(), static_cast<uint32_t>(frame.size())))
            << c.name;
        // A refusal must come before the first write: the frame goes on as it arrived.
        EXPECT_EQ(frame, c.frame) << c.name;
    }
}

TEST(ChecksumCompletion, completes_a_checksum_left_to_the_device_only_when_the_field_says_so)
{
    test::EtherSpec plain, tagged;
    tagged.tags = {0x000a};
    const size_t l3 = test::l3_offset(plain);
    const Bytes tcp = frame_with(plain, keep);
    const Bytes udp = frame_with(plain, [](test::Ipv4Spec &ip) { ip.proto = test::proto_udp; });
    Bytes corrupt = tcp;
    // One flipped bit leaves a field that is neither the right checksum nor the bare pseudo-header
    // sum. Completing it would hide the damage from the receiver.
    corrupt.back() ^= 0x01;
    Bytes udp_none = udp;
    // In UDP over IPv4 a zero field means that no checksum was sent, so it must stay zero. It is
    // at offset 6 of the UDP header, after 20 bytes of IPv4.
    udp_none[l3 + 20 + 6] = udp_none[l3 + 20 + 7] = 0;

    struct Case {
        const char *name;
        Bytes frame;
        // Both the expected return value and whether the frame may change: where it is false, want
        // equals frame.
        bool writes;
        Bytes want;
    } cases[] = {
        {"tcp left to the device", as_left_for_the_device(tcp, l3), true, tcp},
        {"udp left to the device", as_left_for_the_device(udp, l3), true, udp},
        {"tagged, left to the device",
         as_left_for_the_device(frame_with(tagged, keep), test::l3_offset(tagged)), true,
         frame_with(tagged, keep)},
        {"right checksum", tcp, false, tcp},
        {"corrupt segment", corrupt, false, corrupt},
        {"udp without a checksum", udp_none, false, udp_none},
    };
    for (const Case &c : cases) {
        Bytes frame = c.frame;
        EXPECT_EQ(complete_partial_l4_checksum(frame.data(), static_cast<uint32_t>(frame.size())), c.writes)
            << c.name;
        EXPECT_EQ(frame, c.want) << c.name;
    }
}

TEST(PortArg, names_a_port_and_optionally_its_twin)
{
    // The twin is what twin_name_of gives, not just what was typed: without "=" it is vt- and the
    // port's name. An empty twin on an accepted port means that this default would be 16
    // characters, one more than an interface name can have.
    struct Case {
        const char *text;
        bool ok;
        const char *port;
        const char *twin;
    } cases[] = {
        {"eth0", true, "eth0", "vt-eth0"},
        {"eth0=lan", true, "eth0", "lan"},
        {"enp0s31f6long", true, "enp0s31f6long", ""}, // vt- + 13 characters does not fit
        {"", false, "", ""},
        {"=lan", false, "", ""},
        {"eth0=", false, "", ""},
        {"eth0=abcdefghijklmnop", false, "", ""},
    };
    for (const Case &c : cases) {
        PortArg port_arg;
        ASSERT_EQ(parse_port_arg(c.text, port_arg), c.ok) << c.text;
        // After a refusal nothing is expected of port_arg, so it is not looked at.
        if (!c.ok)
            continue;
        EXPECT_EQ(port_arg.port, c.port) << c.text;
        EXPECT_EQ(twin_name_of(port_arg), c.twin) << c.text;
    }
}

TEST(IngressDrop, replaces_an_older_table_and_drops_on_every_port)
{
    // Declaring the empty table first lets the delete succeed even when no older table exists.
    // Chains are numbered by the port's place in the list, so interface names appear only inside
    // the quotes.
    EXPECT_EQ(nft_ingress_rules("vok", {"lan0", "wan0"}),
              "table netdev vok {}\n"
              "delete table netdev vok\n"
              "table netdev vok {\n"
              "  chain port0 {\n"
              "    type filter hook ingress device \"lan0\" priority -500; policy accept;\n"
              "    counter drop\n"
              "  }\n"
              "  chain port1 {\n"
              "    type filter hook ingress device \"wan0\" priority -500; policy accept;\n"
              "    counter drop\n"
              "  }\n"
              "}\n");
}

TEST(PortLosses, name_every_cause_in_a_fixed_order)
{
    // Each counter gets its own value, so a swapped pair or a missing cause changes the text.
    PortCounters c;
    c.rx_ring_drops = 1;
    c.rx_ring_freezes = 2;
    c.rx_xsk_ring_full = 3;
    c.rx_xsk_fill_empty = 4;
    c.rx_xsk_dropped = 5;
    c.tx_errors = 6;
    c.tx_full = 7;
    c.tx_dropped = 99; // shown on the port's own line
    EXPECT_EQ(format_counts(port_drop_counts(c)),
              "ring_drops 1 ring_freezes 2 xsk_ring_full 3 xsk_fill_empty 4 xsk_dropped 5 "
              "tx_errors 6 tx_full 7");
}

TEST(UndoJournal, undoes_newest_first_and_reports_what_failed)
{
    // Declared outside the block because the undo actions write to them, so they must outlive the
    // journal.
    std::vector<std::string> order, reports;
    {
        UndoJournal undo;
        undo.push("first", [&] {
            order.push_back("first");
            return Result();
        });
        undo.push("second", [&] {
            order.push_back("second");
            // The failure sits in the middle: "first" still being undone afterwards shows that one
            // failed step does not stop the rest.
            return Result::fail("busy");
        });
        undo.push("third", [&] {
            order.push_back("third");
            return Result();
        });
        undo.unwind([&](const std::string &m) { reports.push_back(m); });
        // An action run again would add a fourth entry to order.
        undo.unwind(); // nothing is undone twice
    }
    EXPECT_EQ(order, (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_EQ(reports, (std::vector<std::string>{"could not undo second: busy"}));
}

} // namespace
} // namespace vok::live
