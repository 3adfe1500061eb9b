// The kernel-log print helpers: MAC pairs, tuples and hex dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/byteorder.hpp"
#include "platform/log.h"
#include "status/debug_dump.hpp"
#include "support/module_fixture.hpp"

namespace vok::test {
namespace {

// The tests compare captured klog() lines, often the whole log, so the kernel model is reset
// before each one. A test that dumps more than once and compares per dump clears the log itself.
class DebugDump : public ::testing::Test {
protected:
    void SetUp() override { kernel_model_reset(); }
};

// Lays the octets out in memory as written and loads them without a byte swap, so the value is in
// network order. On a little-endian host ip(192, 168, 1, 10) is 0x0a01a8c0.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t octets[4] = {a, b, c, d};
    return load_raw32(octets);
}

std::vector<uint8_t> counting_bytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    // The cast wraps at 256, so byte i holds i mod 256: index 9984 (39 * 256) holds 00 and index
    // 10000 holds 10.
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// "xx " for each of bytes[from, from + n).
std::string hex_entries(const std::vector<uint8_t> &bytes, size_t from, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // The caller keeps from + n within bytes.size(), as operator[] checks nothing. The last entry
    // keeps its blank, just as the dumped lines do.
    for (size_t i = from; i < from + n; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xf];
        s += ' ';
    }
    return s;
}

// Checks the header line and returns the address it prints.
uintptr_t header_address(const std::string &line, const std::string &lead, uint32_t length)
{
    const std::string tail = ", len " + std::to_string(length);
    // The 6 is the length of "buf 0x". These are EXPECT_ checks because the ASSERT_ macros need a
    // function that returns void.
    EXPECT_EQ(line.substr(0, lead.size() + 6), lead + "buf 0x") << line;
    EXPECT_GE(line.size(), lead.size() + 6 + 8 + tail.size()) << "at least eight digits";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    // Takes what lies between lead and tail. For "skb buf 0x0012ABCD, len 2" that is 25 - 7 - 4 -
    // 6 = 8 characters.
    const std::string digits = line.substr(lead.size() + 6,
                                           line.size() - tail.size() - lead.size() - 6);
    // Checked before the conversion because strtoull would silently stop at a foreign character.
    // Lower-case hex digits fail here, although the dumped bytes use them.
    EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << line;
    return static_cast<uintptr_t>(std::strtoull(digits.c_str(), nullptr, 16));
}

TEST_F(DebugDump, mac_couple_prints_both_addresses_in_memory_order)
{
    const uint8_t a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t b[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    _vok_dbg_print_mac_couple(nullptr, a, b);
    _vok_dbg_print_mac_couple("rx ", b, a);
    // A null address must leave no line, so three calls give two lines.
    _vok_dbg_print_mac_couple("rx ", nullptr, a);
    EXPECT_EQ(klog(), (std::vector<std::string>{
                          "src-dst:[00:11:22:33:44:55]-[ff:ff:ff:ff:ff:ff]",
                          "rx src-dst:[ff:ff:ff:ff:ff:ff]-[00:11:22:33:44:55]",
                      }));
}

TEST_F(DebugDump, tuples_print_dotted_addresses_host_order_ports_and_low_protocol_byte)
{
    const uint32_t sip = ip(192, 168, 1, 10);
    const uint32_t dip = ip(10, 0, 0, 1);
    const uint16_t sp = hton16(1025);
    const uint16_t dp = hton16(80);
    _vok_dbg_print_tcpip_tuple(nullptr, sip, dip, 6, sp, dp);
    // 0x106 has 06 as its low byte, so the protocol prints as 6, as in the call before.
    _vok_dbg_print_tcpip_tuple("out:", sip, dip, 0x106, sp, dp);
    // The initializer puts the ports before the protocol, while the call that spells out the
    // fields passes the protocol before the ports. Both must print the same line.
    const vok_conn_tuple_t t{ip(172, 16, 254, 3), ip(8, 8, 4, 4), hton16(65535), hton16(53), 17};
    _vok_dbg_print_conn_tuple("ct ", &t);
    _vok_dbg_print_tcpip_tuple("ct ", t.sip, t.dip, t.proto, t.sp, t.dp);
    _vok_dbg_print_conn_tuple("ct ", nullptr);
    EXPECT_EQ(klog(), (std::vector<std::string>{
                          "[6]-[192.168.1.10]:[1025]-[10.0.0.1]:[80]",
                          "out:[6]-[192.168.1.10]:[1025]-[10.0.0.1]:[80]",
                          "ct [17]-[172.16.254.3]:[65535]-[8.8.4.4]:[53]",
                          "ct [17]-[172.16.254.3]:[65535]-[8.8.4.4]:[53]",
                      }));
}

TEST_F(DebugDump, empty_dump_prints_one_empty_line_and_no_header)
{
    const uint8_t byte = 0;
    // The pointer is valid, so the length alone suppresses the header, and the prefix goes with
    // it.
    _vok_dbg_hexdump("pfx", &byte, 0);
    EXPECT_EQ(klog(), std::vector<std::string>{""});
}

TEST_F(DebugDump, short_dumps_have_one_offsetless_line_longer_ones_an_offset_per_line)
{
    const std::vector<uint8_t> bytes = counting_bytes(32);
    // 16 and 17 bytes stand on either side of the switch to offsets. Offsets are decimal and
    // padded to four digits, so the second line starts with 0016, not 0010.
    const struct {
        uint32_t length;
        std::vector<std::string> lines;
    } cases[] = {
        {1, {"00 "}},
        {16, {"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "}},
        {17, {"0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ", "0016: 10 "}},
        {32,
         {"0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ",
          "0016: 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        klog_clear();
        _vok_dbg_hexdump(nullptr, bytes.data(), c.length);
        const std::vector<std::string> log = klog();
        // Must hold before log[0] is read: one header plus the expected byte lines.
        ASSERT_EQ(log.size(), 1 + c.lines.size());
        EXPECT_EQ(header_address(log[0], "", c.length), reinterpret_cast<uintptr_t>(bytes.data()));
        EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()), c.lines);
    }
}

TEST_F(DebugDump, prefix_stands_before_the_header_with_a_blank)
{
    const std::vector<uint8_t> bytes = counting_bytes(2);
    _vok_dbg_hexdump("skb", bytes.data(), 2);
    const std::vector<std::string> log = klog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(header_address(log[0], "skb ", 2), reinterpret_cast<uintptr_t>(bytes.data()));
    EXPECT_EQ(log[1], "00 01 ");
}

// Offsets of five digits and more widen the line: the shared line buffer
// must hold them (run in the sanitizer build to see an overflow).
TEST_F(DebugDump, long_dump_prints_five_digit_offsets_in_full)
{
    // 100024 is 6251 * 16 + 8, so the log holds a header, 6251 full lines and one line of 8 bytes.
    const uint32_t length = 100000 + 24;
    const std::vector<uint8_t> bytes = counting_bytes(length);
    _vok_dbg_hexdump(nullptr, bytes.data(), length);
    const std::vector<std::string> log = klog();
    ASSERT_EQ(log.size(), 1 + length / 16 + 1);
    // log[0] is the header, so the line for an offset sits at 1 + offset / 16. 9984 is the last
    // four-digit offset, and the next line starts at 10000.
    EXPECT_EQ(log[1 + 9984 / 16], "9984: " + hex_entries(bytes, 9984, 16));
    EXPECT_EQ(log[1 + 10000 / 16], "10000: " + hex_entries(bytes, 10000, 16));
    EXPECT_EQ(log[1 + 100000 / 16], "100000: " + hex_entries(bytes, 100000, 16));
    EXPECT_EQ(log.back(), "100016: " + hex_entries(bytes, 100016, 8));
}

} // namespace
} // namespace vok::test
