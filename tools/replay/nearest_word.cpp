/*
 * Finds the known word closest to a mistyped one, first by edit distance and, only if that gives
 * nothing, by unique prefix.
 */
#include "replay/nearest_word.hpp"

#include <algorithm>
#include <vector>

namespace vok::tools {

size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // One row serves for the whole table: row[j] still holds the previous row's value,
            // which must be saved as the next column's diagonal before it is overwritten.
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::optional<std::string> nearest_word(std::string_view word, std::span<const std::string> candidates)
{
    const size_t allowed = word.size() <= 4 ? 1 : 2;
    std::optional<std::string> best;
    size_t best_distance = allowed + 1;
    for (const std::string &c : candidates) {
        const size_t d = edit_distance(word, c);
        // On equal distances the earlier candidate stays. Swapped letters cost two edits, so
        // "prot" does not find "port": four characters allow only one.
        if (d > 0 && d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    if (best || word.size() < 3)
        return best;
    for (const std::string &c : candidates) {
        if (c.size() > word.size() && c.compare(0, word.size(), word) == 0) {
            if (best)
                return std::nullopt; // begins more than one: no guess
            best = c;
        }
    }
    return best;
}

} // namespace vok::tools
