// vok-gen-example: writes the captures of the home-router example, and the
// verdicts the engine is meant to give each frame, into a directory:
//   rx-<dev>.pcap          the frames each device receives
//   expected-verdicts.tsv  in the form of the verdicts.tsv of `vok replay`; its
//                          flow column is read from the frame as the tool reads
//                          it (tool_replay_tshark holds it against tshark's)
//
//   vok-gen-example DIR
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "gen/home_router.hpp"
#include "replay/frame_facts.hpp"
#include "replay/pcap_io.hpp"
#include "replay/report.hpp"

namespace {

using vok::tools::CaptureWriter;
using vok::tools::gen::ExampleFrame;

std::string seconds(uint64_t us)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    return buf;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &s : items)
        out += (out.empty() ? "" : ",") + s;
    return out.empty() ? "-" : out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: vok-gen-example DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::map<std::string, std::unique_ptr<CaptureWriter>> captures;
    for (const auto &dev : vok::tools::gen::receiving_devices()) {
        std::string error;
        auto w = CaptureWriter::create(dir + "/rx-" + dev + ".pcap", error);
        if (!w) {
            std::fprintf(stderr, "vok-gen-example: %s\n", error.c_str());
            return 1;
        }
        captures[dev] = std::move(w);
    }
    std::ofstream expected(dir + "/expected-verdicts.tsv", std::ios::binary | std::ios::trunc);
    expected << vok::tools::verdict_header();

    const std::vector<ExampleFrame> frames = vok::tools::gen::home_router_traffic();
    for (size_t i = 0; i < frames.size(); i++) {
        const ExampleFrame &f = frames[i];
        CaptureWriter &w = *captures.at(f.dev);
        w.write(f.ts_us, f.bytes);
        expected << i + 1 << '\t' << seconds(f.ts_us - frames.front().ts_us) << '\t' << f.dev
                 << '\t' << f.expect.verdict << '\t' << joined(f.expect.counters) << '\t'
                 << (f.expect.egress.empty() ? "-" : f.expect.egress) << "\trx-" << f.dev
                 << ".pcap#" << w.frames() << '\t'
                 << vok::tools::describe_frame(vok::tools::read_frame_facts(f.bytes)) << '\t'
                 << (f.expect.entry.empty() ? "-" : f.expect.entry) << '\n';
    }
    bool ok = static_cast<bool>(expected.flush());
    for (auto &[dev, w] : captures) {
        std::string error;
        if (!w->close(error)) {
            std::fprintf(stderr, "vok-gen-example: %s\n", error.c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
