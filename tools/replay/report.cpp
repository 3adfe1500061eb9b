/*
 * Turns the outcome of each replayed frame into text and adds the outcomes up for the end of the
 * run. A VerdictLine goes two ways: verdict_line and frame_comment render it on its own, while
 * Summary::count adds it to the totals, the per-device numbers and the Timeline. summary_text and
 * summary_json then render the finished Summary, the first with its long lists cut short, the
 * second in full. Both ways name a refusal through refusal_reason.
 */
#include "replay/report.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "replay/reasons.hpp"
#include "vok/counters.h"

namespace vok::tools {

std::string_view verdict_name(Verdict v)
{
    switch (v) {
    case Verdict::forwarded:
        return "forwarded";
    case Verdict::tunnel:
        return "tunnel";
    case Verdict::refused:
        return "refused";
    case Verdict::discarded:
        return "discarded";
    case Verdict::skipped:
        return "skipped";
    }
    return "unknown";
}

// The test is for a difference, not for growth, so a 32-bit counter that wrapped from its maximum
// to 0 still counts as moved. With `enter` kept in, a refusal that moved nothing else would be
// named after it instead of "none".
std::vector<unsigned> moved_counters(const Counters &before, const Counters &after)
{
    std::vector<unsigned> moved;
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++)
        if (i != VOK_HIT_enter && before[i] != after[i])
            moved.push_back(i);
    return moved;
}

std::string format_seconds(uint64_t us)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000u),
                  static_cast<unsigned long long>(us % 1000000u));
    return buf;
}

namespace {

std::string joined(const std::vector<std::string> &items)
{
    if (items.empty())
        return "-";
    std::string out;
    for (const auto &item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

// The positions index vok_hit_names unchecked: each must be below VOK_HIT_COUNTERS, as those from
// moved_counters are.
std::vector<std::string> counter_names(const std::vector<unsigned> &positions)
{
    std::vector<std::string> names;
    for (unsigned p : positions)
        names.emplace_back(vok_hit_names[p]);
    return names;
}

} // namespace

std::string verdict_header()
{
    return "frame\ttime\tdev\tverdict\tcounter\tegress\tsource\tflow\tentry\n";
}

std::string verdict_line(const VerdictLine &line)
{
    return std::to_string(line.frame) + "\t" + format_seconds(line.time_us) + "\t" + line.dev +
           "\t" + std::string(verdict_name(line.verdict)) + "\t" +
           joined(counter_names(line.counters)) + "\t" + joined(line.egress) + "\t" + line.source +
           "\t" + (line.flow.empty() ? "-" : line.flow) + "\t" +
           (line.entry.empty() ? "-" : line.entry) + "\n";
}

std::string frame_comment(const VerdictLine &line)
{
    std::string comment = "verdict=" + std::string(verdict_name(line.verdict)) +
                          " counter=" + joined(counter_names(line.counters)) +
                          " egress=" + joined(line.egress) +
                          " entry=" + (line.entry.empty() ? "-" : line.entry);
    // A refusal that moved no counter shows "counter=-" in front, but the phrase looked up for it
    // is that of "none".
    if (line.verdict == Verdict::refused)
        comment += " | " + std::string(reason_phrase(refusal_reason(line.counters)));
    return comment;
}

// "Last" means the highest position, not the latest in time: positions 4 and 9 give the name at 9.
// So `moved` must be ascending, as moved_counters leaves it.
std::string refusal_reason(const std::vector<unsigned> &moved)
{
    // A tunnel-receive refusal moves pppox_forward first and then its own
    // reason; the reason is always the last one moved.
    return moved.empty() ? "none" : vok_hit_names[moved.back()];
}

// Halves the resolution until the time fits. At the first width of 1000 us, 120 buckets reach up
// to 119999 us; a frame at 500000 us would need bucket 500, so the width doubles three times (250,
// 125, 62) to 8000 us and the frame lands in bucket 62. Times may come out of order.
void Timeline::add(uint64_t time_us, Verdict v)
{
    while (time_us / bucket_us_ >= max_buckets) {
        // Old buckets 2i and 2i+1 lie wholly inside new bucket i, so their counts are added
        // without splitting. Rounding the size up keeps a place for an odd last one: 119 buckets
        // become 60, and number 118 goes to 59.
        std::vector<Bucket> merged((buckets_.size() + 1) / 2, Bucket{});
        for (size_t i = 0; i < buckets_.size(); i++)
            for (size_t k = 0; k < verdicts; k++)
                merged[i / 2][k] += buckets_[i][k];
        buckets_ = std::move(merged);
        bucket_us_ *= 2;
    }
    const size_t at = static_cast<size_t>(time_us / bucket_us_);
    if (buckets_.size() <= at)
        buckets_.resize(at + 1, Bucket{});
    // The enumerator's value is the column, so Verdict has to keep running from 0 to `verdicts` -
    // 1.
    buckets_[at][static_cast<size_t>(v)]++;
}

// `devices` must hold the scenario's devices before the first call: a name not found there is not
// counted per device. The entries, the unmatched flows, `egress` and `counters` are not touched
// here and have to be filled in separately.
void Summary::count(const VerdictLine &line)
{
    frames_in++;
    timeline.add(line.time_us, line.verdict);
    for (auto &d : devices) {
        if (d.dev == line.dev)
            d.received++;
        for (const auto &e : line.egress)
            if (d.dev == e)
                d.transmitted++;
    }
    switch (line.verdict) {
    case Verdict::forwarded:
        forwarded++;
        break;
    case Verdict::tunnel:
        tunnel++;
        break;
    case Verdict::discarded:
        discarded++;
        break;
    case Verdict::skipped:
        skipped++;
        break;
    case Verdict::refused: {
        refused++;
        std::string reason = refusal_reason(line.counters);
        // New reasons are appended in the order they first turn up; refusals_in_counter_order
        // sorts a copy for output.
        auto it = std::find_if(refused_by_reason.begin(), refused_by_reason.end(),
                               [&](const auto &r) { return r.first == reason; });
        if (it == refused_by_reason.end())
            refused_by_reason.emplace_back(reason, 1);
        else
            it->second++;
        break;
    }
    }
}

namespace {

int counter_position(const std::string &name)
{
    for (int i = 0; i < VOK_HIT_COUNTERS; i++)
        if (name == vok_hit_names[i])
            return i;
    return VOK_HIT_COUNTERS; // "none" last
}

std::string row(const std::string &indent, const std::string &label, uint64_t n)
{
    // The label's width shrinks by the indent, so that the numbers of plain and indented rows line
    // up: 30 columns without an indent, 28 behind two spaces. A longer label is not cut to that
    // width but pushes its number right.
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s%-*s %8llu", indent.c_str(),
                  static_cast<int>(30 - indent.size()), label.c_str(),
                  static_cast<unsigned long long>(n));
    return buf;
}

void add_row(std::string &out, const std::string &indent, const std::string &label, uint64_t n)
{
    out += row(indent, label, n) + "\n";
}

std::string columns(const std::string &label, std::initializer_list<uint64_t> values)
{
    std::string line = "  " + label;
    // Pads to 32 columns, but a label that reaches that far still gets one space behind it: with
    // 40 characters the line is 42 long and grows to 43.
    line.resize(std::max<size_t>(line.size() + 1, 32), ' ');
    for (uint64_t v : values) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " %9llu", static_cast<unsigned long long>(v));
        line += buf;
    }
    return line + "\n";
}

// A table's heading, its column names over the numbers of columns().
std::string heading(const std::string &label, std::initializer_list<const char *> names)
{
    std::string line = label;
    line.resize(std::max<size_t>(line.size() + 1, 32), ' ');
    for (const char *n : names) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " %9s", n);
        line += buf;
    }
    return line + "\n";
}

// Unmatched flows and entries listed in the text summary; --json and
// report.html hold all.
constexpr size_t flows_in_text = 10;
constexpr size_t entries_in_text = 50;

} // namespace

// Works on a copy, so the Summary keeps its own order. The sort is stable: names that are no
// counter share the position behind the last one and stay in the order they came.
std::vector<std::pair<std::string, uint64_t>> refusals_in_counter_order(const Summary &s)
{
    auto reasons = s.refused_by_reason;
    std::stable_sort(reasons.begin(), reasons.end(), [](const auto &a, const auto &b) {
        return counter_position(a.first) < counter_position(b.first);
    });
    return reasons;
}

std::string summary_text(const Summary &s)
{
    std::string out = "vok replay: " + (s.scenario.empty() ? std::string("scenario") : s.scenario) +
                      " (" + s.origin + ")\n";
    add_row(out, "", "frames in", s.frames_in);
    add_row(out, "", "forwarded", s.forwarded);
    add_row(out, "", "tunnel paths", s.tunnel);
    add_row(out, "", "refused (slow path)", s.refused);
    for (const auto &[reason, n] : refusals_in_counter_order(s))
        out += row("  ", reason, n) + "  " + std::string(reason_phrase(reason)) + "\n";
    if (s.discarded)
        add_row(out, "", "discarded", s.discarded);
    if (s.skipped)
        add_row(out, "", "skipped (cut in capture)", s.skipped);
    out += heading("frames per device", {"in", "out"});
    for (const auto &d : s.devices)
        out += columns(d.dev, {d.received, d.transmitted});
    if (!s.entries.empty()) {
        out += heading("entries", {"frames", "bytes", "refused"});
        for (size_t i = 0; i < s.entries.size() && i < entries_in_text; i++)
            out += columns(s.entries[i].entry,
                           {s.entries[i].frames, s.entries[i].bytes, s.entries[i].refused});
        if (s.entries.size() > entries_in_text)
            out += "  (" + std::to_string(s.entries.size() - entries_in_text) +
                   " more entries: see --json or report.html)\n";
    }
    if (!s.unmatched_flows.empty()) {
        out += "unmatched flows (ipcp_not_found): frames, five-tuple\n";
        for (size_t i = 0; i < s.unmatched_flows.size() && i < flows_in_text; i++) {
            const UnmatchedFlow &f = s.unmatched_flows[i];
            char count[32];
            // Two spaces, eight digits and two spaces make 12 columns, the indent of the two lines
            // below, so that these start under the flow. A count of more digits widens only its
            // own line.
            std::snprintf(count, sizeof count, "  %8llu  ",
                          static_cast<unsigned long long>(f.frames));
            out += count + f.flow + "\n";
            out += "            nearest entry: " +
                   (f.nearest.empty() ? std::string("none") : f.nearest) + "\n            " +
                   f.hint + "\n";
        }
        if (s.unmatched_flows.size() > flows_in_text)
            out += "  (" + std::to_string(s.unmatched_flows.size() - flows_in_text) +
                   " more flows: see --json or report.html)\n";
    }
    for (const auto &w : s.warnings)
        out += "warning: " + w + "\n";
    if (s.out_dir)
        out += "outputs in " + *s.out_dir + "\n";
    else
        out += "(--out DIR keeps the transmitted frames, verdicts, the annotated capture, the report page, status texts and log)\n";
    return out;
}

std::string summary_json(const Summary &s)
{
    using json = nlohmann::ordered_json;
    json j;
    j["scenario"] = s.scenario;
    j["file"] = s.origin;
    j["frames_in"] = s.frames_in;
    j["forwarded"] = s.forwarded;
    j["tunnel"] = s.tunnel;
    j["refused"] = s.refused;
    j["discarded"] = s.discarded;
    j["skipped"] = s.skipped;
    // Each object and array is created before its loop, so a run with nothing to put in it gives
    // an empty one instead of lacking the key.
    j["refused_by_reason"] = json::object();
    j["reason_phrases"] = json::object();
    for (const auto &[reason, n] : refusals_in_counter_order(s)) {
        j["refused_by_reason"][reason] = n;
        j["reason_phrases"][reason] = std::string(reason_phrase(reason));
    }
    j["egress"] = json::object();
    for (const auto &[dev, n] : s.egress)
        j["egress"][dev] = n;
    j["devices"] = json::object();
    for (const auto &d : s.devices)
        j["devices"][d.dev] = {{"in", d.received}, {"out", d.transmitted}};
    j["entries"] = json::array();
    // The library reads a list of pairs that each begin with a string as an object, so each push
    // adds one object with six keys.
    for (const auto &e : s.entries)
        j["entries"].push_back({{"entry", e.entry},
                                {"kind", e.kind},
                                {"path", e.path},
                                {"frames", e.frames},
                                {"bytes", e.bytes},
                                {"refused", e.refused}});
    j["unmatched_flows"] = json::array();
    for (const auto &f : s.unmatched_flows)
        j["unmatched_flows"].push_back(
            {{"flow", f.flow},
             {"frames", f.frames},
             {"bytes", f.bytes},
             {"dev", f.dev},
             {"first_frame", f.first_frame},
             {"nearest", f.nearest.empty() ? json(nullptr) : json(f.nearest)},
             {"hint", f.hint}});
    j["unmatched_other_frames"] = s.unmatched_other_frames;
    j["counters"] = json::object();
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++)
        j["counters"][vok_hit_names[i]] = s.counters[i];
    j["warnings"] = s.warnings;
    j["out"] = s.out_dir ? json(*s.out_dir) : json(nullptr);
    // File names come as the file system has them, not always UTF-8: a byte
    // that is no UTF-8 is written as U+FFFD rather than failing the summary.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace vok::tools
