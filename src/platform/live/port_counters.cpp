/*
 * Turns the loss counters of a port into name and value pairs, and joins such pairs into one line
 * of text.
 */
#include "platform/live/port_counters.hpp"

namespace vok::live {

std::vector<NamedCount> port_drop_counts(const PortCounters &c)
{
    return {
        {"ring_drops", c.rx_ring_drops},
        {"ring_freezes", c.rx_ring_freezes},
        {"xsk_ring_full", c.rx_xsk_ring_full},
        {"xsk_fill_empty", c.rx_xsk_fill_empty},
        {"xsk_dropped", c.rx_xsk_dropped},
        {"tx_errors", c.tx_errors},
        {"tx_full", c.tx_full},
    };
}

std::string format_counts(const std::vector<NamedCount> &counts)
{
    std::string s;
    for (const NamedCount &n : counts) {
        // Separates the pairs without a leading space; an empty list gives an empty string.
        if (!s.empty())
            s += ' ';
        s += n.name;
        s += ' ';
        s += std::to_string(n.value);
    }
    return s;
}

} // namespace vok::live
