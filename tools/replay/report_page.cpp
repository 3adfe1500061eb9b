/*
 * Builds the HTML report as one self-contained string from a finished Summary. report_page writes
 * the head and then calls one function per section, each of which appends to the same Page, so the
 * order of the calls is the order on the page. Page keeps two ways in apart: raw() for markup and
 * constants, text() and what builds on it for data, which goes through html_escaped. The timeline
 * is plain SVG, written with snprintf from the buckets that Timeline collected.
 */
#include "replay/report_page.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "replay/reasons.hpp"
#include "vok/counters.h"

namespace vok::tools {

namespace {

// The legend and the bars both read this pairing, so they cannot disagree on a colour. The array
// has Timeline::verdicts places: a new verdict needs that number raised and a row added, because a
// place left without a row would hold a null colour.
struct VerdictStyle {
    Verdict verdict;
    const char *colour;
};
// In the order the bars are stacked, bottom up.
constexpr std::array<VerdictStyle, Timeline::verdicts> verdict_styles = {{
    {Verdict::forwarded, "#2e7d32"},
    {Verdict::tunnel, "#1565c0"},
    {Verdict::refused, "#c62828"},
    {Verdict::discarded, "#6a1b9a"},
    {Verdict::skipped, "#9e9e9e"},
}};

constexpr int chart_width = 880;
constexpr int chart_height = 260;
// Room around the plot for its labels: the frame counts at the left, the time marks and caption
// below, and at the right half of the last time mark, which is centred on the plot's edge. What
// remains of 880 by 260 is 788 by 204.
constexpr int plot_left = 56;
constexpr int plot_right = 36;
constexpr int plot_top = 16;
constexpr int plot_bottom = 40;

// Goes inline into the page, whose content policy admits inline styles and nothing loaded from
// elsewhere. The classes n, muted and warn are the ones passed to Page::element.
constexpr const char *style = R"(
body{font-family:sans-serif;margin:24px;color:#212121;max-width:1100px}
h1{font-size:1.4em;margin-bottom:4px}h2{font-size:1.1em;margin-top:28px}
table{border-collapse:collapse;margin:6px 0}
th,td{border:1px solid #bdbdbd;padding:3px 8px;text-align:left;vertical-align:top}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
th{background:#eeeeee}
.muted{color:#616161}.warn{color:#b71c1c}
.legend span{display:inline-block;margin-right:14px}
.legend i{display:inline-block;width:12px;height:12px;margin-right:4px;vertical-align:-1px}
svg text{font-size:11px;fill:#424242}
code{font-family:monospace}td code{white-space:nowrap}
)";

std::string number(uint64_t n) { return std::to_string(n); }

// 250 gives "0.25 ms", 250000 gives "250 ms" and 1500000 gives "1.50 s".
std::string seconds_label(double us)
{
    char buf[32];
    // Three digits below 100 ms, so that the marks of a short capture
    // (a quarter of a 1 ms bar) do not all read "0 ms".
    if (us < 100000)
        std::snprintf(buf, sizeof buf, "%.3g ms", us / 1000.0);
    else if (us < 1000000)
        std::snprintf(buf, sizeof buf, "%.0f ms", us / 1000.0);
    else
        std::snprintf(buf, sizeof buf, "%.2f s", us / 1e6);
    return buf;
}

class Page {
public:
    Page &raw(std::string_view s)
    {
        out_ += s;
        return *this;
    }
    Page &text(std::string_view s)
    {
        out_ += html_escaped(s);
        return *this;
    }
    // Only `content` is escaped; tag and class go in as they are and have to be constants. An
    // empty class leaves the attribute out.
    Page &element(std::string_view tag, std::string_view content, std::string_view cls = {})
    {
        raw("<").raw(tag);
        if (!cls.empty())
            raw(" class=\"").raw(cls).raw("\"");
        return raw(">").text(content).raw("</").raw(tag).raw(">");
    }
    // `align` has an 'n' for each column of numbers, right-aligned.
    Page &header_row(std::initializer_list<std::string_view> cells, std::string_view align)
    {
        raw("<tr>");
        size_t i = 0;
        for (auto c : cells) {
            element("th", c, i < align.size() && align[i] == 'n' ? "n" : "");
            i++;
        }
        return raw("</tr>\n");
    }
    Page &code_cell(std::string_view content)
    {
        return raw("<td><code>").text(content).raw("</code></td>");
    }
    // A section's heading (HTML); false, after a line that says so, when
    // the section has nothing to show.
    bool section(std::string_view heading, bool has_content, std::string_view nothing = "none")
    {
        // The heading is not escaped, as unmatched() passes one with an element inside; data must
        // not go in here.
        raw("<h2>").raw(heading).raw("</h2>\n");
        if (!has_content)
            element("p", nothing, "muted");
        return has_content;
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

void totals(Page &p, const Summary &s)
{
    p.raw("<h2>Totals</h2>\n<table>\n");
    // Unlike the text summary, the table shows discarded and skipped frames at zero too.
    auto line = [&](std::string_view label, uint64_t n) {
        p.raw("<tr>").element("th", label).element("td", number(n), "n").raw("</tr>\n");
    };
    line("frames in", s.frames_in);
    line("forwarded", s.forwarded);
    line("tunnel paths", s.tunnel);
    line("refused (slow path)", s.refused);
    line("discarded", s.discarded);
    line("skipped (cut in capture)", s.skipped);
    p.raw("</table>\n");
}

void timeline(Page &p, const Summary &s)
{
    const auto &buckets = s.timeline.buckets();
    p.raw("<h2>Verdicts over time</h2>\n<p class=\"muted\">")
        .text("each bar is " + seconds_label(static_cast<double>(s.timeline.bucket_us())) +
              " of the capture");
    p.raw("</p>\n<div class=\"legend\">");
    for (const auto &v : verdict_styles)
        p.raw("<span><i style=\"background:")
            .raw(v.colour)
            .raw("\"></i>")
            .text(verdict_name(v.verdict))
            .raw("</span>");
    p.raw("</div>\n");
    // The fullest bucket fills the height of the plot. Starting at 1 keeps the top mark apart from
    // the axis's 0 when there are no frames.
    uint64_t peak = 1;
    for (const auto &b : buckets) {
        uint64_t total = 0;
        for (uint64_t n : b)
            total += n;
        peak = std::max(peak, total);
    }
    const int plot_w = chart_width - plot_left - plot_right;
    const int plot_h = chart_height - plot_top - plot_bottom;
    // With no buckets one empty slot is assumed, so that the slot width is not a division by zero
    // and the axis still spans one bucket, 0 to 1 ms.
    const size_t slots = std::max<size_t>(buckets.size(), 1);
    const double slot_w = static_cast<double>(plot_w) / static_cast<double>(slots);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "<svg id=\"timeline\" role=\"img\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">"
                  "<title>verdicts per time bucket</title>\n",
                  chart_width, chart_height, chart_width, chart_height);
    p.raw(buf);
    // SVG's y grows downwards, so the foot of the bars has the larger value, 16 + 204 = 220, and
    // each stacked piece moves up by subtracting its height.
    const int base = plot_top + plot_h;
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#616161\"/>"
                  "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#616161\"/>\n",
                  plot_left, base, plot_left + plot_w, base, plot_left, plot_top, plot_left, base);
    p.raw(buf);
    std::snprintf(
        buf, sizeof buf,
        "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%llu</text>"
        "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">0</text>"
        "<text x=\"12\" y=\"%d\" transform=\"rotate(-90 12 %d)\" text-anchor=\"middle\">frames</text>\n",
        plot_left - 6, plot_top + 10, static_cast<unsigned long long>(peak), plot_left - 6, base,
        plot_top + plot_h / 2, plot_top + plot_h / 2);
    p.raw(buf);
    for (size_t i = 0; i < buckets.size(); i++) {
        double y = base;
        // The gap on each side of a bar is an eighth of its slot, at most 1: with 120 buckets a
        // slot is about 6.57 wide, the gap 0.82 and the bar 4.9.
        const double x = plot_left + slot_w * static_cast<double>(i) + std::min(1.0, slot_w / 8);
        const double w = std::max(1.0, slot_w - 2 * std::min(1.0, slot_w / 8));
        for (const auto &v : verdict_styles) {
            // Reads the column that Timeline::add counted into, by the verdict's own value; the
            // order of verdict_styles decides the stacking, not the column.
            const uint64_t n = buckets[i][static_cast<size_t>(v.verdict)];
            if (!n)
                continue;
            // With a peak of 20, 5 frames get 204 * 5 / 20 = 51, so as the lowest piece they reach
            // from 220 up to 169. The pieces of the fullest bucket add up to 204.
            const double h = static_cast<double>(plot_h) * static_cast<double>(n) /
                             static_cast<double>(peak);
            y -= h;
            std::snprintf(
                buf, sizeof buf,
                "<rect class=\"%s\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\">",
                std::string(verdict_name(v.verdict)).c_str(), x, y, w, h, v.colour);
            // raw() will do for `buf`, which holds only numbers and constants. The tooltip's time
            // is the start of the bucket: number 3 of 2 ms bars says "6 ms".
            p.raw(buf)
                .raw("<title>")
                .text(seconds_label(static_cast<double>(s.timeline.bucket_us() * i)) + ": " +
                      number(n) + " " + std::string(verdict_name(v.verdict)))
                .raw("</title></rect>\n");
        }
    }
    // In floating point: the span of the last bucket's end may pass what 64
    // bits of microseconds hold, when a capture's time stamps are that far apart.
    const double span_us = static_cast<double>(s.timeline.bucket_us()) * static_cast<double>(slots);
    for (int k = 0; k <= 4; k++) {
        // Five marks a quarter of the plot apart, at x = 56, 253, 450, 647 and 844. The last one
        // names the end of the last bucket, not the time of the last frame.
        const int x = plot_left + plot_w * k / 4;
        std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">", x,
                      base + 16);
        p.raw(buf).text(seconds_label(span_us * k / 4)).raw("</text>");
    }
    std::snprintf(buf, sizeof buf,
                  "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">time since the first frame</text>\n",
                  plot_left + plot_w / 2, base + 34);
    p.raw(buf).raw("</svg>\n");
}

void devices(Page &p, const Summary &s)
{
    p.raw("<h2>Frames per device</h2>\n<table>\n");
    p.header_row({"device", "received", "transmitted"}, "-nn");
    for (const auto &d : s.devices)
        p.raw("<tr>")
            .element("td", d.dev)
            .element("td", number(d.received), "n")
            .element("td", number(d.transmitted), "n")
            .raw("</tr>\n");
    p.raw("</table>\n");
}

void refusals(Page &p, const Summary &s)
{
    const auto reasons = refusals_in_counter_order(s);
    if (!p.section("Refusals by reason", !reasons.empty(), "no frame was refused"))
        return;
    p.raw("<table>\n");
    p.header_row({"counter", "frames", "what it means"}, "-n-");
    for (const auto &[reason, n] : reasons)
        p.raw("<tr>")
            .code_cell(reason)
            .element("td", number(n), "n")
            .element("td", reason_phrase(reason))
            .raw("</tr>\n");
    p.raw("</table>\n");
}

void entries(Page &p, const Summary &s)
{
    if (!p.section("Connection and bridge entries", !s.entries.empty(), "the scenario has no entries"))
        return;
    p.raw("<table>\n");
    p.header_row({"entry", "kind", "scenario", "frames", "bytes", "refused"}, "---nnn");
    // An entry that neither handled nor refused a frame is set in the warning colour; one that
    // only refused frames was found by the engine and is not.
    for (const auto &e : s.entries)
        p.raw(e.frames || e.refused ? "<tr>" : "<tr class=\"warn\">")
            .element("td", e.entry)
            .element("td", e.kind)
            .code_cell(e.path)
            .element("td", number(e.frames), "n")
            .element("td", number(e.bytes), "n")
            .element("td", number(e.refused), "n")
            .raw("</tr>\n");
    p.raw("</table>\n");
}

void unmatched(Page &p, const Summary &s)
{
    if (!p.section("Flows without a connection entry (<code>ipcp_not_found</code>)",
                   !s.unmatched_flows.empty()))
        return;
    p.raw("<table>\n");
    p.header_row(
        {"flow", "frames", "bytes", "device", "first frame", "nearest entry", "likely mistake"},
        "-nn-n--");
    for (const auto &f : s.unmatched_flows)
        p.raw("<tr>")
            .code_cell(f.flow)
            .element("td", number(f.frames), "n")
            .element("td", number(f.bytes), "n")
            .element("td", f.dev)
            .element("td", number(f.first_frame), "n")
            .element("td", f.nearest.empty() ? "none" : f.nearest)
            .element("td", f.hint)
            .raw("</tr>\n");
    p.raw("</table>\n");
    if (s.unmatched_other_frames)
        p.element("p", number(s.unmatched_other_frames) + " more frames of further flows", "muted");
}

void warnings(Page &p, const Summary &s)
{
    if (!p.section("Warnings", !s.warnings.empty()))
        return;
    p.raw("<ul>\n");
    for (const auto &w : s.warnings)
        p.element("li", w, "warn").raw("\n");
    p.raw("</ul>\n");
}

void counters(Page &p, const Summary &s)
{
    p.raw("<h2>Forwarding counters at the end</h2>\n<details><summary>all ")
        .text(number(VOK_HIT_COUNTERS))
        .raw(" counters</summary>\n<table>\n");
    p.header_row({"counter", "value", "what it counts"}, "-n-");
    // counter_phrase goes by position where reason_phrase goes by name, and `s.counters` has the
    // same positions, so one index serves all three columns.
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++)
        p.raw("<tr>")
            .code_cell(vok_hit_names[i])
            .element("td", number(s.counters[i]), "n")
            .element("td", counter_phrase(i))
            .raw("</tr>\n");
    p.raw("</table>\n</details>\n");
}

} // namespace

// Replaces character by character in one pass, so the ampersands it inserts are not escaped again.
// Both kinds of quote are covered, which lets the result stand inside a quoted attribute as well.
// Other bytes, UTF-8 sequences included, pass unchanged.
std::string html_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string report_page(const Summary &s)
{
    const std::string title = "vok replay: " +
                              (s.scenario.empty() ? std::string("scenario") : s.scenario);
    Page p;
    // The policy in the head forbids scripts, images and fonts from any source, so whatever a
    // section adds has to work with markup and inline styles alone.
    p.raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")
        .raw("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n")
        .raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n")
        .element("title", title)
        .raw("\n<style>")
        .raw(style)
        .raw("</style>\n</head>\n<body>\n")
        .element("h1", title)
        .raw("\n<p class=\"muted\">")
        .text(s.origin)
        .raw("</p>\n");
    timeline(p, s);
    totals(p, s);
    devices(p, s);
    refusals(p, s);
    entries(p, s);
    unmatched(p, s);
    warnings(p, s);
    counters(p, s);
    p.raw("</body>\n</html>\n");
    return p.take();
}

} // namespace vok::tools
