#include "replay/report.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "status/counters.hpp"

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

std::vector<unsigned> moved_counters(const Counters &before, const Counters &after)
{
    std::vector<unsigned> moved;
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++)
        if (i != static_cast<unsigned>(Hit::enter) && before[i] != after[i])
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

std::vector<std::string> counter_names(const std::vector<unsigned> &positions)
{
    std::vector<std::string> names;
    for (unsigned p : positions)
        names.emplace_back(hit_names[p]);
    return names;
}

} // namespace

std::string verdict_header() { return "frame\ttime\tdev\tverdict\tcounter\tegress\tsource\n"; }

std::string verdict_line(const VerdictLine &line)
{
    return std::to_string(line.frame) + "\t" + format_seconds(line.time_us) + "\t" + line.dev +
           "\t" + std::string(verdict_name(line.verdict)) + "\t" +
           joined(counter_names(line.counters)) + "\t" + joined(line.egress) + "\t" + line.source +
           "\n";
}

std::string refusal_reason(const std::vector<unsigned> &moved)
{
    // A tunnel-receive refusal moves pppox_forward first and then its own
    // reason; the reason is always the last one moved.
    return moved.empty() ? "none" : hit_names[moved.back()];
}

void Summary::count(const VerdictLine &line)
{
    frames_in++;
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
        auto it = std::find_if(refused_by_reason.begin(), refused_by_reason.end(),
                               [&](const auto &r) { return r.first == reason; });
        if (it == refused_by_reason.end())
            refused_by_reason.emplace_back(reason, 1);
        else
            it->second++;
        break;
    }
    }
    for (const auto &dev : line.egress)
        for (auto &[name, frames] : egress)
            if (name == dev)
                frames++;
}

namespace {

int counter_position(const std::string &name)
{
    for (int i = 0; i < VOK_HIT_COUNTERS; i++)
        if (name == hit_names[i])
            return i;
    return VOK_HIT_COUNTERS; // "none" last
}

std::vector<std::pair<std::string, uint64_t>> reasons_in_counter_order(const Summary &s)
{
    auto reasons = s.refused_by_reason;
    std::stable_sort(reasons.begin(), reasons.end(), [](const auto &a, const auto &b) {
        return counter_position(a.first) < counter_position(b.first);
    });
    return reasons;
}

void add_row(std::string &out, const std::string &indent, const std::string &label, uint64_t n)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%-*s %8llu\n", indent.c_str(),
                  static_cast<int>(30 - indent.size()), label.c_str(),
                  static_cast<unsigned long long>(n));
    out += buf;
}

} // namespace

std::string summary_text(const Summary &s)
{
    std::string out = "vok replay: " + (s.scenario.empty() ? std::string("scenario") : s.scenario) +
                      " (" + s.origin + ")\n";
    add_row(out, "", "frames in", s.frames_in);
    add_row(out, "", "forwarded", s.forwarded);
    add_row(out, "", "tunnel paths", s.tunnel);
    add_row(out, "", "refused (slow path)", s.refused);
    for (const auto &[reason, n] : reasons_in_counter_order(s))
        add_row(out, "  ", reason, n);
    if (s.discarded)
        add_row(out, "", "discarded", s.discarded);
    if (s.skipped)
        add_row(out, "", "skipped (cut in capture)", s.skipped);
    out += "transmitted per device\n";
    for (const auto &[dev, n] : s.egress)
        add_row(out, "  ", dev, n);
    for (const auto &w : s.warnings)
        out += "warning: " + w + "\n";
    if (s.out_dir)
        out += "outputs in " + *s.out_dir + "\n";
    else
        out += "(--out DIR keeps the transmitted frames, verdicts, status texts and log)\n";
    return out;
}

std::string summary_json(const Summary &s)
{
    nlohmann::ordered_json j;
    j["scenario"] = s.scenario;
    j["file"] = s.origin;
    j["frames_in"] = s.frames_in;
    j["forwarded"] = s.forwarded;
    j["tunnel"] = s.tunnel;
    j["refused"] = s.refused;
    j["discarded"] = s.discarded;
    j["skipped"] = s.skipped;
    j["refused_by_reason"] = nlohmann::ordered_json::object();
    for (const auto &[reason, n] : reasons_in_counter_order(s))
        j["refused_by_reason"][reason] = n;
    j["egress"] = nlohmann::ordered_json::object();
    for (const auto &[dev, n] : s.egress)
        j["egress"][dev] = n;
    j["counters"] = nlohmann::ordered_json::object();
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++)
        j["counters"][hit_names[i]] = s.counters[i];
    j["warnings"] = s.warnings;
    j["out"] = s.out_dir ? nlohmann::ordered_json(*s.out_dir) : nlohmann::ordered_json(nullptr);
    return j.dump(2) + "\n";
}

} // namespace vok::tools
