// Plain words for the forwarding counters: what a frame that moved the
// counter met, in a phrase short enough to stand beside the counter's name
// in a summary, a comment or a table.
#pragma once

#include <string_view>

namespace vok::tools {

// The phrase for the counter at `position` (0 to VOK_HIT_COUNTERS - 1).
std::string_view counter_phrase(unsigned position);

// The phrase for a refusal reason as the summary names it: a counter name,
// or "none" for a refusal that moved no counter.  A reason of
// "pppox_forward" is a tunnelled frame the tunnel-receive path gave back
// without a counter of its own.  Empty for an unknown name.
std::string_view reason_phrase(std::string_view reason);

} // namespace vok::tools
