/*
 * Pairs the forwarding counters with phrases in a table where an entry's position is its counter's
 * value, so a lookup by number is a plain index. A lookup by name first finds the number in
 * vok_hit_names, then uses the same index. A compile-time check keeps the table and the counter
 * enum in step. The views returned point at string literals, so they stay valid for the whole run.
 */
#include "replay/reasons.hpp"

#include <cstddef>
#include <iterator>

#include "vok/counters.h"

namespace vok::tools {

namespace {

struct Phrase {
    vok_hit_counter counter;
    std::string_view words;
};

// In counter order (checked below), one for every counter.
constexpr Phrase phrases[] = {
    {VOK_HIT_enter, "every frame offered to the fast path"},
    {VOK_HIT_skipvok, "marked to skip the fast path"},
    {VOK_HIT_pppox_forward, "a tunnelled frame the tunnel-receive path gave back (an inner fragment)"},
    {VOK_HIT_ether_type_1q_unknown, "802.1Q frame that does not carry IPv4"},
    {VOK_HIT_ether_type_unknown,
     "not IPv4 (ARP, IPv6, ...), or no way out: no egress device, or no head room for the tag"},
    {VOK_HIT_ether_mcast, "multicast or broadcast destination MAC"},
    {VOK_HIT_bridge_no_loopback, "the destination MAC lives behind the port it came in on"},
    {VOK_HIT_brcp_notfound, "bridged frame whose source MAC is not in the bridge cache"},
    {VOK_HIT_unknown_ipver, "not IPv4 behind the Ethernet header, or a broken IPv4 header"},
    {VOK_HIT_ip_frag, "IPv4 fragment: reassembly is the slow path's"},
    {VOK_HIT_ip_mcast, "IPv4 multicast destination"},
    {VOK_HIT_tcp_rsvd_flags, "TCP SYN/FIN/RST: set-up and close stay on the slow path"},
    {VOK_HIT_unknown_trans_protocol, "neither TCP nor UDP (ICMP, GRE, ...)"},
    {VOK_HIT_ipcp_not_found, "no connection entry for the five-tuple as it arrives"},
    {VOK_HIT_pxvalid_no_ppp, "the connection leads into a tunnel that is not bound yet"},
    {VOK_HIT_start_xmit, "handed to the egress device"},
    {VOK_HIT_px_l2tp_xmited, "sent into the L2TP tunnel"},
    {VOK_HIT_px_l2tp_fail,
     "the L2TP path could not send it (too big for the tunnel, or no route to the peer)"},
    {VOK_HIT_px_pptp_xmited, "sent into the PPTP tunnel"},
    {VOK_HIT_px_pptp_fail, "the PPTP path could not send it"},
    {VOK_HIT_px_pppoe_xmited, "sent into the PPPoE session"},
    {VOK_HIT_px_pppoe_fail, "the PPPoE path could not send it"},
    {VOK_HIT_px_unknown_proto, "the connection's tunnel type is none the engine knows"},
    {VOK_HIT_px_ipver_unknown, "tunnelled packet that is not IPv4"},
    {VOK_HIT_px_ip_mcast, "tunnelled packet to a multicast address"},
    {VOK_HIT_px_tcp_rxvd_flags, "tunnelled TCP SYN/FIN/RST: set-up and close stay on the slow path"},
    {VOK_HIT_px_unknown_transproto, "tunnelled packet neither TCP nor UDP"},
    {VOK_HIT_px_ipcp_notfound, "no connection entry for the tunnelled packet's five-tuple"},
    {VOK_HIT_px_xmited, "taken out of the tunnel and handed to the egress device"},
};

// Both tests are needed. The loop finds a swapped entry or one missing in the middle: without the
// fourth phrase, index 3 would hold counter 4. A phrase missing at the end leaves the others in
// place, and only the size comparison finds it.
constexpr bool in_counter_order()
{
    for (size_t i = 0; i < std::size(phrases); i++)
        if (phrases[i].counter != static_cast<vok_hit_counter>(i))
            return false;
    return std::size(phrases) == VOK_HIT_COUNTERS;
}
// A counter added to the enum, with VOK_HIT_COUNTERS raised, stops the build until it has a
// phrase.
static_assert(in_counter_order());

} // namespace

// The position comes from the caller, so it is checked; one past the table gives an empty view.
std::string_view counter_phrase(unsigned position)
{
    return position < std::size(phrases) ? phrases[position].words : std::string_view{};
}

std::string_view reason_phrase(std::string_view reason)
{
    if (reason == "none")
        return "refused without moving a counter";
    // Indexing `phrases` needs no bound check here because the static assertion ties its size to
    // VOK_HIT_COUNTERS.
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++)
        if (reason == vok_hit_names[i])
            return phrases[i].words;
    return {};
}

} // namespace vok::tools
