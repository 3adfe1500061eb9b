// What a replay tells about itself: the entry and flow of every frame, the
// per-entry and unmatched-flow tables with the likely mistake, the checks
// of the captures (both directions captured, the same file twice, a pcapng
// of several interfaces), the annotated pcapng and the tidying of the
// output directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "frames/frame_builder.hpp"
#include "replay/accounting.hpp"
#include "replay/capture_inputs.hpp"
#include "replay/frame_facts.hpp"
#include "replay/pcap_io.hpp"
#include "replay/pcapng.hpp"
#include "replay/replay_run.hpp"
#include "replay/report_page.hpp"
#include "replay/scenario.hpp"
#include "vok/counters.h"

namespace vok::tools {

// Frames come from the shared frame builder.
using namespace vok::frames;
namespace {

namespace fs = std::filesystem;

// Replays small hand-built captures through a scenario and checks what the replay says about them.
// In the fixture tests JSON goes through load to a Scenario, frames go through write_pcap or
// write_pcapng to a file, and source, open_captures and run_replay turn these into a Summary and
// the files in out/. Later tests call single stages with prepared input: Accounting, the pcapng
// reader, read_frame_facts, the report page and the JSON summary. The address constants and
// router_json must agree with each other, because the frames are built from the former and matched
// against the latter.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// lan_mac and wan_mac repeat the device addresses of router_json. A frame counts as sent by the
// device itself when its source is that address, so the two places have to change together.
// laptop_mac and isp_mac are the dhost values of web-in and web-out.
constexpr Mac lan_mac = {0x02, 0, 0, 0, 0, 0x01};
constexpr Mac wan_mac = {0x02, 0, 0, 0, 0, 0x02};
constexpr Mac laptop_mac = {0x02, 0, 0, 0, 0x01, 0x0a};
constexpr Mac isp_mac = {0x02, 0, 0, 0, 0xff, 0x01};
// These are in host order, like the scenario's own values. web is the dip of web-out and public_ip
// its nat_ip.
constexpr uint32_t laptop = ip(192, 168, 1, 10);
constexpr uint32_t web = ip(198, 19, 1, 80);
constexpr uint32_t public_ip = ip(198, 18, 0, 2);

// A router with one NATed web connection whose reply entry was written
// with the addresses after translation (the usual mistake), and an entry
// no frame uses.
constexpr const char *router_json = R"({
  "name": "wrong-direction",
  "clients": [{"name": "et0"}],
  "devices": [
    {"name": "lan0", "mac": "02:00:00:00:00:01"},
    {"name": "wan0", "mac": "02:00:00:00:00:02"}
  ],
  "connections": [
    {"name": "web-out", "proto": "tcp", "sip": "192.168.1.10", "sp": 40001, "dip": "198.19.1.80", "dp": 80,
     "action": "snat", "nat_ip": "198.18.0.2", "nat_port": 61001, "dhost": "02:00:00:00:ff:01", "txif": "wan0"},
    {"name": "web-in", "proto": "tcp", "sip": "198.19.1.80", "sp": 80, "dip": "192.168.1.10", "dp": 40001,
     "action": "dnat", "nat_ip": "192.168.1.10", "nat_port": 40001, "dhost": "02:00:00:00:01:0a", "txif": "lan0"},
    {"name": "dns-out", "proto": "udp", "sip": "192.168.1.10", "sp": 53001, "dip": "198.19.2.53", "dp": 53,
     "action": "snat", "nat_ip": "198.18.0.2", "nat_port": 61002, "dhost": "02:00:00:00:ff:01", "txif": "wan0"}
  ]
})";

Scenario load(const std::string &json)
{
    // A scenario with problems gives an empty one after the failure is recorded, with the list of
    // problems in the test output.
    LoadResult r = load_scenario(json);
    EXPECT_TRUE(r.scenario) << format_problems("test.json", r.problems);
    return r.scenario ? *r.scenario : Scenario{};
}

Bytes tcp_frame(const Mac &dst, const Mac &src, uint32_t sip, uint16_t sp, uint32_t dip, uint16_t dp)
{
    // The addresses go into the segment as well as the packet because the TCP checksum covers
    // them. The segment is an ACK without payload, so frames built from the same arguments are
    // identical.
    Bytes seg = tcp_segment(sip, dip, {sp, dp, 1, 1, tcp_ack, 65535}, {});
    return ether_frame(dst, src, ether_type_ipv4, ipv4_packet({sip, dip, proto_tcp}, seg));
}

// This is exactly the tuple of the web-out entry, so it is forwarded.
Bytes web_out() { return tcp_frame(lan_mac, laptop_mac, laptop, 40001, web, 80); }
Bytes web_reply() { return tcp_frame(wan_mac, isp_mac, web, 80, public_ip, 61001); }
// What lan0 itself sent to the laptop (the router's name server answering),
// as a capture of both directions holds it.
Bytes sent_by_lan0()
{
    constexpr uint32_t router = ip(192, 168, 1, 1);
    Bytes dgram = udp_datagram(router, laptop, 53, 53001, Bytes(20, 0));
    return ether_frame(laptop_mac, lan_mac, ether_type_ipv4,
                       ipv4_packet({router, laptop, proto_udp}, dgram));
}

struct TimedFrame {
    // Microseconds since the epoch, the unit in which the writers take it.
    uint64_t ts_us;
    Bytes bytes;
};

// start is raised before it is used, so the first frame is stamped start + 1000 and not start.
std::vector<TimedFrame> timed(std::initializer_list<Bytes> frames, uint64_t start)
{
    std::vector<TimedFrame> out;
    for (const Bytes &b : frames)
        out.push_back({start += 1000, b});
    return out;
}

// The stamps run from +1000 to +5000, three frames of the laptop's connection with two of lan0's
// own between them.
const std::vector<TimedFrame> lan_frames = timed(
    {web_out(), sent_by_lan0(), web_out(), sent_by_lan0(), web_out()}, 1700000000000000u);
// Starting 500 later puts these at +1500 to +4500, each between two LAN frames. Merged by time,
// the nine frames alternate and both begin and end with lan0.
const std::vector<TimedFrame> wan_frames = timed(
    {web_reply(), web_reply(), web_reply(), web_reply()}, 1700000000000500u);

// Gives each test an empty directory for its captures and, where it asks for one, an out/ beneath
// it. The helpers cover the usual case in which opening and running succeed; tests of refusals
// call open_captures or run_replay themselves.
class ReplayExplains : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vok-explains-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write_pcap(const std::string &name, const std::vector<TimedFrame> &frames)
    {
        std::string error, path = (dir_ / name).string();
        auto w = CaptureWriter::create(path, error);
        EXPECT_TRUE(w) << error;
        for (const auto &f : frames)
            w->write(f.ts_us, f.bytes);
        // A capture is read back only after this close, so a failure to write it is reported here
        // and not as a puzzling replay result.
        EXPECT_TRUE(w->close(error)) << error;
        return path;
    }

    // One pcapng file holding the frames of several named interfaces.
    std::string
    write_pcapng(const std::string &name,
                 const std::vector<std::pair<std::string, std::vector<TimedFrame>>> &interfaces)
    {
        std::string path = (dir_ / name).string();
        std::ofstream out(path, std::ios::binary);
        PcapngWriter w(out, "test");
        // Packets refer to an interface by its position among the descriptions, so all interfaces
        // are described before the first packet.
        for (const auto &[ifname, frames] : interfaces)
            w.add_interface(ifname);
        // The frames are written interface by interface, so the file as a whole is not in time
        // order although each interface's frames are. Tests that compare such a file with separate
        // captures rely on the replay sorting this out.
        for (uint32_t id = 0; id < interfaces.size(); id++)
            for (const auto &f : interfaces[id].second)
                w.add_frame(id, f.ts_us, f.bytes, static_cast<uint32_t>(f.bytes.size()), "");
        // Flushing here makes a failed write visible; the stream's destructor could not report it.
        EXPECT_TRUE(out.flush());
        return path;
    }

    // The device must exist in the scenario, as its index is taken without a check. The text "--in
    // lan0=path" is what messages quote to say which option they mean.
    CaptureSource source(const Scenario &s, const std::string &dev, const std::string &path)
    {
        return {*s.device_index(dev),       path, fs::path(path).filename().string(),
                "--in " + dev + "=" + path, {},   false};
    }

    // Opens the captures and runs them, expecting both to succeed. The warnings of opening go into
    // the summary that is then handed to the run, so a test finds them in one list. Without `out`
    // the run is given no output directory.
    int replay(const Scenario &s, const std::vector<CaptureSource> &sources, Summary &summary,
               std::optional<fs::path> out = std::nullopt)
    {
        std::vector<ReplayInput> inputs;
        std::string error;
        EXPECT_TRUE(open_captures(sources, s, inputs, summary.warnings, error)) << error;
        int rc = run_replay(s, std::move(inputs), {out, false, {}}, summary, error);
        EXPECT_EQ(rc, exit_ok) << error;
        return rc;
    }

    // out/ as a replay of the router with a third device, dmz0, left it
    // (lan.pcap fed to lan0).
    fs::path earlier_run_with_dmz0()
    {
        std::string three = router_json;
        // The text searched for is the end of the devices array, so dmz0 goes in as its last
        // element. If the layout of router_json changes there, find gives npos and replace throws.
        three.replace(three.find("\n  ],\n  \"connections\""), 0,
                      ",\n    {\"name\": \"dmz0\", \"mac\": \"02:00:00:00:00:03\"}");
        Scenario with_dmz = load(three);
        Summary first;
        // lan.pcap stays in dir_, outside out/, and later steps of the callers read it again.
        replay(with_dmz, {source(with_dmz, "lan0", write_pcap("lan.pcap", lan_frames))}, first,
               dir_ / "out");
        return dir_ / "out";
    }

    std::string read(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

bool has_warning(const Summary &s, const std::string &part)
{
    // A part of the text is enough, so a test can pin the telling words of a warning and leave the
    // rest free.
    for (const auto &w : s.warnings)
        if (w.find(part) != std::string::npos)
            return true;
    return false;
}

// Gives a pointer into the summary's own list, valid as long as that list is unchanged, or null
// when no entry has the name.
const EntryTotals *entry(const Summary &s, const std::string &name)
{
    for (const auto &e : s.entries)
        if (e.entry == name)
            return &e;
    return nullptr;
}

// Follows one mistake through all outputs. Three of the nine frames are forwarded by web-out, four
// replies find no entry because web-in has the translated tuple, and two frames are lan0's own
// answers, which a capture of both directions contains but the device never received.
TEST_F(ReplayExplains, wrong_direction_entry_and_both_directions_capture_are_explained)
{
    Scenario s = load(router_json);
    Summary summary;
    replay(s,
           {source(s, "lan0", write_pcap("lan.pcap", lan_frames)),
            source(s, "wan0", write_pcap("wan.pcap", wan_frames))},
           summary, dir_ / "out");

    // The replies are one flow, refused for want of an entry; the nearest
    // entry is the one keyed after translation.
    ASSERT_EQ(summary.unmatched_flows.size(), 2u);
    // This flow is first by time (+1500 against +2000) as well as by count (4 frames against 2),
    // so the index does not tell which of the two decides the order.
    const UnmatchedFlow &reply = summary.unmatched_flows[0];
    EXPECT_EQ(reply.flow, "tcp 198.19.1.80:80 > 198.18.0.2:61001");
    EXPECT_EQ(reply.frames, 4u);
    EXPECT_EQ(reply.bytes, 4 * web_reply().size());
    EXPECT_EQ(reply.dev, "wan0");
    EXPECT_EQ(reply.nearest, "web-in");
    EXPECT_NE(reply.hint.find("keyed by the reply's tuple after translation"), std::string::npos)
        << reply.hint;
    EXPECT_NE(reply.hint.find("key the reply direction by the tuple as it arrives"),
              std::string::npos);
    // lan0's own answers to the laptop, offered as if received: no entry
    // is missing for them.
    EXPECT_EQ(summary.unmatched_flows[1].flow, "udp 192.168.1.1:53 > 192.168.1.10:53001");
    EXPECT_EQ(summary.unmatched_flows[1].frames, 2u);
    // dns-out shares the laptop's address and port 53001 with this flow, yet must not be named:
    // the hint is about the capture, and a new entry would not help.
    EXPECT_EQ(summary.unmatched_flows[1].nearest, "");
    EXPECT_NE(summary.unmatched_flows[1].hint.find("every frame of it came from lan0's own address"),
              std::string::npos)
        << summary.unmatched_flows[1].hint;

    const EntryTotals *out = entry(summary, "web-out");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frames, 3u);
    // Bytes are counted over the whole Ethernet frame, as the captures hold it.
    EXPECT_EQ(out->bytes, 3 * web_out().size());
    EXPECT_EQ(out->kind, "connection");
    EXPECT_EQ(out->path, "$.connections[0]");
    // An entry without hits is still listed, with zero frames, which is what the warning below is
    // drawn from.
    ASSERT_TRUE(entry(summary, "web-in"));
    EXPECT_EQ(entry(summary, "web-in")->frames, 0u);

    EXPECT_TRUE(has_warning(summary, "connection web-in ($.connections[1]) was never hit"));
    EXPECT_TRUE(has_warning(summary, "connection dns-out ($.connections[2]) was never hit"));
    // The bracket is part of the text so that only the form "web-out ($.connections[0])" would
    // match, and not another mention of the name.
    EXPECT_FALSE(has_warning(summary, "web-out ("));
    EXPECT_TRUE(has_warning(summary,
                            "lan0: 2 of its 5 frames come from its own address 02:00:00:00:00:01"));
    EXPECT_TRUE(has_warning(summary, "tcpdump -Q in -i PORT"));
    // The replies carry isp_mac as their source, so nothing speaks against the WAN capture.
    EXPECT_FALSE(has_warning(summary, "wan0:"));

    EXPECT_EQ(summary.devices.size(), 2u);
    EXPECT_EQ(summary.devices[0].dev, "lan0");
    EXPECT_EQ(summary.devices[0].received, 5u);
    // lan0 transmits nothing because all the replies are refused; the three frames wan0 transmits
    // are the laptop's.
    EXPECT_EQ(summary.devices[0].transmitted, 0u);
    EXPECT_EQ(summary.devices[1].received, 4u);
    EXPECT_EQ(summary.devices[1].transmitted, 3u);

    // The expected pieces begin at a tab, in the middle of a line, so the columns before the
    // verdict may change without breaking them. "lan.pcap#1" counts within its own capture from 1,
    // and "-" fills a column that has no value.
    const std::string verdicts = read(dir_ / "out" / "verdicts.tsv");
    EXPECT_NE(
        verdicts.find(
            "\tforwarded\tstart_xmit\twan0\tlan.pcap#1\ttcp 192.168.1.10:40001 > 198.19.1.80:80\tweb-out\n"),
        std::string::npos)
        << verdicts;
    EXPECT_NE(
        verdicts.find(
            "\trefused\tipcp_not_found\t-\twan.pcap#1\ttcp 198.19.1.80:80 > 198.18.0.2:61001\t-\n"),
        std::string::npos)
        << verdicts;
    const std::string page = read(dir_ / "out" / "report.html");
    // The page holds the same flow as the summary, but with > escaped.
    EXPECT_NE(page.find("tcp 198.19.1.80:80 &gt; 198.18.0.2:61001"), std::string::npos);
    EXPECT_NE(page.find("<svg id=\"timeline\""), std::string::npos);
}

TEST_F(ReplayExplains, pcapng_of_two_interfaces_is_fed_by_interface_name)
{
    // The same nine frames are replayed twice, once from two files and once from one, and the
    // results have to agree down to the counters.
    Scenario s = load(router_json);
    Summary separate, together;
    replay(s,
           {source(s, "lan0", write_pcap("lan.pcap", lan_frames)),
            source(s, "wan0", write_pcap("wan.pcap", wan_frames))},
           separate);
    // The file lists wan0 first and the scenario lan0 first. If interfaces were matched by
    // position, the frames would reach the wrong devices.
    const std::string both = write_pcapng("both.pcapng",
                                          {{"wan0", wan_frames}, {"lan0", lan_frames}});
    // The option names lan0 only, yet the frames of wan0 must go to wan0: the interface names
    // decide when the scenario knows them.
    replay(s, {source(s, "lan0", both)}, together);
    EXPECT_EQ(together.frames_in, 9u);
    EXPECT_EQ(together.forwarded, separate.forwarded);
    EXPECT_EQ(together.refused, separate.refused);
    ASSERT_EQ(together.devices.size(), 2u);
    // Devices are reported in the scenario's order, so index 0 is lan0 whatever the order in the
    // file.
    EXPECT_EQ(together.devices[0].received, 5u);
    EXPECT_EQ(together.devices[1].received, 4u);
    EXPECT_EQ(together.counters, separate.counters);
}

// Separates what stops a replay from what only earns a warning. The table has the refusals; the
// cases after it open successfully and differ in what the warnings say.
TEST_F(ReplayExplains, captures_that_make_no_sense_are_refused_and_odd_ones_named)
{
    Scenario s = load(router_json);
    const std::string lan = write_pcap("lan.pcap", lan_frames);
    // A copy is another file with the same content, so comparing paths or file identity would not
    // find it.
    fs::copy_file(lan, dir_ / "copy.pcap");
    const std::string foreign = write_pcapng("foreign.pcapng",
                                             {{"eth7", lan_frames}, {"eth8", wan_frames}});
    // wan-only.pcapng holds the frames of both wan0 and lan0; the steps below depend on its having
    // two interfaces.
    const std::string wan_only = write_pcapng("wan-only.pcapng",
                                              {{"wan0", wan_frames}, {"lan0", lan_frames}});
    struct Case {
        const char *name;
        std::vector<CaptureSource> sources;
        // All of these parts have to occur in the one error message.
        std::vector<std::string> message;
    } cases[] = {
        {"same_file_twice",
         {source(s, "lan0", lan), source(s, "wan0", lan)},
         {"--in wan0=", "is given twice", "--in lan0="}},
        {"same_file_by_another_path",
         {source(s, "lan0", lan), source(s, "wan0", (dir_ / "." / "lan.pcap").string())},
         {"is the same file as " + lan}},
        {"a_copy",
         {source(s, "lan0", lan), source(s, "wan0", (dir_ / "copy.pcap").string())},
         {"holds the same bytes as"}},
        {"interfaces_not_in_the_scenario",
         {source(s, "lan0", foreign)},
         {"holds the frames of 2 interfaces (eth7, eth8)", "(devices: lan0, wan0)",
          "frame.interface_id"}},
    };
    // The lists and the error are new in each round, so no message of an earlier case can satisfy
    // a later one.
    for (const Case &c : cases) {
        std::vector<ReplayInput> inputs;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_FALSE(open_captures(c.sources, s, inputs, warnings, error)) << c.name;
        for (const auto &part : c.message)
            EXPECT_NE(error.find(part), std::string::npos) << c.name << ": " << error;
    }
    // Frames of several interfaces open as one input per interface.
    std::vector<ReplayInput> inputs;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(open_captures({source(s, "wan0", wan_only)}, s, inputs, warnings, error)) << error;
    ASSERT_EQ(inputs.size(), 2u);
    // The inputs come in the file's order, wan0 before lan0, and not in the scenario's.
    EXPECT_EQ(s.devices[inputs[0].dev].name, "wan0");
    EXPECT_EQ(s.devices[inputs[1].dev].name, "lan0");
    // Giving a file of both interfaces for wan0 is not odd in itself, as each interface's frames
    // still reach the device of that name.
    EXPECT_TRUE(warnings.empty());
    // A capture of one interface named like the other device: swapped?
    const std::string lan_only = write_pcapng("lan-only.pcapng", {{"lan0", lan_frames}});
    // Emptied so that the second call starts like the first. warnings was just found empty, so the
    // count below belongs to this call alone.
    inputs.clear();
    // A single interface with another device's name is taken for the device the option gives, with
    // a warning. It may be intended, so it is no error.
    ASSERT_TRUE(open_captures({source(s, "wan0", lan_only)}, s, inputs, warnings, error)) << error;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(
                  "was captured on interface lan0, which is another device of the scenario than wan0"),
              std::string::npos)
        << warnings[0];
    // The pcapng of both interfaces given for wan0, and lan0's own capture
    // besides: lan0 would get its frames twice.
    inputs.clear();
    warnings.clear();
    // Each file is fine alone; the doubling appears only when the split file and the separate
    // capture are looked at together. The replay may go on, so this too is a warning.
    ASSERT_TRUE(open_captures({source(s, "wan0", wan_only), source(s, "lan0", lan)}, s, inputs,
                              warnings, error))
        << error;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("lan0 receives the frames of 2 captures (wan-only.pcapng, lan.pcap)"),
              std::string::npos)
        << warnings[0];
}

// The annotated file is read back with the project's own readers: one for the interface of each
// packet, the other for bytes and time.
TEST_F(ReplayExplains, annotated_capture_holds_every_frame_with_its_verdict)
{
    Scenario s = load(router_json);
    Summary summary;
    replay(s,
           {source(s, "lan0", write_pcap("lan.pcap", lan_frames)),
            source(s, "wan0", write_pcap("wan.pcap", wan_frames))},
           summary, dir_ / "out");
    const std::string path = (dir_ / "out" / "replay.pcapng").string();
    std::string error;
    auto found = read_pcapng_interfaces(path, error);
    ASSERT_TRUE(found) << error;
    // Interfaces are numbered as the scenario's devices, so 0 is lan0 and 1 is wan0.
    EXPECT_EQ(found->names, (std::vector<std::string>{"lan0", "wan0"}));
    // In replay order: the two captures interleave by time.
    EXPECT_EQ(found->frame_interface, (std::vector<uint32_t>{0, 1, 0, 1, 0, 1, 0, 1, 0}));
    auto reader = CaptureReader::open_file(path, error);
    ASSERT_TRUE(reader) << error;
    CapturedFrame f;
    ASSERT_TRUE(reader->next(f));
    // web_out is compared as it was captured, before translation: the annotated file shows what
    // came in and not what was sent.
    EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.end()), web_out());
    EXPECT_EQ(f.ts_us, lan_frames[0].ts_us);
    // tool_replay_tshark reads the comments with tshark.
}

TEST_F(ReplayExplains, stale_outputs_of_an_earlier_run_are_removed_by_its_manifest)
{
    Scenario s = load(router_json);
    // This leaves dmz0.pcap and a manifest that names it. The scenario of the second run has no
    // dmz0, which makes that file stale.
    const fs::path out = earlier_run_with_dmz0();
    ASSERT_TRUE(fs::exists(out / "dmz0.pcap"));
    // None of these three files comes from the manifest: one is the user's, one has the look of a
    // leftover temporary file and one lies outside out/.
    std::ofstream(out / "notes.txt") << "mine\n";
    std::ofstream(out / ".lan0.pcap.k3XyZ1") << "left by a run that was killed\n";
    std::ofstream(dir_ / "outside.pcap") << "not an output\n";
    // Two lines that must not lead to a removal: the first leads out of the directory, the second
    // is notes.txt with a slash added. Only the plain name dmz0.pcap may be acted on.
    std::ofstream(out / "manifest.txt", std::ios::app) << "../outside.pcap\nnotes.txt/\n";

    Summary second;
    replay(s, {source(s, "lan0", (dir_ / "lan.pcap").string())}, second, out);
    EXPECT_FALSE(fs::exists(out / "dmz0.pcap"));
    EXPECT_TRUE(has_warning(second, "removed from " + out.string()));
    EXPECT_TRUE(has_warning(second, "dmz0.pcap"));
    // Files that no manifest accounts for are named to the user and left alone.
    EXPECT_TRUE(has_warning(second, "also holds files no replay wrote: .lan0.pcap.k3XyZ1, notes.txt"));
    EXPECT_TRUE(fs::exists(out / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "outside.pcap"));
    const std::string manifest = read(out / "manifest.txt");
    // The newline belongs to the text searched for, so each name has to end its line and not
    // merely begin a longer one.
    for (const char *name :
         {"lan0.pcap\n", "wan0.pcap\n", "replay.pcapng\n", "report.html\n", "verdicts.tsv\n"})
        EXPECT_NE(manifest.find(name), std::string::npos) << name << " not in\n" << manifest;
    // A removed output must leave the manifest too, or the next run would look for it again.
    EXPECT_EQ(manifest.find("dmz0"), std::string::npos);
}

// Captures given through pipes (--in lan0=<(tcpdump -w - ...)) are read
// once, as they come: nothing is read from them before libpcap reads them.
TEST_F(ReplayExplains, captures_through_pipes_are_read_once)
{
    Scenario s = load(router_json);
    // The bytes are prepared in ordinary files first and then sent through the pipes, so the
    // expected counts are the same as for files.
    const std::string lan = read(write_pcap("lan.pcap", lan_frames));
    const std::string wan = read(write_pcap("wan.pcap", wan_frames));
    // Each writer sends its capture once; a reader that opens the pipe a
    // second time (having lost what it read first) finds it closed at once
    // instead of waiting for ever.
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    std::vector<CaptureSource> sources;
    for (const auto &[dev, bytes] : {std::pair{"lan0", lan}, std::pair{"wan0", wan}}) {
        const fs::path fifo = dir_ / (std::string(dev) + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opening a pipe for writing waits until a reader opens it, so each writer needs its own
        // thread. The initialiser bytes = bytes makes a copy for the thread and also gets round
        // the limits on capturing structured bindings.
        writers.emplace_back([fifo, bytes = bytes, &done] {
            std::ofstream(fifo, std::ios::binary) << bytes;
            while (!done) {
                // Opening and closing the write end lets a second open by a reader go through and
                // see the end at once. With O_NONBLOCK the open fails when nobody reads, so the
                // thread does not hang here and keeps looking at done.
                if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        sources.push_back(source(s, dev, fifo.string()));
    }
    Summary summary;
    std::vector<ReplayInput> inputs;
    std::string error;
    // The results are only stored at this point. An ASSERT that returned before the threads are
    // joined would destroy running threads, and that ends the whole program.
    const bool opened = open_captures(sources, s, inputs, summary.warnings, error);
    const int rc = opened
                       ? run_replay(s, std::move(inputs), {std::nullopt, false, {}}, summary, error)
                       : -1;
    // Has to be set before the joins, since the writers loop until they see it.
    done = true;
    for (auto &w : writers)
        w.join();
    EXPECT_EQ(rc, exit_ok) << error;
    // All nine frames must arrive: a look ahead into a pipe would have used up the beginning of a
    // capture.
    EXPECT_EQ(summary.frames_in, lan_frames.size() + wan_frames.size());
}

// A manifest.txt that is a link (planted, or left by a copy) is not
// followed to a list of names from elsewhere, and is replaced, not written
// through.
TEST_F(ReplayExplains, a_manifest_that_is_a_link_is_not_followed)
{
    Scenario s = load(router_json);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    std::ofstream(out / "notes.txt") << "mine\n";
    // The list names notes.txt. If the link were followed, that file would pass for an output of
    // an earlier run and be removed as stale.
    std::ofstream(dir_ / "list.txt") << "notes.txt\n";
    fs::create_symlink(dir_ / "list.txt", out / "manifest.txt");
    Summary summary;
    replay(s, {source(s, "lan0", write_pcap("lan.pcap", lan_frames))}, summary, out);
    EXPECT_TRUE(fs::exists(out / "notes.txt"));
    EXPECT_TRUE(has_warning(summary, "also holds files no replay wrote: notes.txt"));
    // The run puts a manifest of its own in the link's place, and the list it pointed to keeps its
    // text, so nothing was written through the link.
    EXPECT_FALSE(fs::is_symlink(out / "manifest.txt"));
    EXPECT_EQ(read(dir_ / "list.txt"), "notes.txt\n");
}

// The user's own files in --out: a capture or scenario kept under an
// output's name (eth0.pcap for what eth0 received is a natural name) is
// neither replaced by the output nor removed as a stale output.
TEST_F(ReplayExplains, files_the_run_reads_are_neither_replaced_nor_removed)
{
    Scenario s = load(router_json);
    // The manifest of this earlier run names dmz0.pcap, which the last case below then uses as its
    // input.
    const fs::path out = earlier_run_with_dmz0();
    const std::string capture = read(dir_ / "lan.pcap");

    // Runs with a capture and a scenario file that both lie in out/. The scenario is already
    // loaded, so its file matters only as a path that the run must leave alone.
    auto run = [&](const std::string &capture_name, const fs::path &scenario_file,
                   std::string &error) {
        std::vector<ReplayInput> inputs;
        Summary summary;
        const std::string path = (out / capture_name).string();
        EXPECT_TRUE(open_captures({source(s, "lan0", path)}, s, inputs, summary.warnings, error))
            << error;
        // The third member lists the files the run reads, each with the option that named it, so
        // that a refusal can say which one is in the way.
        ReplayOptions options{
            out, false, {{path, "--in lan0=" + path}, {scenario_file, "--scenario"}}};
        return run_replay(s, std::move(inputs), options, summary, error);
    };
    struct Case {
        const char *capture;  // the capture's name in out/
        const char *scenario; // the scenario's name in out/
        int rc;
        const char *message; // part of the error, "" for none
    };
    // In the first case the capture has the name of an output, in the second the scenario file
    // has. In the third dmz0.pcap is no output of this two-device run but stands in the old
    // manifest, so the run succeeds and must still not remove it as stale.
    for (const Case &c :
         {Case{"lan0.pcap", "my.json", exit_bad_input,
               "lan0.pcap: an output of the run would replace this file"},
          Case{"mine.pcap", "report.html", exit_bad_input,
               "report.html: an output of the run would replace this file, which the run reads (--scenario)"},
          Case{"dmz0.pcap", "my.json", exit_ok, ""}}) {
        // Replaces whatever an earlier run or case left under this name, so each case starts from
        // known contents.
        std::ofstream(out / c.capture, std::ios::binary) << capture;
        std::ofstream(out / c.scenario) << router_json;
        std::string error;
        EXPECT_EQ(run(c.capture, out / c.scenario, error), c.rc) << c.capture << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Both files have to be unchanged whether the run was refused or went through.
        EXPECT_EQ(read(out / c.capture), capture) << c.capture;
        EXPECT_EQ(read(out / c.scenario), router_json) << c.scenario;
    }
}

// The likely mistake named for an unmatched flow, one scenario per case.
struct Diagnosis {
    // Becomes the name of the test case, so it may hold only letters, digits and underscores.
    const char *name;
    // Several objects may stand here, separated by commas, since the text is put between the
    // brackets of the array as it is.
    const char *connections; // JSON array elements
    // Protocol, source address and port, then destination address and port, in host order;
    // protocol 6 is TCP and 17 is UDP.
    FlowKey flow;
    const char *nearest; // "" for none
    const char *hint_part;
};

class UnmatchedFlowDiagnosis : public ::testing::TestWithParam<Diagnosis> {};

TEST_P(UnmatchedFlowDiagnosis, names_the_nearest_entry_and_the_mistake)
{
    const Diagnosis &d = GetParam();
    Scenario s = load(std::string(R"({"clients": [{"name": "et0"}], "devices": [
        {"name": "lan0", "mac": "02:00:00:00:00:01"}, {"name": "wan0", "mac": "02:00:00:00:00:02"}],
        "connections": [)") +
                      d.connections + "]}");
    // Accounting is used alone, without engine or capture. The facts and the verdict line below
    // stand in for what a replay would have found out about one refused frame.
    Accounting accounting(s);
    FrameFacts facts;
    facts.has_ethernet = true;
    facts.ether_type = ether_type_ipv4;
    facts.ip = d.flow;
    VerdictLine line;
    line.frame = 1;
    line.dev = "wan0";
    line.verdict = Verdict::refused;
    // The refusal must carry this counter, the one that says no connection entry was found; the
    // verdict alone does not give the reason.
    line.counters = {VOK_HIT_ipcp_not_found};
    // No entry matches exactly in any of the cases. Otherwise the flow would not be unmatched and
    // there would be nothing to diagnose.
    EXPECT_FALSE(accounting.entry_of(facts, line));
    // One frame of 60 bytes is enough: the diagnosis depends on the tuple, and fill works it out
    // from the flows counted so far.
    accounting.count(facts, 60, line, std::nullopt);
    Summary summary;
    accounting.fill(summary);
    ASSERT_EQ(summary.unmatched_flows.size(), 1u);
    EXPECT_EQ(summary.unmatched_flows[0].nearest, d.nearest);
    EXPECT_NE(summary.unmatched_flows[0].hint.find(d.hint_part), std::string::npos)
        << summary.unmatched_flows[0].hint;
}

constexpr const char *snat_out = R"({"name": "out", "proto": "tcp", "sip": "192.168.1.10", "sp": 40001,
    "dip": "198.19.1.80", "dp": 80, "action": "snat", "nat_ip": "198.18.0.2", "nat_port": 61001,
    "dhost": "02:00:00:00:ff:01", "txif": "wan0"})";
// Without translation the reply is simply the tuple with both ends exchanged. It serves three
// cases: the exact reverse, another source port and a flow with nothing in common.
constexpr const char *plain_out = R"({"name": "plain", "proto": "udp", "sip": "192.168.1.10", "sp": 5000,
    "dip": "198.19.3.3", "dp": 5001, "dhost": "02:00:00:00:ff:01", "txif": "wan0"})";
// Only the incoming entry, keyed by the inside address 192.168.1.50. Nothing here says which
// outside address was translated, so only the equal ports point to it.
constexpr const char *forwarded_port = R"({"name": "game-in", "proto": "udp", "sip": "198.19.20.80", "sp": 8080,
    "dip": "192.168.1.50", "dp": 61948, "action": "dnat", "nat_ip": "192.168.1.50", "nat_port": 61948,
    "dhost": "02:00:00:00:01:32", "txif": "lan0"})";
constexpr const char *forwarded_port_both =
    R"({"name": "game-in", "proto": "udp", "sip": "198.19.20.80", "sp": 8080,
    "dip": "192.168.1.50", "dp": 61948, "action": "dnat", "nat_ip": "192.168.1.50", "nat_port": 61948,
    "dhost": "02:00:00:00:01:32", "txif": "lan0"},
    {"name": "game-out", "proto": "udp", "sip": "192.168.1.50", "sp": 61948, "dip": "198.19.20.80", "dp": 8080,
    "action": "snat", "nat_ip": "198.19.20.1", "nat_port": 61948, "dhost": "02:00:00:00:ff:01", "txif": "wan0"})";

constexpr const char *port_forward_both = R"({"name": "srv-in", "proto": "tcp", "sip": "198.19.9.9", "sp": 5555,
    "dip": "198.18.0.2", "dp": 8080, "action": "dnat", "nat_ip": "192.168.1.50", "nat_port": 80,
    "dhost": "02:00:00:00:01:32", "txif": "lan0"},
    {"name": "srv-out", "proto": "tcp", "sip": "198.18.0.2", "sp": 8080, "dip": "198.19.9.9", "dp": 5555,
    "action": "snat", "nat_ip": "198.18.0.2", "nat_port": 8080, "dhost": "02:00:00:00:ff:01", "txif": "wan0"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, UnmatchedFlowDiagnosis,
    ::testing::Values(
        Diagnosis{"reply_without_an_entry",
                  snat_out,
                  {6, web, 80, public_ip, 61001, true},
                  "out",
                  "the reply direction of out, and no entry has it"},
        Diagnosis{"opposite_direction_only",
                  plain_out,
                  {17, ip(198, 19, 3, 3), 5001, laptop, 5000, true},
                  "plain",
                  "only the opposite direction has an entry"},
        Diagnosis{
            "same_ports_keyed_by_the_translated_address",
            forwarded_port,
            {17, ip(198, 19, 20, 80), 8080, ip(198, 19, 20, 1), 61948, true},
            "game-in",
            "an entry with the same ports keyed by the translated address exists (game-in: dip 192.168.1.50)"},
        Diagnosis{"reply_keyed_by_the_tuple_after_translation",
                  forwarded_port_both,
                  {17, ip(198, 19, 20, 80), 8080, ip(198, 19, 20, 1), 61948, true},
                  "game-in",
                  "game-in is keyed by the reply's tuple after translation (dip 192.168.1.50:61948); "
                  "the reply arrives for 198.19.20.1:61948"},
        Diagnosis{"reply_of_a_port_forward_keyed_after_translation",
                  port_forward_both,
                  {6, ip(192, 168, 1, 50), 80, ip(198, 19, 9, 9), 5555, true},
                  "srv-out",
                  "srv-out is keyed by the reply's tuple after translation (sip 198.18.0.2:8080); "
                  "the reply arrives from 192.168.1.50:80"},
        Diagnosis{"another_source_port",
                  plain_out,
                  {17, laptop, 5002, ip(198, 19, 3, 3), 5001, true},
                  "plain",
                  "has the same addresses but sp 5000: ports change with every connection"},
        Diagnosis{"nothing_near",
                  plain_out,
                  {6, ip(10, 1, 1, 1), 1, ip(10, 2, 2, 2), 2, true},
                  "",
                  "no entry is near"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Pcapng, malformed_files_are_refused_with_the_block)
{
    char tmpl[] = "/tmp/vok-pcapng-test-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    // A good file is built in memory and each case damages one byte of a copy, so the message can
    // only come from that byte.
    std::ostringstream good;
    PcapngWriter w(good, "test");
    w.add_interface("lan0");
    w.add_frame(0, 1, web_out(), static_cast<uint32_t>(web_out().size()), "c");
    const std::string bytes = good.str();
    // Reads the low 16 bits of the length that stands 4 bytes into a block, low byte first; the
    // small blocks here need no more. The casts to uint8_t keep a byte above 0x7f from turning
    // negative.
    auto block_length = [&](size_t at) {
        return size_t{static_cast<uint8_t>(bytes[at + 4])} |
               size_t{static_cast<uint8_t>(bytes[at + 5])} << 8;
    };
    // Section header, interface description, packet.
    const size_t idb_at = block_length(0);
    const size_t epb_at = idb_at + block_length(idb_at);
    // The three blocks have to fill the file exactly. If the writer came to add a block, the
    // offsets below would hit something else, and the test stops here instead.
    ASSERT_EQ(epb_at + block_length(epb_at), bytes.size());
    struct Case {
        const char *name;
        size_t at;
        char value;
        const char *message;
    } cases[] = {
        {"length_not_a_multiple_of_4", epb_at + 4, '\x43', "is not a multiple of 4"},
        {"packet_on_an_undescribed_interface", epb_at + 8, '\x05',
         "interface 5, which its section does not describe"},
        {"no_byte_order_magic", 8, '\x00', "without the byte-order magic"},
    };
    for (const Case &c : cases) {
        std::string bad = bytes;
        bad[c.at] = c.value;
        const fs::path path = dir / (std::string(c.name) + ".pcapng");
        std::ofstream(path, std::ios::binary) << bad;
        std::string error;
        EXPECT_FALSE(read_pcapng_interfaces(path.string(), error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    // A file cut within its last packet holds one packet less, as libpcap reads it.
    const fs::path cut = dir / "cut.pcapng";
    // Six bytes are the closing length and two bytes before it. A capture cut off while being
    // written ends like this, so it is read up to the last whole packet and gives no error.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 6);
    std::string error;
    auto found = read_pcapng_interfaces(cut.string(), error);
    ASSERT_TRUE(found) << error;
    EXPECT_TRUE(found->frame_interface.empty());
    fs::remove_all(dir);
}

} // namespace
} // namespace vok::tools

namespace vok::tools {
namespace {

TEST(FrameFacts, flow_column_names_what_the_frame_is)
{
    // The last value is the fragment field: 0x0010 is an offset of 16 units of 8 bytes, so the
    // payload begins 128 bytes into the datagram and holds no UDP header. The flow must then be
    // shown without ports.
    const Bytes udp_later_fragment = ether_frame(
        wan_mac, isp_mac, ether_type_ipv4,
        ipv4_packet({web, public_ip, proto_udp, 0, 64, 1, 0x0010}, Bytes(40, 0)));
    // 0x2000 says that more fragments follow, at offset 0. The UDP header is in this one, so its
    // ports can be shown.
    const Bytes udp_first_fragment = ether_frame(
        wan_mac, isp_mac, ether_type_ipv4,
        ipv4_packet({web, public_ip, proto_udp, 0, 64, 1, 0x2000},
                    udp_datagram(web, public_ip, 53, 61002, Bytes(8, 0))));
    Bytes bad_ihl = web_out();
    // Byte 14 is the first of the IP header, behind 14 bytes of Ethernet. 0x44 means version 4 and
    // a header of 4 words, 16 bytes, less than the 20 an IPv4 header has at least.
    bad_ihl[14] = 0x44;
    struct Case {
        const char *name;
        Bytes frame;
        std::string flow;
    } cases[] = {
        {"tcp", web_out(), "tcp 192.168.1.10:40001 > 198.19.1.80:80"},
        {"tagged_udp",
         ether_frame(
             wan_mac, isp_mac, ether_type_ipv4,
             ipv4_packet({web, public_ip, proto_udp}, udp_datagram(web, public_ip, 53, 61002, {})),
             10),
         "udp 198.19.1.80:53 > 198.18.0.2:61002"},
        {"icmp",
         ether_frame(wan_mac, isp_mac, ether_type_ipv4,
                     ipv4_packet({web, public_ip, proto_icmp}, icmp_echo(8, 1, 1, {}))),
         "icmp 198.19.1.80 > 198.18.0.2"},
        {"gre",
         ether_frame(wan_mac, isp_mac, ether_type_ipv4,
                     ipv4_packet({web, public_ip, 47}, Bytes(8, 0))),
         "proto 47 198.19.1.80 > 198.18.0.2"},
        {"first_fragment", udp_first_fragment, "udp 198.19.1.80:53 > 198.18.0.2:61002 fragment"},
        {"later_fragment", udp_later_fragment, "udp 198.19.1.80 > 198.18.0.2 fragment"},
        {"arp", ether_frame(lan_mac, laptop_mac, ether_type_arp, arp_request(laptop_mac, laptop, web)),
         "arp"},
        {"tagged_arp",
         ether_frame(lan_mac, laptop_mac, ether_type_arp, arp_request(laptop_mac, laptop, web), 5),
         "arp"},
        {"ipv6", ether_frame(lan_mac, laptop_mac, ether_type_ipv6, Bytes(40, 0)), "ipv6"},
        {"lldp", ether_frame(lan_mac, laptop_mac, 0x88cc, Bytes(46, 0)), "ethertype 0x88cc"},
        {"header_length_past_the_frame", bad_ihl, "ipv4 (bad header)"},
        {"short", Bytes(13, 0), "(short frame)"},
    };
    // The flow text leaves the VLAN tag out, so tagged and untagged frames read alike. The
    // shortest case has 13 bytes, one less than an Ethernet header.
    for (const Case &c : cases)
        EXPECT_EQ(describe_frame(read_frame_facts(c.frame)), c.flow) << c.name;
}

TEST(FrameFacts, a_cut_frame_is_read_no_further_than_it_goes)
{
    // A tagged L2TP frame from the office's concentrator: its inner packet
    // names the connection.
    constexpr uint32_t lns = ip(198, 19, 9, 1), office = ip(10, 8, 0, 5), ppp = ip(10, 8, 0, 2);
    Bytes inner = ipv4_packet({office, ppp, proto_tcp},
                              tcp_segment(office, ppp, {22, 40005, 1, 1, tcp_ack, 1}, {}));
    Bytes message = l2tp_ppp_message({7, 42, true}, inner);
    // From the outside in: Ethernet with VLAN tag 10, IPv4, UDP on port 1701, L2TP, PPP and the
    // inner IPv4 packet. Each layer's start depends on the one before, so a cut can fall inside
    // any of them.
    Bytes frame = ether_frame(
        wan_mac, isp_mac, ether_type_ipv4,
        ipv4_packet({lns, public_ip, proto_udp}, udp_datagram(lns, public_ip, 1701, 1701, message)),
        10);
    const FrameFacts full = read_frame_facts(frame);
    // Without an inner flow in the full frame the loop below would have nothing to compare and
    // would prove little.
    ASSERT_TRUE(full.inner);
    EXPECT_EQ(format_flow(*full.inner), "tcp 10.8.0.5:22 > 10.8.0.2:40005");
    EXPECT_EQ(full.vid, 10);
    // Every shorter cut: read from its own bytes only (a copy of exactly
    // that size, so that the sanitizers see a read past it), never an inner
    // flow other than the full frame's.
    for (size_t n = 0; n < frame.size(); n++) {
        const Bytes cut(frame.begin(), frame.begin() + static_cast<long>(n));
        const FrameFacts f = read_frame_facts(cut);
        // 14 bytes are enough for the Ethernet header although this frame also has a tag; a cut
        // inside the tag still counts as Ethernet.
        EXPECT_EQ(f.has_ethernet, n >= 14) << n;
        // A cut may or may not leave enough for an inner flow, and both are accepted. If one is
        // reported, its source has to be the real one and not bytes of another layer.
        if (f.inner) {
            EXPECT_EQ(f.inner->sip, office) << n;
        }
    }
}

} // namespace
} // namespace vok::tools

namespace vok::tools {
namespace {

TEST(ReportPage, text_from_the_scenario_and_the_captures_is_escaped)
{
    Summary s;
    s.scenario = "<script>alert(1)</script>";
    s.origin = "a&b.json";
    // The quote and bracket at the start would close an attribute and its tag if the name were put
    // into one unescaped, so quotes need escaping as well as angle brackets.
    s.entries.push_back({"\"><img src=x>", "connection", "$.connections[0]", 1, 60, 0});
    s.unmatched_flows.push_back({"tcp 1.2.3.4:1 > 5.6.7.8:2", 1, 60, "eth'0", 1, "", "x < y"});
    s.warnings.push_back("<b>bold</b>");
    const std::string page = report_page(s);
    // These searches cover the whole page, so the page's own markup may not use script, img or b
    // elements either; adding one would fail here.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    for (const char *escaped :
         {"&lt;script&gt;alert(1)&lt;/script&gt;", "a&amp;b.json", "&quot;&gt;&lt;img src=x&gt;",
          "eth&#39;0", "x &lt; y", "&lt;b&gt;bold&lt;/b&gt;", "1.2.3.4:1 &gt; 5.6.7.8:2"})
        EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
}

// The time axis of a capture shorter than a few milliseconds reads in
// fractions of one, not "0 ms" four times.
TEST(ReportPage, time_marks_of_a_short_capture_tell_apart)
{
    Summary s;
    // One frame at time 0 gives a capture with no length at all. The axis still has to span
    // something, here 1 ms, with marks at each quarter.
    s.timeline.add(0, Verdict::forwarded);
    const std::string page = report_page(s);
    // The angle brackets tie each mark to the whole text of an element, so that "0 ms" cannot be
    // found inside a longer mark.
    for (const char *mark : {">0 ms<", ">0.25 ms<", ">0.5 ms<", ">0.75 ms<", ">1 ms<"})
        EXPECT_NE(page.find(mark), std::string::npos) << mark;
}

// File names reach the summary as the file system holds them: bytes that
// are no UTF-8 (a capture or --out named in Latin-1, say) must not fail it.
TEST(SummaryJson, names_that_are_no_utf8_are_written_replaced)
{
    Summary s;
    // In UTF-8 0xe9 opens a sequence of three bytes, but the n after it cannot continue one. Only
    // the bad byte is replaced and the n stays.
    s.origin = "sc\xe9nario.json";
    s.out_dir = "out\xfe";
    s.warnings.push_back("--in eth0=\xff.pcap: odd");
    const std::string text = summary_json(s);
    // Checked before parsing, so that malformed text fails the test with the text shown and not
    // with an exception from parse.
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["file"], "sc\uFFFDnario.json");
    EXPECT_EQ(j["out"], "out\uFFFD");
    EXPECT_EQ(j["warnings"][0], "--in eth0=\uFFFD.pcap: odd");
}

} // namespace
} // namespace vok::tools
