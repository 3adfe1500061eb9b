// Captures in and out: the pcap reader and writer, the merge of several
// captures into one stream, and the tick counter that follows the time
// stamps.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <pcap/pcap.h>

#include "replay/replay_run.hpp"
#include "replay/pcap_io.hpp"

namespace vok::tools {
namespace {

class TempDir {
public:
    TempDir()
    {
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
    ASSERT_TRUE(w) << error;
    for (auto [ts, tag] : frames) {
        std::vector<uint8_t> bytes(60, 0);
        bytes[0] = tag;
        w->write(ts, bytes);
    }
    ASSERT_TRUE(w->close(error)) << error;
}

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
    std::filesystem::resize_file(dir.file("a.pcap"), std::filesystem::file_size(dir.file("a.pcap")) - 10);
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

TEST(Capture, ticks_follow_the_time_stamps_at_100_a_second)
{
    const uint64_t t0 = 1700000000000000u;
    EXPECT_EQ(ticks_at(t0, t0, 0), 1u);
    EXPECT_EQ(ticks_at(t0 + 9999, t0, 1), 1u);
    EXPECT_EQ(ticks_at(t0 + 10000, t0, 1), 2u);
    EXPECT_EQ(ticks_at(t0 + 1500000, t0, 2), 151u);
    // A frame out of order does not turn the clock back.
    EXPECT_EQ(ticks_at(t0 + 20000, t0, 151), 151u);
    EXPECT_EQ(ticks_at(t0 - 5000000, t0, 151), 151u);
}

} // namespace
} // namespace vok::tools
