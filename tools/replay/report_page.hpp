// report.html: the summary of a replay as one self-contained page for a
// browser: the totals, a timeline of verdicts per time bucket (inline SVG),
// frames per device in and out, the refusals with their reasons in words,
// the per-entry and unmatched-flow tables, the warnings and the counters.
// The page loads nothing (no script, font, image or style from anywhere;
// its content security policy forbids it) and every text from the scenario
// or the captures is escaped.
#pragma once

#include <string>
#include <string_view>

#include "replay/report.hpp"

namespace vok::tools {

std::string report_page(const Summary &summary);

// Text made safe for HTML element content and attribute values.
std::string html_escaped(std::string_view text);

} // namespace vok::tools
