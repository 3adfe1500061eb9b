#include "replay/reasons.hpp"

#include <array>

#include "vok/counters.h"

namespace vok::tools {

namespace {

constexpr std::array<std::string_view, VOK_HIT_COUNTERS> phrases = {
    "every frame offered to the fast path",
    "marked to skip the fast path",
    "a tunnelled frame the tunnel-receive path gave back (an inner fragment)",
    "802.1Q frame that does not carry IPv4",
    "not IPv4 (ARP, IPv6, ...), or no way out: no egress device, or no head room for the tag",
    "multicast or broadcast destination MAC",
    "the destination MAC lives behind the port it came in on",
    "bridged frame whose source MAC is not in the bridge cache",
    "not IPv4 behind the Ethernet header, or a broken IPv4 header",
    "IPv4 fragment: reassembly is the slow path's",
    "IPv4 multicast destination",
    "TCP SYN/FIN/RST: set-up and close stay on the slow path",
    "neither TCP nor UDP (ICMP, GRE, ...)",
    "no connection entry for the five-tuple as it arrives",
    "the connection leads into a tunnel that is not bound yet",
    "handed to the egress device",
    "sent into the L2TP tunnel",
    "the L2TP path could not send it (too big for the tunnel, or no route to the peer)",
    "sent into the PPTP tunnel",
    "the PPTP path could not send it",
    "sent into the PPPoE session",
    "the PPPoE path could not send it",
    "the connection's tunnel type is none the engine knows",
    "tunnelled packet that is not IPv4",
    "tunnelled packet to a multicast address",
    "tunnelled TCP SYN/FIN/RST: set-up and close stay on the slow path",
    "tunnelled packet neither TCP nor UDP",
    "no connection entry for the tunnelled packet's five-tuple",
    "taken out of the tunnel and handed to the egress device",
};

} // namespace

std::string_view counter_phrase(unsigned position)
{
    return position < phrases.size() ? phrases[position] : std::string_view{};
}

std::string_view reason_phrase(std::string_view reason)
{
    if (reason == "none")
        return "refused without moving a counter";
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++)
        if (reason == vok_hit_names[i])
            return phrases[i];
    return {};
}

} // namespace vok::tools
