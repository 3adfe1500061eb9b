// The status files /proc/net/vok/ipc and /proc/net/vok/pppox_stat: golden
// texts, truncation, the write commands and their refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byteorder.hpp"
#include "platform/proc.h"
#include "platform/uaccess.h"
#include "status/status_files.hpp"
#include "support/module_fixture.hpp"

namespace vok::test {
namespace {

// Paths are relative to /proc. Tests reach the handlers either through the proc layer with these
// paths, by read_file and write_file, or directly with a chosen length, by call_read.
constexpr const char *ipc_path = "net/vok/ipc";
constexpr const char *pppox_path = "net/vok/pppox_stat";
// Starts with a newline, so after a complete entry line it counts as two lines: an empty one and
// the text. The line counts in the truncation tests include both.
constexpr std::string_view truncation_message = "\n Buffer too short, truncate output.\n";

// What the ipc file shows with zeroed counters and no entries. A counter's line position is its
// index in vok_hit_cnt: enter is 0, ipcp_not_found 13, px_xmited 28. Tests patch single numbers in
// a copy, or use the size of this text as the place where the entries begin.
const std::string ipc_empty_text = "\n VOK Forwarding counters\n"
                                   "\tenter : 0\n"
                                   "\tskipvok : 0\n"
                                   "\tpppox_forward : 0\n"
                                   "\tether_type_1q_unknown : 0\n"
                                   "\tether_type_unknown : 0\n"
                                   "\tether_mcast : 0\n"
                                   "\tbridge_no_loopback : 0\n"
                                   "\tbrcp_notfound : 0\n"
                                   "\tunknown_ipver : 0\n"
                                   "\tip_frag : 0\n"
                                   "\tip_mcast : 0\n"
                                   "\ttcp_rsvd_flags : 0\n"
                                   "\tunknown_trans_protocol : 0\n"
                                   "\tipcp_not_found : 0\n"
                                   "\tpxvalid_no_ppp : 0\n"
                                   "\tstart_xmit : 0\n"
                                   "\tpx_l2tp_xmited : 0\n"
                                   "\tpx_l2tp_fail : 0\n"
                                   "\tpx_pptp_xmited : 0\n"
                                   "\tpx_pptp_fail : 0\n"
                                   "\tpx_pppoe_xmited : 0\n"
                                   "\tpx_pppoe_fail : 0\n"
                                   "\tpx_unknown_proto : 0\n"
                                   "\tpx_ipver_unknown : 0\n"
                                   "\tpx_ip_mcast : 0\n"
                                   "\tpx_tcp_rxvd_flags : 0\n"
                                   "\tpx_unknown_transproto : 0\n"
                                   "\tpx_ipcp_notfound : 0\n"
                                   "\tpx_xmited : 0\n"
                                   "IP connection cache: 0 entries\n"
                                   "SrcIP\t\tDestIP\t\tProto\t\tSrcPort\t\tDstPort\n";

const std::string pppox_header_text = "PPPoX IP Conn Cache\n"
                                      "SrcIP\t\tDestIP\t\tProto\tSrcPort\tDstPort\tToWAN\t\tToLAN\n";

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // The octets keep their written order in memory, which is network order, so ip(10, 0, 0, 1)
    // shows up in the listings as 0a000001.
    const uint8_t octets[4] = {a, b, c, d};
    return load_raw32(octets);
}

// A connection record with its tuple in network order, as the NAT code
// hands it over.
vok_ipc_t conn(uint32_t sip, uint16_t sp, uint32_t dip, uint16_t dp, uint8_t proto = 6)
{
    // Value initialization zeroes the fields not set below, the tunnel counts among them. The
    // ports are converted here, while the addresses must already come in network order, as ip()
    // makes them.
    vok_ipc_t e{};
    e.sip = sip;
    e.dip = dip;
    e.sp = hton16(sp);
    e.dp = hton16(dp);
    e.proto = proto;
    return e;
}

std::string read_file(const char *path, size_t chunk = PROC_BLOCK_SIZE)
{
    std::string buf(64 * 1024, '\0');
    // Lets the proc layer fetch the file in pieces of chunk bytes, so the handler's length
    // argument comes from that layer and not from the test.
    const long n = proc_read(path, buf.data(), buf.size(), chunk);
    EXPECT_GE(n, 0) << path;
    // A failed read gives an empty string. Casting a negative n straight to size_t would ask for
    // an enormous size.
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
}

// Calls a read handler as the proc layer would, on a page of its own (on
// the heap, so that the sanitizer sees any byte written past it).
std::string call_read(get_info_t *read, int length)
{
    std::vector<char> page(PAGE_SIZE);
    char *start = nullptr;
    // Offset 0 with a free choice of length, including values below zero or above a page. The
    // handler has to bound its output itself.
    const int n = read(page.data(), &start, 0, length);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, static_cast<int>(PAGE_SIZE));
    // A negative result has already been reported above; the max keeps it from turning into a huge
    // size here.
    return std::string(page.data(), static_cast<size_t>(std::max(n, 0)));
}

// Writes bytes from a fresh user mapping.  A mapping always holds at least
// one byte, so that an empty write still passes a valid user pointer.
long write_file(const char *path, std::string_view bytes)
{
    std::vector<char> copy(bytes.begin(), bytes.end());
    copy.push_back('\0');
    char *user = uspace_map(copy.data(), copy.size());
    // The count leaves out the NUL appended above, so the handler is told of the caller's bytes
    // alone and has to terminate the text itself.
    return proc_write(path, user, bytes.size());
}

// Splits the text from offset headers onwards into lines that keep their newline. A last piece
// without a newline is dropped, so callers can rely on getting whole lines.
std::vector<std::string> entry_lines(const std::string &text, size_t headers)
{
    std::vector<std::string> lines;
    size_t pos = headers;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break;
        lines.push_back(text.substr(pos, end + 1 - pos));
        pos = end + 1;
    }
    return lines;
}

// Adds connections through the client's own function table, so the entries take the same way into
// the cache as real ones. The pointers handed out refer to the cached entries, not to the records
// passed in: a count set through them shows in the next listing.
class StatusFiles : public AttachedClient {
protected:
    vok_ipc_t *add(const vok_ipc_t &rec)
    {
        // EXPECT_ lets the lookup run after a failed add, so the caller may get null. Tests that
        // write through the pointer check it first.
        EXPECT_EQ(client->fn.ipc_add(client, &rec), 0);
        return client->fn.ipc_lkup(client, rec.sip, rec.dip, rec.proto, rec.sp, rec.dp);
    }

    // n TCP connections from distinct source ports.
    std::vector<vok_ipc_t *> add_many(unsigned n)
    {
        std::vector<vok_ipc_t *> entries;
        // Different source ports make the tuples distinct. n must stay at or below 64512, since
        // 1024 + i would otherwise wrap in 16 bits and repeat a port.
        for (unsigned i = 0; i < n; i++)
            entries.push_back(add(
                conn(ip(192, 168, 1, 10), static_cast<uint16_t>(1024 + i), ip(10, 0, 0, 1), 80)));
        return entries;
    }
};

using StatusFilesLoaded = LoadedModule;

TEST_F(StatusFiles, empty_cache_shows_counters_and_headers_only)
{
    EXPECT_EQ(read_file(ipc_path), ipc_empty_text);
    EXPECT_EQ(read_file(pppox_path), pppox_header_text);
}

TEST_F(StatusFiles, counters_print_in_position_order_as_signed_numbers)
{
    vok_hit_cnt[0] = 3;
    // The largest value that reads the same signed and unsigned. The next one up, 0x80000000, has
    // to print as -2147483648.
    vok_hit_cnt[13] = 2147483647u;
    vok_hit_cnt[28] = 0x80000000u;
    const std::string text = read_file(ipc_path);
    EXPECT_NE(text.find("\n VOK Forwarding counters\n\tenter : 3\n\tskipvok : 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("\tipcp_not_found : 2147483647\n\tpxvalid_no_ppp : 0\n"), std::string::npos);
    EXPECT_NE(text.find("\tpx_xmited : -2147483648\nIP connection cache: 0 entries\n"),
              std::string::npos);
}

TEST_F(StatusFiles, tcp_connection_lists_in_both_files)
{
    vok_ipc_t *e = add(conn(ip(192, 168, 1, 10), 1025, ip(10, 0, 0, 1), 80));
    ASSERT_NE(e, nullptr);
    // Set after the add, straight in the cached entry. The pppox listing shows it as 00000005,
    // while the ipc listing has no column for it.
    e->towan = 5;

    std::string ipc_expected = ipc_empty_text;
    ipc_expected.replace(ipc_expected.find("0 entries"), 9, "1 entries");
    // Ports print as four hex digits in host order: 1025 is 0401 and 80 is 0050. The ipc file puts
    // two tabs around the port columns where the pppox file has one.
    ipc_expected += "c0a8010a\t0a000001\ttcp\t\t0401\t\t0050\n";
    EXPECT_EQ(read_file(ipc_path), ipc_expected);
    EXPECT_EQ(read_file(pppox_path),
              pppox_header_text + "c0a8010a\t0a000001\ttcp\t0401\t0050\t00000005\t00000000\n");
}

TEST_F(StatusFiles, every_protocol_but_tcp_lists_as_udp)
{
    const struct {
        uint8_t proto;
        const char *line;
    } cases[] = {
        {6, "0a000002\t0a000001\ttcp\t\t1f90\t\t0035\n"},
        {17, "0a000002\t0a000001\tudp\t\t1f90\t\t0035\n"},
        {1, "0a000002\t0a000001\tudp\t\t1f90\t\t0035\n"},
        {47, "0a000002\t0a000001\tudp\t\t1f90\t\t0035\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int{c.proto});
        // 8080 prints as 1f90 and 53 as 0035, so the lines differ in the protocol name alone.
        const vok_ipc_t rec = conn(ip(10, 0, 0, 2), 8080, ip(10, 0, 0, 1), 53, c.proto);
        add(rec);
        // The empty text's size still marks the start of the entries, because "1 entries" is as
        // long as "0 entries".
        EXPECT_EQ(read_file(ipc_path).substr(ipc_empty_text.size()), c.line);
        // Takes the entry out again so that the next round lists a single line.
        EXPECT_EQ(client->fn.ipc_delete(client, rec.sip, rec.dip, rec.proto, rec.sp, rec.dp), 0);
    }
}

TEST_F(StatusFiles, tunnel_counts_print_zero_padded_in_full_and_signed)
{
    // The width of eight is a minimum and includes the sign: -7 gives -0000007, while 123456789
    // and INT32_MIN print longer and are not cut.
    const struct {
        int32_t towan;
        int32_t tolan;
        const char *counts;
    } cases[] = {
        {5, 0, "00000005\t00000000\n"},
        {123456789, 99999999, "123456789\t99999999\n"},
        {-7, INT32_MIN, "-0000007\t-2147483648\n"},
    };
    vok_ipc_t *e = add(conn(ip(192, 168, 1, 10), 1025, ip(10, 0, 0, 1), 80));
    ASSERT_NE(e, nullptr);
    for (const auto &c : cases) {
        e->towan = c.towan;
        e->tolan = c.tolan;
        EXPECT_EQ(read_file(pppox_path),
                  pppox_header_text + "c0a8010a\t0a000001\ttcp\t0401\t0050\t" + c.counts);
    }
}

TEST_F(StatusFiles, listing_walks_buckets_in_order_and_chains_newest_first)
{
    // Buckets are sums of the stored (network-order) fields; on this
    // little-endian host the first octet of an address counts as 1 per step.
    static_assert(host_is_little_endian());
    // The stored address reads as 2 and the protocol adds 17, which gives 19.
    const vok_ipc_t later_bucket = conn(ip(2, 0, 0, 0), 0, ip(0, 0, 0, 0), 0, 17); // bucket 19
    const vok_ipc_t older = conn(ip(1, 0, 0, 0), 0, ip(0, 0, 0, 0), 0, 17);        // bucket 18
    // 1 + 128 + 17 is 146, which is 128 above the bucket of older and wraps round to it, so the
    // two entries share a chain.
    const vok_ipc_t newer = conn(ip(1, 0, 0, 0), 0, ip(128, 0, 0, 0), 0, 17);      // 18 + 128
    // Added first but listed last, because its bucket number is higher. Within the shared chain
    // the order turns round: newer, added after older, is listed before it.
    add(later_bucket);
    add(older);
    add(newer);
    EXPECT_EQ(read_file(ipc_path).substr(ipc_empty_text.size()),
              "01000000\t80000000\tudp\t\t0000\t\t0000\n"
              "01000000\t00000000\tudp\t\t0000\t\t0000\n"
              "02000000\t00000000\tudp\t\t0000\t\t0000\n");
}

TEST_F(StatusFiles, short_length_truncates_after_the_first_entry_line)
{
    add_many(3);
    for (get_info_t *read : {&proc_net_vok_ipc_read, &proc_net_vok_pppox_stat_read}) {
        // With 300 taken off, these lengths leave a bound below zero, so the first entry is
        // already past it. For INT_MIN the subtraction itself does not fit an int, so the handler
        // must cope with that too.
        for (int length : {0, 100, 299, -5, INT_MIN}) {
            SCOPED_TRACE(length);
            const std::string text = call_read(read, length);
            const size_t headers = read == &proc_net_vok_ipc_read ? ipc_empty_text.size()
                                                                  : pppox_header_text.size();
            const std::vector<std::string> lines = entry_lines(text, headers);
            // Has to hold before lines[1] and lines[2] are read.
            ASSERT_EQ(lines.size(), 3u) << text; // one entry, then the message's two lines
            EXPECT_EQ(lines[1] + lines[2], truncation_message);
        }
    }
}

TEST_F(StatusFiles, empty_listing_never_shows_the_truncation_message)
{
    // The bound is tested after an entry is written. With no entry there is no test, so even the
    // smallest lengths give the plain headers.
    EXPECT_EQ(call_read(&proc_net_vok_ipc_read, 0), ipc_empty_text);
    EXPECT_EQ(call_read(&proc_net_vok_pppox_stat_read, INT_MIN), pppox_header_text);
}

TEST_F(StatusFiles, truncation_follows_the_first_line_past_length_less_300)
{
    add_many(3);
    // Finds where the first entry starts by looking for its source address, which the headers do
    // not contain.
    const size_t header = call_read(&proc_net_vok_ipc_read, 0).find("c0a8010a");
    // 9 + 9 for the addresses with their tabs, 5 for the protocol, 6 and 5 for the ports: 34.
    const int line = 34; // every ipc entry line has this size
    // Two lines end exactly at the bound: not past it, so a third follows.
    const int at_bound = static_cast<int>(header) + 2 * line + 300;
    const std::string full = call_read(&proc_net_vok_ipc_read, at_bound);
    // The message appears although no fourth entry was left out: passing the bound is what
    // triggers it.
    EXPECT_EQ(entry_lines(full, header).size(), 5u) << "three entries, then the message";
    EXPECT_EQ(full.substr(full.size() - truncation_message.size()), truncation_message);
    // One byte less puts the bound at header + 67, so the second line is already past it and the
    // third is not written.
    const std::string shorter = call_read(&proc_net_vok_ipc_read, at_bound - 1);
    EXPECT_EQ(entry_lines(shorter, header).size(), 4u) << "two entries, then the message";
    EXPECT_EQ(shorter.substr(0, header + 2 * line), full.substr(0, header + 2 * line));
}

TEST_F(StatusFiles, long_listing_read_through_proc_ends_with_the_message_after_a_whole_line)
{
    for (vok_ipc_t *e : add_many(200)) {
        e->towan = INT32_MIN; // the widest pppox line
        e->tolan = INT32_MIN;
    }
    const struct {
        const char *path;
        size_t headers;
    } files[] = {{ipc_path, ipc_empty_text.size() + 2}, // "200" is two digits longer
                 {pppox_path, pppox_header_text.size()}};
    // One read asks for a block of this size, and the handler stops at the first line that ends
    // past the size less 300. The remaining 300 bytes hold that line's overrun and the message.
    const int limit = static_cast<int>(PROC_BLOCK_SIZE) - 300;
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        const std::string text = read_file(f.path);
        ASSERT_GE(text.size(), truncation_message.size());
        // The end of the last entry line, with the message left out.
        const size_t body = text.size() - truncation_message.size();
        ASSERT_EQ(text.substr(body), truncation_message);
        const std::vector<std::string> lines = entry_lines(text.substr(0, body), f.headers);
        ASSERT_FALSE(lines.empty());
        // This check and the next fix the stopping point: the listing with its last line is past
        // the limit, and without that line it is not.
        EXPECT_GT(static_cast<int>(body), limit);
        EXPECT_LE(static_cast<int>(body - lines.back().size()), limit);
        // A line that was cut or overwritten would not start with both addresses.
        for (const std::string &l : lines)
            EXPECT_EQ(l.substr(0, 18), "c0a8010a\t0a000001\t");
    }
}

TEST_F(StatusFiles, length_above_a_page_never_writes_past_the_page)
{
    for (vok_ipc_t *e : add_many(200)) {
        e->towan = INT32_MIN;
        e->tolan = INT32_MIN;
    }
    // Taken by reference, so the loop changes the global counters. Long counter lines push the ipc
    // entries further towards the end of the page.
    for (unsigned &c : vok_hit_cnt)
        c = 0x80000000u; // the widest counter lines
    for (get_info_t *read : {&proc_net_vok_ipc_read, &proc_net_vok_pppox_stat_read}) {
        // The output for exactly one page is the yardstick. Larger lengths must be capped to it,
        // byte for byte, and INT_MAX must not overflow on the way.
        const std::string page_text = call_read(read, static_cast<int>(PAGE_SIZE));
        for (int length : {static_cast<int>(PAGE_SIZE) + 1, 8192, INT_MAX}) {
            SCOPED_TRACE(length);
            EXPECT_EQ(call_read(read, length), page_text);
        }
        // Shows that the listing really reached the bound. Otherwise the comparisons above could
        // pass with output that was merely short.
        EXPECT_EQ(page_text.substr(page_text.size() - truncation_message.size()), truncation_message);
    }
}

TEST_F(StatusFiles, reset_stat_clears_every_tunnel_count_and_nothing_else)
{
    std::vector<vok_ipc_t *> entries = add_many(130); // more entries than buckets: chains
    for (vok_ipc_t *e : entries) {
        e->towan = 11;
        e->tolan = -3;
    }
    // A forwarding counter as witness: resetting the tunnel counts must not touch it.
    vok_hit_cnt[15] = 42;
    klog_clear();
    // The write reports the bytes it took, and "reset_stat" has 10.
    EXPECT_EQ(write_file(pppox_path, "reset_stat"), 10);
    EXPECT_EQ(klog(), (std::vector<std::string>{"proc_net_vok_pppox_stat_write: reset_stat",
                                                "Reset PPPoX IP Conn Cache statistics"}));
    for (const vok_ipc_t *e : entries) {
        EXPECT_EQ(e->towan, 0);
        EXPECT_EQ(e->tolan, 0);
    }
    EXPECT_EQ(vok_hit_cnt[15], 42u);
    // The page used for the written text must be given back on success as well.
    EXPECT_EQ(pages_outstanding(), 0u);
}

TEST_F(StatusFiles, only_the_exact_command_resets)
{
    const struct {
        std::string_view text;
        bool resets;
    } cases[] = {
        {"reset_stat", true},
        {std::string_view("reset_stat\0junk", 15), true}, // the text ends at its first NUL
        {"reset_stat\n", false},
        {" reset_stat", false},
        {"reset_stat ", false},
        {"reset_sta", false},
        {"RESET_STAT", false},
    };
    vok_ipc_t *e = add(conn(ip(192, 168, 1, 10), 1025, ip(10, 0, 0, 1), 80));
    ASSERT_NE(e, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // Set anew in each round, since a matching command has zeroed it.
        e->towan = 5;
        // Text that is not the command is no error: the write still reports all its bytes as taken
        // and simply changes nothing.
        EXPECT_EQ(write_file(pppox_path, c.text), static_cast<long>(c.text.size()));
        EXPECT_EQ(e->towan, c.resets ? 0 : 5);
    }
}

TEST_F(StatusFiles, written_text_is_logged_under_the_handler_name)
{
    // The trailing newline splits the logged text into a second, empty line, and no reset message
    // follows. In "hello %s %n" the percent signs must come out unchanged, so the text may not be
    // used as a format string.
    const struct {
        const char *path;
        std::string_view text;
        std::vector<std::string> log;
    } cases[] = {
        {pppox_path, "reset_stat\n", {"proc_net_vok_pppox_stat_write: reset_stat", ""}},
        {pppox_path, "", {"proc_net_vok_pppox_stat_write: "}},
        {pppox_path, "hello %s %n", {"proc_net_vok_pppox_stat_write: hello %s %n"}},
        {ipc_path, "", {"proc_net_vok_ipc_write: "}},
        {ipc_path,
         "reset_stat",
         {"proc_net_vok_ipc_write: reset_stat", "Resetting IP Cache statistics"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " <" + std::string(c.text) + ">");
        klog_clear();
        EXPECT_EQ(write_file(c.path, c.text), static_cast<long>(c.text.size()));
        EXPECT_EQ(klog(), c.log);
    }
}

TEST_F(StatusFiles, reset_stat_on_ipc_leaves_counters_and_tunnel_counts)
{
    vok_ipc_t *e = add(conn(ip(192, 168, 1, 10), 1025, ip(10, 0, 0, 1), 80));
    ASSERT_NE(e, nullptr);
    e->towan = 5;
    e->tolan = 6;
    vok_hit_cnt[0] = 9;
    // The ipc file accepts the command and logs a message, but nothing is reset. The values set
    // above have to survive.
    EXPECT_EQ(write_file(ipc_path, "reset_stat"), 10);
    EXPECT_EQ(e->towan, 5);
    EXPECT_EQ(e->tolan, 6);
    EXPECT_EQ(vok_hit_cnt[0], 9u);
}

TEST_F(StatusFiles, refused_writes_return_their_error_log_nothing_and_free_the_page)
{
    std::string full_page(PAGE_SIZE, 'x');
    std::string full_page_nul = full_page;
    // The last byte of a full page decides whether it is taken, so this copy differs from
    // full_page there, and the command goes to its front.
    full_page_nul.back() = '\0';
    // 11 bytes are the command and its NUL. The text thus ends early, and the x bytes behind it
    // play no part in the comparison.
    std::memcpy(full_page_nul.data(), "reset_stat", 11);

    enum class Setup { none, null_buffer, no_page, poison_last, not_user };
    const struct {
        const char *name;
        std::string text;
        // Kept apart from the text size, since the null buffer case claims 10 bytes without having
        // any.
        unsigned long count;
        Setup setup;
        long result;
    } cases[] = {
        {"null buffer", "", 10, Setup::null_buffer, -EINVAL},
        {"one byte over a page", std::string(PAGE_SIZE + 1, 'x'), PAGE_SIZE + 1, Setup::none, -EINVAL},
        {"no free page", "reset_stat", 10, Setup::no_page, -ENOMEM},
        {"last byte unreadable", "reset_stat", 10, Setup::poison_last, -EFAULT},
        {"range outside user space", "reset_stat", 10, Setup::not_user, -EFAULT},
        {"full page without NUL", full_page, PAGE_SIZE, Setup::none, -EINVAL},
    };
    vok_ipc_t *e = add(conn(ip(192, 168, 1, 10), 1025, ip(10, 0, 0, 1), 80));
    ASSERT_NE(e, nullptr);
    for (const char *path : {ipc_path, pppox_path}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.name);
            e->towan = 5;
            // Maps at least one byte even for an empty text. Its data() still points at a readable
            // NUL.
            char *user = uspace_map(c.text.data(), std::max<size_t>(c.text.size(), 1));
            // Nine of the ten bytes can be read and the tenth cannot, so a partly copied command
            // must be dropped, not carried out.
            if (c.setup == Setup::poison_last)
                uspace_poison(user + c.count - 1, 1);
            if (c.setup == Setup::no_page)
                pages_fail_nth_alloc(1);
            const char *from = user;
            // Points at the test's own string, which was not mapped by uspace_map and so counts as
            // outside user space.
            if (c.setup == Setup::not_user)
                from = c.text.data();
            if (c.setup == Setup::null_buffer)
                from = nullptr;
            // Cleared after the setup, so the empty log below speaks for this write alone.
            klog_clear();
            EXPECT_EQ(proc_write(path, from, c.count), c.result);
            EXPECT_TRUE(klog().empty());
            // Covers the cases that fail after the page was allocated, such as an unreadable last
            // byte or a missing NUL: they must free it on the way out.
            EXPECT_EQ(pages_outstanding(), 0u);
            EXPECT_EQ(e->towan, 5);
            // Disarms the injected page failure, as the cases after it expect errors other than
            // -ENOMEM.
            pages_fail_nth_alloc(0);
        }
    }
    // A full page is taken when its last byte is the NUL.
    klog_clear();
    EXPECT_EQ(write_file(pppox_path, full_page_nul), static_cast<long>(PAGE_SIZE));
    EXPECT_EQ(klog(), (std::vector<std::string>{"proc_net_vok_pppox_stat_write: reset_stat",
                                                "Reset PPPoX IP Conn Cache statistics"}));
    // Still 5 from the last refused write, so the 0 shows that the full page was read as the
    // command.
    EXPECT_EQ(e->towan, 0);
    EXPECT_EQ(pages_outstanding(), 0u);
}

TEST_F(StatusFiles, every_attach_shows_zero_counters_even_a_failing_one)
{
    vok_hit_cnt[0] = 4;
    osl_t *second = osl_attach("drv2");
    vok_t *vi = vok_attach_fn(second, "eth1", nullptr, nullptr, nullptr);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(read_file(ipc_path), ipc_empty_text);

    // Set again because the successful attach has just cleared it.
    vok_hit_cnt[0] = 4;
    osl_fail_nth_alloc(1); // the instance block: the tables exist already
    // The attach fails, yet the counters are back at zero, so the clearing does not depend on the
    // instance being created.
    EXPECT_EQ(vok_attach_fn(second, "eth2", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(read_file(ipc_path), ipc_empty_text);
    // The instance was attached with this osl handle, so it goes first and the handle after it.
    vi->fn.detach(vi);
    EXPECT_EQ(osl_detach(second), 0u);
}

TEST_F(StatusFilesLoaded, before_the_cache_exists_listings_show_headers_and_reset_touches_nothing)
{
    // Loading the module does not create the table. Both read handlers and the reset have to cope
    // with the null pointer.
    ASSERT_EQ(kernel()->ipc_tbl, nullptr);
    vok_hit_cnt[0] = 1;
    std::string expected = ipc_empty_text;
    // Shows that the counters are listed without a table, while the entry count stays at 0.
    expected.replace(expected.find("enter : 0"), 9, "enter : 1");
    EXPECT_EQ(read_file(ipc_path), expected);
    EXPECT_EQ(call_read(&proc_net_vok_ipc_read, 0), expected);
    EXPECT_EQ(read_file(pppox_path), pppox_header_text);
    klog_clear();
    EXPECT_EQ(write_file(pppox_path, "reset_stat"), 10);
    EXPECT_EQ(klog(), (std::vector<std::string>{"proc_net_vok_pppox_stat_write: reset_stat",
                                                "Reset PPPoX IP Conn Cache statistics"}));
    // Any bottom-half disable must be undone on the path without a table too.
    EXPECT_EQ(bh_depth(), 0);
}

TEST_F(StatusFilesLoaded, files_exist_with_their_handlers_from_load_to_unload)
{
    const struct {
        const char *path;
        get_info_t *read;
        write_proc_t *write;
    } files[] = {
        {ipc_path, &proc_net_vok_ipc_read, &proc_net_vok_ipc_write},
        {pppox_path, &proc_net_vok_pppox_stat_read, &proc_net_vok_pppox_stat_write},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        const proc_dir_entry *e = proc_lookup(f.path);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->parent, proc_lookup("net/vok"));
        EXPECT_FALSE(e->is_dir);
        // Function pointers are compared, so swapping the handlers of the two files would be
        // noticed.
        EXPECT_EQ(e->get_info, f.read);
        EXPECT_EQ(e->write_proc, f.write);
        EXPECT_NE(e->owner, nullptr);
    }
    // Looked up before the unload, because the entries are gone after it.
    EXPECT_EQ(proc_lookup(ipc_path)->owner, proc_lookup(pppox_path)->owner);
    unload();
    EXPECT_EQ(proc_lookup(ipc_path), nullptr);
    EXPECT_EQ(proc_lookup(pppox_path), nullptr);
}

TEST(StatusFilesDeath, a_file_that_cannot_be_created_halts_the_system)
{
    // The directory is the first proc creation of a load, the files follow.
    const struct {
        // Creation 1 is the directory, so 2 fails the ipc file and 3 the pppox_stat file.
        unsigned nth;
        const char *message;
    } cases[] = {{2, "cannot create ipc file"}, {3, "cannot create pppox_stat file"}};
    for (const auto &c : cases) {
        // The block runs in a child process. Reset, injected failure and load belong inside it, so
        // the panic ends the child and the test process keeps its own state.
        EXPECT_DEATH(
            {
                kernel_model_reset();
                proc_fail_nth_create(c.nth);
                kmod_load(&vok_module);
            },
            std::string("Kernel panic - not syncing: ") + c.message);
    }
}

} // namespace
} // namespace vok::test
