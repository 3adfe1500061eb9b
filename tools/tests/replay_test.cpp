// The replay run on the home-router example: what it writes for the
// frames the engine refuses, and what it does with frames a capture cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "frames/frame_builder.hpp"
#include "replay/pcap_io.hpp"
#include "replay/replay_run.hpp"
#include "replay/scenario.hpp"
#include "vok/counters.h"

namespace vok::tools {

// Frames come from the shared frame builder.
using namespace vok::frames;
namespace {

namespace fs = std::filesystem;

// The environment variable wins over the path compiled in as VOK_SOURCE_EXAMPLE_DIR, so the same
// binary can run against a copy of the example elsewhere.
fs::path example_dir()
{
    const char *dir = std::getenv("VOK_EXAMPLE_DIR");
    return dir ? fs::path(dir) : fs::path(VOK_SOURCE_EXAMPLE_DIR);
}

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string
// rather than an error, so a missing file shows up in the caller's checks.
std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function. After a
// load failure the test is already marked failed and goes on with an empty Scenario.
Scenario example_scenario()
{
    LoadResult r = load_scenario(read_text(example_dir() / "scenario.json"));
    EXPECT_TRUE(r.scenario) << format_problems("scenario.json", r.problems);
    return r.scenario ? *r.scenario : Scenario{};
}

// Copies the bytes out of each record, since f is reused for the next one. The loop ends the same
// way at the end of the file and at a read error, so callers compare the count or the contents.
std::vector<std::vector<uint8_t>> all_frames(const fs::path &path)
{
    std::string error;
    auto r = CaptureReader::open_file(path.string(), error);
    EXPECT_TRUE(r) << error;
    std::vector<std::vector<uint8_t>> frames;
    CapturedFrame f;
    while (r && r->next(f))
        frames.emplace_back(f.bytes.begin(), f.bytes.end());
    return frames;
}

// Gives each test its own temporary directory, so that outputs of one run cannot be taken for
// those of another.
class ReplayOfExample : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal. The assignment to out_ copies the name before the array goes away.
        char tmpl[] = "/tmp/vok-replay-test-XXXXXX";
        out_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(out_); }

    // Opens new readers on each call: a reader is moved into its input and used up by the run. The
    // order follows the captures of the scenario.
    std::vector<ReplayInput> example_inputs(const Scenario &s)
    {
        std::vector<ReplayInput> inputs;
        for (const Capture &c : s.captures) {
            std::string error;
            auto reader = CaptureReader::open_file((example_dir() / c.file).string(), error);
            EXPECT_TRUE(reader) << error;
            inputs.push_back({c.dev, c.file, std::move(reader)});
        }
        return inputs;
    }

    fs::path out_;
};

TEST_F(ReplayOfExample, refused_frames_reach_the_slow_path_byte_for_byte)
{
    Scenario s = example_scenario();
    Summary summary;
    std::string error;
    ASSERT_EQ(run_replay(s, example_inputs(s), {out_, false, {}}, summary, error), exit_ok) << error;
    // Without a refused frame, both lists compared below would be empty and the test would pass
    // without proving anything.
    ASSERT_GT(summary.refused, 0u);
    // gtest evaluates the streamed message only on failure, so front() is never called on an empty
    // list.
    EXPECT_TRUE(summary.warnings.empty()) << summary.warnings.front();

    // Original frames by capture name, the same name that example_inputs gives the replay and that
    // the verdict rows refer to.
    std::map<std::string, std::vector<std::vector<uint8_t>>> inputs;
    for (const Capture &c : s.captures)
        inputs[c.file] = all_frames(example_dir() / c.file);
    std::vector<std::vector<uint8_t>> expected;
    std::istringstream verdicts(read_text(out_ / "verdicts.tsv"));
    std::string line;
    std::getline(verdicts, line); // header
    while (std::getline(verdicts, line)) {
        std::vector<std::string> col;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, '\t');)
            col.push_back(f);
        ASSERT_EQ(col.size(), 9u) << line;
        if (col[3] != "refused")
            continue;
        // Column 6 names the source frame as file#number, counted from 1. For "cut.pcap#1" the
        // hash is at 8, the file is "cut.pcap" and the index is 1 - 1 = 0.
        auto hash = col[6].find('#');
        const auto &frames = inputs.at(col[6].substr(0, hash));
        expected.push_back(frames.at(std::stoul(col[6].substr(hash + 1)) - 1));
    }
    EXPECT_EQ(expected.size(), summary.refused);
    // Vector equality checks the order too: the slow path file must hold the refused frames in the
    // order of their verdict rows.
    EXPECT_EQ(all_frames(out_ / "slowpath.pcap"), expected);
}

// A capture record that holds fewer bytes than the frame had on the wire.
void write_cut_capture(const fs::path &path, const std::vector<uint8_t> &full_frame)
{
    std::string error;
    auto w = CaptureWriter::create(path.string(), error);
    ASSERT_TRUE(w) << error;
    w->write(1700000000000000u, full_frame);
    w->write(1700000000010000u, full_frame);
    // The writer must be closed before the file is patched, so that the record is on disk.
    ASSERT_TRUE(w->close(error)) << error;
    // Make the first record claim 100 more bytes on the wire than it holds.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The pcap file header takes 24 bytes, and the length on the wire sits 12 bytes into the
    // record header that follows. The stored length at offset 8 stays as it was, so the record
    // still reads properly.
    f.seekp(24 + 12);
    // For the 42-byte frame used below this gives 142 bytes on the wire with 42 held.
    uint32_t wire = static_cast<uint32_t>(full_frame.size() + 100);
    f.write(reinterpret_cast<const char *>(&wire), sizeof wire);
}

TEST_F(ReplayOfExample, frames_cut_in_the_capture_are_skipped_not_offered)
{
    Scenario s = example_scenario();
    // 14 bytes of Ethernet header and 28 of ARP body. Only the broadcast destination and the type
    // 0x0806 are filled in.
    std::vector<uint8_t> arp(42, 0);
    std::fill(arp.begin(), arp.begin() + 6, 0xff);
    arp[12] = 0x08;
    arp[13] = 0x06;
    write_cut_capture(out_ / "cut.pcap", arp);
    std::string error;
    auto reader = CaptureReader::open_file((out_ / "cut.pcap").string(), error);
    ASSERT_TRUE(reader) << error;
    std::vector<ReplayInput> inputs;
    inputs.push_back({*s.device_index("eth0"), "cut.pcap", std::move(reader)});

    Summary summary;
    ASSERT_EQ(run_replay(s, std::move(inputs), {out_ / "out", false, {}}, summary, error), exit_ok)
        << error;
    // Both records count as read, but only the second, whole one gets as far as being refused.
    EXPECT_EQ(summary.frames_in, 2u);
    EXPECT_EQ(summary.skipped, 1u);
    EXPECT_EQ(summary.refused, 1u);
    EXPECT_EQ(std::count_if(summary.warnings.begin(), summary.warnings.end(),
                            [](const std::string &w) {
                                return w.find("eth0: 1 of its 2 frames are cut in the capture") == 0;
                            }),
              1);
    // One entry for two frames shows that the cut frame was never handed to the engine.
    EXPECT_EQ(summary.counters[VOK_HIT_enter], 1u);
    std::string verdicts = read_text(out_ / "out" / "verdicts.tsv");
    EXPECT_NE(verdicts.find("1\t0.000000\teth0\tskipped\t-\t-\tcut.pcap#1\tarp\t-\n"), std::string::npos)
        << verdicts;
}

TEST_F(ReplayOfExample, capture_cut_in_a_record_ends_the_run_with_its_own_code_after_the_outputs)
{
    Scenario s = example_scenario();
    const Capture &lan = s.captures.front();
    fs::copy_file(example_dir() / lan.file, out_ / "cut.pcap");
    // Taking 10 bytes off the end damages only the last record, so each frame before it can still
    // be read. That is why frames_whole is one less than the full count.
    fs::resize_file(out_ / "cut.pcap", fs::file_size(out_ / "cut.pcap") - 10);
    const size_t frames_whole = all_frames(example_dir() / lan.file).size() - 1;
    std::string error;
    auto reader = CaptureReader::open_file((out_ / "cut.pcap").string(), error);
    ASSERT_TRUE(reader) << error;
    std::vector<ReplayInput> inputs;
    inputs.push_back({lan.dev, "cut.pcap", std::move(reader)});

    Summary summary;
    EXPECT_EQ(run_replay(s, std::move(inputs), {out_ / "out", false, {}}, summary, error),
              exit_capture_unreadable);
    EXPECT_NE(error.find("incomplete replay: " + (out_ / "cut.pcap").string() +
                         ": read error after frame " + std::to_string(frames_whole)),
              std::string::npos)
        << error;
    EXPECT_EQ(summary.frames_in, frames_whole);
    ASSERT_FALSE(summary.warnings.empty());
    EXPECT_NE(summary.warnings.back().find("incomplete replay"), std::string::npos);
    // What was replayed is written: one verdict per frame read, the status texts.
    std::istringstream verdicts(read_text(out_ / "out" / "verdicts.tsv"));
    size_t lines = 0;
    for (std::string line; std::getline(verdicts, line);)
        lines++;
    // The header line plus one row for each frame read before the error.
    EXPECT_EQ(lines, 1 + frames_whole);
    EXPECT_TRUE(fs::exists(out_ / "out" / "ipc"));
}

TEST_F(ReplayOfExample, largest_frame_that_gains_a_tag_is_written_cut_with_a_warning)
{
    // The frame built below goes from the station on lan to the one on wan, whose bridge entry
    // adds a tag with vid 5, so forwarding makes the frame longer.
    LoadResult r = load_scenario(R"({
      "clients": [{"name": "et0"}],
      "devices": [{"name": "lan", "mac": "02:00:00:00:00:01", "isbridge": true},
                  {"name": "wan", "mac": "02:00:00:00:00:02", "isbridge": true}],
      "bridge": [{"ea": "02:00:00:00:01:01", "txifp": "lan"},
                 {"ea": "02:00:00:00:02:02", "txifp": "wan", "vid": 5, "action": "tag"}]
    })");
    ASSERT_TRUE(r.scenario) << format_problems("t", r.problems);
    const Scenario &s = *r.scenario;
    Bytes udp = udp_datagram(0xC0A80102, 0xC6130101, 1000, 53, Bytes(64, 0));
    Bytes packet = ipv4_packet({.src = 0xC0A80102, .dst = 0xC6130101, .proto = proto_udp}, udp);
    Bytes frame = ether_frame({2, 0, 0, 0, 2, 2}, {2, 0, 0, 0, 1, 1}, ether_type_ipv4, packet);
    // Fills the frame up to the largest record, leaving no room for the tag.
    frame.resize(pcap_record_max); // padding behind the IPv4 packet
    std::string error;
    {
        auto w = CaptureWriter::create((out_ / "big.pcap").string(), error);
        ASSERT_TRUE(w) << error;
        w->write(1700000000000000u, frame);
        ASSERT_TRUE(w->close(error)) << error;
    }
    std::vector<ReplayInput> inputs;
    inputs.push_back({*s.device_index("lan"), "big.pcap",
                      CaptureReader::open_file((out_ / "big.pcap").string(), error)});
    ASSERT_TRUE(inputs.back().reader) << error;

    Summary summary;
    ASSERT_EQ(run_replay(s, std::move(inputs), {out_ / "out", false, {}}, summary, error), exit_ok)
        << error;
    EXPECT_EQ(summary.forwarded, 1u);
    ASSERT_EQ(summary.warnings.size(), 1u);
    EXPECT_NE(summary.warnings[0].find("wan.pcap: 1 frames longer than 262144 bytes are written cut"),
              std::string::npos)
        << summary.warnings[0];
    auto sent = CaptureReader::open_file((out_ / "out" / "wan.pcap").string(), error);
    ASSERT_TRUE(sent) << error;
    CapturedFrame f;
    ASSERT_TRUE(sent->next(f)) << sent->error();
    // The tag adds 4 bytes: 262148 on the wire, of which the record keeps the first 262144.
    EXPECT_EQ(f.wire_len, pcap_record_max + 4);
    EXPECT_EQ(f.bytes.size(), pcap_record_max);
    // The tag follows the two 6-byte addresses, so its first byte is at offset 12.
    EXPECT_EQ(f.bytes[12], 0x81); // the tag
    EXPECT_FALSE(sent->next(f));
    EXPECT_EQ(sent->error(), "");
}

TEST_F(ReplayOfExample, unwritable_output_directory_is_bad_input)
{
    Scenario s = example_scenario();
    // A regular file where a parent directory is needed makes creation fail whatever the user's
    // permissions, even for root. The temporary stream closes the file at the end of the
    // statement.
    std::ofstream(out_ / "file") << "x";
    Summary summary;
    std::string error;
    EXPECT_EQ(run_replay(s, example_inputs(s), {out_ / "file" / "out", false, {}}, summary, error),
              exit_bad_input);
    EXPECT_NE(error.find("cannot create the output directory"), std::string::npos) << error;
    // The run must fail before it reads a frame.
    EXPECT_EQ(summary.frames_in, 0u);
}

} // namespace
} // namespace vok::tools
