// "Did you mean ...?": the known word nearest to a mistyped one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vok::tools {

// The number of single-character insertions, deletions and substitutions
// that turn a into b (Levenshtein).
size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `word`, if it is a near miss: at most two edits
// away (one for words of up to four characters), and not `word` itself;
// failing that, the one candidate that `word` (of three characters or
// more) begins, as when a word was cut short (--scen for --scenario).
std::optional<std::string> nearest_word(std::string_view word,
                                        std::span<const std::string> candidates);

} // namespace vok::tools
