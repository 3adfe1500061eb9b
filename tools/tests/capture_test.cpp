// Captures in and out: the pcap reader and writer, the merge of several
// captures into one stream, and the tick counter that follows the time
// stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <pcap/pcap.h>

#include "replay/pcap_io.hpp"
#include "replay/replay_run.hpp"

namespace vok::tools {
namespace {

// Checks capture reading and writing by round trips through real files. Captures come from
// write_capture, from bytes put together by hand or from libpcap itself; a CaptureReader or
// FrameMerge then reads them, and the tests compare frames, time stamps and error text. A reader's
// next gives false both at the end of a capture and on a failure, so error has to be asked
// afterwards to tell the two apart. A test that needs files makes its own TempDir, which deletes
// them when the test ends; the tick test is plain arithmetic.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vok-tools-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Writes frames whose first byte tells them apart.
void write_capture(const std::string &path, std::initializer_list<std::pair<uint64_t, uint8_t>> frames)
{
    std::string error;
    auto w = CaptureWriter::create(path, error);
    // A failed ASSERT returns from this helper only, which is why the helper returns void; the
    // calling test still runs on.
    ASSERT_TRUE(w) << error;
    for (auto [ts, tag] : frames) {
        std::vector<uint8_t> bytes(60, 0);
        bytes[0] = tag;
        w->write(ts, bytes);
    }
    ASSERT_TRUE(w->close(error)) << error;
}

// ASSERT cannot be used in a function that returns a value, so a failed open is recorded with
// EXPECT and the null reader goes back to the caller.
std::unique_ptr<CaptureReader> open(const std::string &path)
{
    std::string error;
    auto r = CaptureReader::open_file(path, error);
    EXPECT_TRUE(r) << error;
    return r;
}

TEST(Capture, written_frames_read_back_with_their_time_stamps)
{
    TempDir dir;
    write_capture(dir.file("a.pcap"), {{1700000000123456u, 7}, {1700000001000001u, 8}});
    auto r = open(dir.file("a.pcap"));
    ASSERT_TRUE(r);
    CapturedFrame f;
    ASSERT_TRUE(r->next(f));
    EXPECT_EQ(f.ts_us, 1700000000123456u);
    EXPECT_EQ(f.bytes.size(), 60u);
    EXPECT_EQ(f.wire_len, 60u);
    EXPECT_EQ(f.bytes[0], 7);
    EXPECT_EQ(f.number, 1u);
    ASSERT_TRUE(r->next(f));
    EXPECT_EQ(f.ts_us, 1700000001000001u);
    EXPECT_EQ(f.number, 2u);
    EXPECT_FALSE(r->next(f));
    EXPECT_EQ(r->error(), "");
}

// Time stamps at the ends of what the formats hold: a pcap record's 32-bit
// seconds past 2038 (which libpcap hands over as negative), and a pcapng
// time stamp in whole seconds beyond what 64 bits of microseconds hold;
// neither may wrap round to a time before the frames that came first.
TEST(Capture, time_stamps_at_the_ends_of_the_formats_keep_their_order)
{
    TempDir dir;
    // Appends the low byte first: 0xa1b2c3d4 becomes d4 c3 b2 a1, which tells libpcap that the
    // file is little-endian with microsecond stamps.
    auto le32 = [](std::string &b, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b += static_cast<char>(v >> (8 * i));
    };
    const std::string frame(60, '\x01');
    std::string pcap;
    for (uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, 1u})
        le32(pcap, v);
    // 0x80000000 is the first second that a signed 32-bit value cannot hold. The record header is
    // seconds, microseconds (5), bytes captured and bytes on the wire (both 60).
    for (uint32_t seconds : {100u, 0x80000000u, 0xffffffffu}) {
        for (uint32_t v : {seconds, 5u, 60u, 60u})
            le32(pcap, v);
        pcap += frame;
    }
    std::ofstream(dir.file("late.pcap"), std::ios::binary) << pcap;
    // One section, an interface counting whole seconds (if_tsresol 0), a
    // frame at second 1 and one at second 2^62.
    std::string ng;
    for (uint32_t v : {0x0A0D0D0Au, 28u, 0x1A2B3C4Du, 1u, 0xffffffffu, 0xffffffffu, 28u})
        le32(ng, v);
    // The option word 0x00010009 is code 9 with length 1, so its value takes one byte and three of
    // padding. With the seven words the block comes to the 28 bytes given at both of its ends.
    for (uint32_t v : {1u, 28u, 1u, 0u, 0x00010009u, 0u, 28u})
        le32(ng, v);
    ng[ng.size() - 8] = 0; // if_tsresol = 10^-0, then opt_endofopt
    // The stamp is split into a high and a low word: 0 and 1 make second 1, 0x40000000 and 0 make
    // 2^62. The block length 92 is 28 bytes of header, 60 of frame and 4 for the repeated length.
    for (uint32_t high : {0u, 0x40000000u}) {
        for (uint32_t v : {6u, 92u, 0u, high, high ? 0u : 1u, 60u, 60u})
            le32(ng, v);
        ng += frame;
        le32(ng, 92u);
    }
    std::ofstream(dir.file("far.pcapng"), std::ios::binary) << ng;

    for (const char *name : {"late.pcap", "far.pcapng"}) {
        auto r = open(dir.file(name));
        ASSERT_TRUE(r) << name;
        std::vector<uint64_t> stamps;
        for (CapturedFrame f; r->next(f);)
            stamps.push_back(f.ts_us);
        EXPECT_EQ(r->error(), "") << name;
        ASSERT_GE(stamps.size(), 2u) << name;
        EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << name;
        EXPECT_GT(stamps.back(), 1000000u * 0x7fffffffu) << name;
    }
    auto r = open(dir.file("late.pcap"));
    CapturedFrame f;
    ASSERT_TRUE(r->next(f) && r->next(f));
    // 2^31 seconds and 5 microseconds are 2147483648000005; the ull suffix keeps the product in 64
    // bits.
    EXPECT_EQ(f.ts_us, 0x80000000ull * 1000000u + 5u);
}

// At time 30 both inputs have a frame ready. The input added first wins the tie and gives both b
// and c before y, so the order of the add calls is part of the result.
TEST(Capture, merge_orders_by_time_then_by_input)
{
    TempDir dir;
    write_capture(dir.file("a.pcap"), {{10, 'a'}, {30, 'b'}, {30, 'c'}});
    write_capture(dir.file("b.pcap"), {{20, 'x'}, {30, 'y'}, {40, 'z'}});
    FrameMerge merge;
    merge.add(open(dir.file("a.pcap")));
    merge.add(open(dir.file("b.pcap")));
    std::string order;
    FrameMerge::Frame f;
    while (merge.next(f))
        order += static_cast<char>(f.frame.bytes[0]);
    EXPECT_EQ(order, "axbcyz");
    EXPECT_TRUE(merge.errors().empty());
}

TEST(Capture, capture_of_another_link_type_is_refused)
{
    TempDir dir;
    // A dead handle writes a valid file header with no packets, so the link type is the one thing
    // left to refuse.
    pcap_t *p = pcap_open_dead(DLT_RAW, 65535);
    pcap_dumper_t *d = pcap_dump_open(p, dir.file("raw.pcap").c_str());
    ASSERT_NE(d, nullptr);
    pcap_dump_close(d);
    pcap_close(p);
    std::string error;
    EXPECT_FALSE(CaptureReader::open_file(dir.file("raw.pcap"), error));
    EXPECT_NE(error.find("is not Ethernet"), std::string::npos) << error;
    EXPECT_FALSE(CaptureReader::open_file(dir.file("missing.pcap"), error));
    EXPECT_NE(error.find("missing.pcap"), std::string::npos) << error;
}

TEST(Capture, cut_capture_reports_where_reading_stopped)
{
    TempDir dir;
    write_capture(dir.file("a.pcap"), {{10, 'a'}, {20, 'b'}});
    // The last 10 bytes belong to the second frame's 60, so its record promises more than the file
    // holds. The first frame must still be delivered, and the message counts up to it.
    std::filesystem::resize_file(dir.file("a.pcap"),
                                 std::filesystem::file_size(dir.file("a.pcap")) - 10);
    auto r = open(dir.file("a.pcap"));
    ASSERT_TRUE(r);
    CapturedFrame f;
    EXPECT_TRUE(r->next(f));
    EXPECT_FALSE(r->next(f));
    EXPECT_NE(r->error().find("read error after frame 1"), std::string::npos) << r->error();
}

TEST(Capture, frame_beyond_the_largest_record_is_written_cut_and_the_file_stays_readable)
{
    TempDir dir;
    std::string error;
    auto w = CaptureWriter::create(dir.file("big.pcap"), error);
    ASSERT_TRUE(w) << error;
    // The record is cut to pcap_record_max bytes while wire_len keeps the true length, 4 more. The
    // 60-byte frame behind it shows that the next record still starts where a reader looks for it.
    std::vector<uint8_t> tagged(pcap_record_max + 4, 0x5a); // the largest frame, then tagged
    w->write(10, tagged);
    w->write(20, std::vector<uint8_t>(60, 1));
    EXPECT_EQ(w->frames_cut(), 1u);
    ASSERT_TRUE(w->close(error)) << error;

    auto r = open(dir.file("big.pcap"));
    ASSERT_TRUE(r);
    CapturedFrame f;
    ASSERT_TRUE(r->next(f)) << r->error();
    EXPECT_EQ(f.bytes.size(), pcap_record_max);
    EXPECT_EQ(f.wire_len, pcap_record_max + 4);
    ASSERT_TRUE(r->next(f)) << r->error();
    EXPECT_EQ(f.bytes.size(), 60u);
    EXPECT_FALSE(r->next(f));
    EXPECT_EQ(r->error(), "");
}

// The tick is the microseconds since t0 divided by 10000, plus 1, and not below the last tick,
// which is the third argument: 1500000 / 10000 + 1 = 151.
TEST(Capture, ticks_follow_the_time_stamps_at_100_a_second)
{
    const uint64_t t0 = 1700000000000000u;
    EXPECT_EQ(ticks_at(t0, t0, 0), 1u);
    EXPECT_EQ(ticks_at(t0 + 9999, t0, 1), 1u);
    EXPECT_EQ(ticks_at(t0 + 10000, t0, 1), 2u);
    EXPECT_EQ(ticks_at(t0 + 1500000, t0, 2), 151u);
    // A frame out of order does not turn the clock back.
    EXPECT_EQ(ticks_at(t0 + 20000, t0, 151), 151u);
    // This stamp lies before t0, where a plain unsigned difference would wrap to a huge tick.
    EXPECT_EQ(ticks_at(t0 - 5000000, t0, 151), 151u);
}

} // namespace
} // namespace vok::tools
