/*
 * Attributes each replayed frame to a scenario entry and keeps the tallies from which a summary is
 * built. The constructor indexes the scenario by five-tuple and by MAC; entry_of picks an entry
 * from the frame's facts, verdict and moved counters; count takes that answer and updates either
 * the entry's use or the table of unmatched flows; fill turns both into rows, warnings and hints.
 * One index addresses a scenario vector and its use vector alike, so the two must keep the same
 * length and order. fill reads the tallies as they stand, so it belongs after the last count.
 */
#include "replay/accounting.hpp"

#include <algorithm>
#include <optional>

#include "vok/counters.h"
#include "vok/vok.h"

namespace vok::tools {

namespace {

// Never-hit entries named one by one in the warnings, then counted.
constexpr size_t idle_entries_named = 10;

constexpr bool is_position(unsigned p, vok_hit_counter h) { return p == unsigned{h}; }

// Refusals the engine makes before its lookups find an entry (or because
// they find none).  An IPv4 frame refused with ether_type_unknown has
// passed the type test: its egress could not be built, after the lookup.
bool refused_before_lookup(const FrameFacts &facts, const std::vector<unsigned> &moved)
{
    // With no counter moved there is no reason to judge by, so the refusal is charged to no entry.
    if (moved.empty())
        return true;
    // The last counter moved is taken as the reason for the refusal, so the order of the list
    // matters.
    const unsigned reason = moved.back();
    // An ARP frame (0x0806) gives true here and names no entry. An IPv4 frame gives false, so
    // entry_of goes on to find its entry and count charges the refusal to that entry.
    if (is_position(reason, VOK_HIT_ether_type_unknown))
        return facts.ether_type != ether_type_ipv4;
    // A reason missing from this list counts as raised after the lookup, so a new counter for an
    // early refusal has to be added here, or its frames may be charged to an entry.
    static constexpr vok_hit_counter before[] = {
        VOK_HIT_skipvok,           VOK_HIT_pppox_forward,         VOK_HIT_ether_type_1q_unknown,
        VOK_HIT_ether_mcast,       VOK_HIT_unknown_ipver,         VOK_HIT_ip_frag,
        VOK_HIT_ip_mcast,          VOK_HIT_tcp_rsvd_flags,        VOK_HIT_unknown_trans_protocol,
        VOK_HIT_ipcp_not_found,    VOK_HIT_px_ipver_unknown,      VOK_HIT_px_ip_mcast,
        VOK_HIT_px_tcp_rxvd_flags, VOK_HIT_px_unknown_transproto, VOK_HIT_px_ipcp_notfound};
    return std::any_of(std::begin(before), std::end(before),
                       [&](vok_hit_counter h) { return is_position(reason, h); });
}

// Searches the whole list, whereas refused_before_lookup judges by its last element.
bool moved_counter(const std::vector<unsigned> &moved, vok_hit_counter h)
{
    return std::any_of(moved.begin(), moved.end(), [&](unsigned p) { return is_position(p, h); });
}

// The lowest bit of the first octet marks multicast and broadcast: 01 and ff have it set, 02 does
// not.
bool is_group_address(const Mac &mac) { return (mac[0] & 1) != 0; }

std::string endpoint(uint32_t ip, uint16_t port)
{
    return format_ipv4(ip) + ":" + std::to_string(port);
}

} // namespace

FlowKey connection_key(const Connection &c)
{
    return {c.proto, c.sip, c.sp, c.dip, c.dp, c.proto == proto_tcp || c.proto == proto_udp};
}

// The scenario is held by reference: it must outlive this object, and its vectors must not grow or
// be reordered afterwards, because the use vectors are sized once here and share their indexes.
Accounting::Accounting(const Scenario &scenario)
    : scenario_(scenario), connection_use_(scenario.connections.size()),
      bridge_use_(scenario.bridge.size())
{
    // emplace keeps the first of two equal keys: if entries 2 and 5 have the same tuple, lookups
    // give 2, while 5 gets no frames and ends up among the idle entries.
    for (size_t i = 0; i < scenario.connections.size(); i++)
        connections_.emplace(connection_key(scenario.connections[i]), i);
    for (size_t i = 0; i < scenario.bridge.size(); i++)
        bridge_.emplace(scenario.bridge[i].ea, i);
}

std::optional<size_t> Accounting::connection_for(const FlowKey &flow) const
{
    // The engine matches the ports as they stand in the header, for any
    // protocol it accepts; protocols without ports never reach the lookup.
    if (!flow.has_ports)
        return std::nullopt;
    auto it = connections_.find(flow);
    return it == connections_.end() ? std::nullopt : std::optional<size_t>(it->second);
}

std::optional<size_t> Accounting::bridge_for(const Mac &mac) const
{
    auto it = bridge_.find(mac);
    return it == bridge_.end() ? std::nullopt : std::optional<size_t>(it->second);
}

std::optional<EntryRef> Accounting::entry_of(const FrameFacts &facts, const VerdictLine &line) const
{
    // A skipped frame has no lookup to account for, and without an Ethernet header there is no
    // destination MAC to start from.
    if (line.verdict == Verdict::skipped || !facts.has_ethernet)
        return std::nullopt;
    if (line.verdict == Verdict::refused && refused_before_lookup(facts, line.counters))
        return std::nullopt;
    // For a tunnelled frame the inner tuple alone decides. This test has to precede the bridge
    // test, or the outer destination MAC could name a bridge entry instead.
    if (moved_counter(line.counters, VOK_HIT_pppox_forward)) {
        if (!facts.inner)
            return std::nullopt;
        auto c = connection_for(*facts.inner);
        return c ? std::optional<EntryRef>({EntryRef::Kind::connection, *c}) : std::nullopt;
    }
    // A unicast address without a bridge entry falls through to the five-tuple, as does a group
    // address, which is not looked up at all.
    if (!is_group_address(facts.dst))
        if (auto b = bridge_for(facts.dst))
            return EntryRef{EntryRef::Kind::bridge, *b};
    // Fragments are ruled out only now, so a fragment sent to a bridge entry's address is still
    // credited to that entry.
    if (!facts.ip || facts.fragment)
        return std::nullopt;
    auto c = connection_for(*facts.ip);
    return c ? std::optional<EntryRef>({EntryRef::Kind::connection, *c}) : std::nullopt;
}

std::string Accounting::connection_label(size_t index) const
{
    return label({EntryRef::Kind::connection, index});
}

std::string Accounting::label(const EntryRef &ref) const
{
    // The index is used unchecked, so the reference must come from this scenario's lookups or
    // loops.
    if (ref.kind == EntryRef::Kind::bridge)
        return format_mac(scenario_.bridge[ref.index].ea);
    const Connection &c = scenario_.connections[ref.index];
    return c.name.empty() ? format_flow(connection_key(c)) : c.name;
}

void Accounting::count(const FrameFacts &facts, size_t bytes, const VerdictLine &line,
                       const std::optional<EntryRef> &entry, bool own_source)
{
    // Both verdicts mean the frame was taken, so they share the frames and bytes tallies; a
    // refusal raises only its own counter.
    const bool carried = line.verdict == Verdict::forwarded || line.verdict == Verdict::tunnel;
    if (entry) {
        Use &use = entry->kind == EntryRef::Kind::bridge ? bridge_use_[entry->index]
                                                         : connection_use_[entry->index];
        // Set for a refused frame too: an entry that only ever refused was still reached, and fill
        // must not call it idle.
        use.used = true;
        if (carried) {
            use.frames++;
            use.bytes += bytes;
        } else if (line.verdict == Verdict::refused) {
            use.refused++;
        }
        // A bridged frame stamps its source entry, a routed one its brcp entry.
        if (carried && entry->kind == EntryRef::Kind::bridge) {
            // Only the used mark is set on the source entry. Frames and bytes stay with the
            // destination entry, so one frame is not added to two rows.
            if (auto src = bridge_for(facts.src))
                bridge_use_[*src].used = true;
        }
        if (carried && entry->kind == EntryRef::Kind::connection) {
            const Connection &c = scenario_.connections[entry->index];
            if (c.brcp)
                if (auto b = bridge_for(*c.brcp))
                    bridge_use_[*b].used = true;
        }
    }
    // entry_of gives no entry for this reason, so these frames would otherwise leave no trace.
    // They are gathered by their own tuple instead.
    if (line.verdict == Verdict::refused && !line.counters.empty() &&
        is_position(line.counters.back(), VOK_HIT_ipcp_not_found) && facts.ip) {
        // Looked up before the size test, so that flows already kept go on counting when the table
        // is full.
        auto it = unmatched_.find(*facts.ip);
        if (it == unmatched_.end()) {
            // With 10000 flows kept, a frame of a further flow raises only the shared counter,
            // which bounds the memory a long capture with many flows can take.
            if (unmatched_.size() >= flows_kept) {
                unmatched_other_frames_++;
                return;
            }
            // The device and frame number are those of the flow's first frame and are not updated
            // later. The counts start at zero because the lines below add this frame as well.
            it = unmatched_.emplace(*facts.ip, Unmatched{0, 0, line.dev, line.frame, 0}).first;
        }
        it->second.frames++;
        it->second.bytes += bytes;
        // Counted rather than kept as a flag, so that fill can tell whether every frame of the
        // flow was the device's own.
        it->second.own_source += own_source ? 1 : 0;
    }
}

namespace {

bool translates(const Connection &c, uint32_t bit) { return (c.action & bit) != 0; }

// "sip 192.168.1.50, dp 80": the fields in which the entry differs from the flow.
std::string field_differences(const Connection &c, const FlowKey &f)
{
    // The values listed are the entry's, not the flow's, in the order proto, sip, sp, dip, dp.
    // Equal tuples give an empty text.
    std::vector<std::string> differ;
    if (c.proto != f.proto)
        differ.push_back("proto " + protocol_name(c.proto));
    if (c.sip != f.sip)
        differ.push_back("sip " + format_ipv4(c.sip));
    if (c.sp != f.sp)
        differ.push_back("sp " + std::to_string(c.sp));
    if (c.dip != f.dip)
        differ.push_back("dip " + format_ipv4(c.dip));
    if (c.dp != f.dp)
        differ.push_back("dp " + std::to_string(c.dp));
    std::string text;
    for (const auto &d : differ)
        text += (text.empty() ? "" : ", ") + d;
    return text;
}

struct Nearest {
    size_t index = 0;
    int score = 0;        // fields alike: proto, sip, sp, dip, dp
    bool swapped = false; // alike with the entry's ends swapped
};

// The entry that agrees with the most of the flow's fields, as it stands
// or with its ends swapped.
std::optional<Nearest> nearest_by_fields(const std::vector<Connection> &conns, const FlowKey &f)
{
    std::optional<Nearest> best;
    for (size_t i = 0; i < conns.size(); i++) {
        const Connection &c = conns[i];
        // The protocol has no direction, so it adds the same point to both readings.
        const int proto = c.proto == f.proto ? 1 : 0;
        const int direct = proto + (c.sip == f.sip) + (c.sp == f.sp) + (c.dip == f.dip) +
                           (c.dp == f.dp);
        // For a TCP flow B:80 to A:5000 and the TCP entry A:5000 to B:80, the direct reading
        // scores 1 (the protocol) and the swapped one 1 + 4 = 5, so the entry is recorded with
        // score 5 and swapped true.
        const int swapped = proto + (c.sip == f.dip) + (c.sp == f.dp) + (c.dip == f.sip) +
                            (c.dp == f.sp);
        const int score = std::max(direct, swapped);
        // The strict comparisons settle ties: of two entries with equal scores the earlier one
        // stays, and an entry whose two readings score alike is taken as it stands. No entries at
        // all leaves best empty.
        if (!best || score > best->score)
            best = Nearest{i, score, swapped > direct};
    }
    return best;
}

} // namespace

// The reply test goes first because it needs four exact matches besides the protocol and so gives
// the more specific hint. It leaves out untouched when it fails; the fallback sets a hint on every
// path.
void Accounting::diagnose(const FlowKey &f, UnmatchedFlow &out) const
{
    if (!explain_as_reply(f, out))
        explain_by_fields(f, out);
}

// The reply direction of a translated connection: the flow is what comes
// back to the address the connection was translated to.
bool Accounting::explain_as_reply(const FlowKey &f, UnmatchedFlow &out) const
{
    const auto &conns = scenario_.connections;
    for (size_t i = 0; i < conns.size(); i++) {
        const Connection &c = conns[i];
        if (c.proto != f.proto)
            continue;
        // If A:5000 to B:80 is translated to source N:6000, the reply arrives as B:80 to N:6000:
        // its source is the entry's destination and its destination the NAT address and port.
        const bool reply_of_snat = translates(c, VOK_ACT_SNAT) && f.sip == c.dip && f.sp == c.dp &&
                                   f.dip == c.nat_ip && f.dp == c.nat_port;
        // If C:5000 to R:80 is translated to destination S:8080, the reply arrives as S:8080 to
        // C:5000. An entry with both actions is judged by the source test above alone.
        const bool reply_of_dnat = !translates(c, VOK_ACT_SNAT) && translates(c, VOK_ACT_DNAT) &&
                                   f.sip == c.nat_ip && f.sp == c.nat_port && f.dip == c.sip &&
                                   f.dp == c.sp;
        if (!reply_of_snat && !reply_of_dnat)
            continue;
        // The usual mistake: the reply's entry written with the addresses
        // after translation instead of those the reply arrives with.
        const FlowKey after = reply_of_snat ? FlowKey{f.proto, f.sip, f.sp, c.sip, c.sp, true}
                                            : FlowKey{f.proto, c.dip, c.dp, f.dip, f.dp, true};
        // In the source example this looks for B:80 to A:5000. A hit makes the miswritten entry
        // the nearest one; otherwise the forward connection itself is named below.
        if (auto j = connection_for(after)) {
            const std::string keyed = reply_of_snat ? "dip " + endpoint(c.sip, c.sp)
                                                    : "sip " + endpoint(c.dip, c.dp);
            const std::string arrives = reply_of_snat ? "for " + endpoint(f.dip, f.dp)
                                                      : "from " + endpoint(f.sip, f.sp);
            out.nearest = connection_label(*j);
            out.hint = out.nearest + " is keyed by the reply's tuple after translation (" + keyed +
                       "); the reply arrives " + arrives +
                       ": key the reply direction by the tuple as it arrives";
            return true;
        }
        out.nearest = connection_label(i);
        out.hint = "the reply direction of " + out.nearest +
                   ", and no entry has it: add one keyed by the tuple as it arrives (" +
                   format_flow(f) + "), translated back to " +
                   (reply_of_snat ? "dnat " + endpoint(c.sip, c.sp)
                                  : "snat " + endpoint(c.dip, c.dp));
        return true;
    }
    return false;
}

void Accounting::explain_by_fields(const FlowKey &f, UnmatchedFlow &out) const
{
    const auto &conns = scenario_.connections;
    const auto near = nearest_by_fields(conns, f);
    // Three of the five fields must agree. Two ports that differ still leave 3 (protocol and both
    // addresses), just enough for the hint about ports below.
    if (!near || near->score < 3) {
        out.hint = "no entry is near: a connection the NAT code has not handed over (add an entry "
                   "for it, keyed by the tuple as it arrives, to carry it on the fast path)";
        return;
    }
    const Connection &c = conns[near->index];
    out.nearest = connection_label(near->index);
    if (near->swapped) {
        // A score of 5 is the exact reverse of the flow; 3 or 4 means the reversed entry differs
        // somewhere as well.
        out.hint = near->score == 5
                       ? "only the opposite direction has an entry (" + out.nearest +
                             "): each direction needs an entry of its own"
                       : out.nearest + " is near with its ends swapped; each direction needs "
                                       "an entry of its own, keyed by the tuple as it arrives";
        return;
    }
    const std::string differences = field_differences(c, f);
    // An address that some entry translates to is the router's side of a
    // NAT: an entry keyed by another address where the flow carries it was
    // written with the address after translation.
    auto is_translated_address = [&](uint32_t ip) {
        return std::any_of(conns.begin(), conns.end(), [&](const Connection &o) {
            return (o.action & (VOK_ACT_SNAT | VOK_ACT_DNAT)) && o.nat_ip == ip;
        });
    };
    const bool same_ports = c.sp == f.sp && c.dp == f.dp && c.proto == f.proto;
    // Exactly one address may differ, and either the flow's or the entry's value of it must be a
    // NAT address of some entry. Without that second condition, any other host using the same
    // ports would be taken for a translation mistake.
    const bool one_address_translated =
        (c.dip != f.dip && c.sip == f.sip &&
         (is_translated_address(f.dip) || is_translated_address(c.dip))) ||
        (c.sip != f.sip && c.dip == f.dip &&
         (is_translated_address(f.sip) || is_translated_address(c.sip)));
    // This case needs an address that differs and the next one needs both alike, so they cannot
    // both hold. What is left, such as one address and one port differing, gets the plain list of
    // fields.
    if (same_ports && one_address_translated)
        out.hint = "an entry with the same ports keyed by the translated address exists (" +
                   out.nearest + ": " + differences +
                   "): key the reply direction by the tuple as it arrives";
    else if (c.sip == f.sip && c.dip == f.dip && c.proto == f.proto)
        out.hint = out.nearest + " has the same addresses but " + differences +
                   ": ports change with every connection; take them from the capture or from the "
                   "kernel's connection tracking";
    else
        out.hint = out.nearest + " differs in " + differences;
}

void Accounting::fill(Summary &summary) const
{
    std::vector<std::string> idle;
    auto add_entry = [&](const EntryRef &ref, const Use &use, const std::string &path) {
        summary.entries.push_back({label(ref),
                                   ref.kind == EntryRef::Kind::bridge ? "bridge" : "connection",
                                   path, use.frames, use.bytes, use.refused});
        // Tests the mark and not the frame count, so entries reached only by refusals, or only as
        // a source or brcp entry, are left out.
        if (!use.used)
            idle.push_back((ref.kind == EntryRef::Kind::bridge ? "bridge entry " : "connection ") +
                           label(ref) + " (" + path + ")");
    };
    for (size_t i = 0; i < scenario_.connections.size(); i++)
        add_entry({EntryRef::Kind::connection, i}, connection_use_[i], scenario_.connections[i].path);
    for (size_t i = 0; i < scenario_.bridge.size(); i++)
        add_entry({EntryRef::Kind::bridge, i}, bridge_use_[i], scenario_.bridge[i].path);
    // With 13 idle entries, ten get a warning each and a last one says 3 more. Connections come
    // before bridge entries, in scenario order.
    for (size_t i = 0; i < idle.size() && i < idle_entries_named; i++)
        summary.warnings.push_back(idle[i] + " was never hit: no frame reached it");
    if (idle.size() > idle_entries_named)
        summary.warnings.push_back(std::to_string(idle.size() - idle_entries_named) +
                                   " more entries were never hit");

    for (const auto &[flow, u] : unmatched_) {
        UnmatchedFlow out{format_flow(flow), u.frames, u.bytes, u.dev, u.first_frame, "", ""};
        // What a device sent is no frame it received: no entry is missing.
        if (u.own_source == u.frames)
            out.hint = "every frame of it came from " + u.dev + "'s own address: what " + u.dev +
                       " sent, in a capture of both directions (capture inbound only, with "
                       "`tcpdump -Q in -i PORT`)";
        else
            diagnose(flow, out);
        summary.unmatched_flows.push_back(std::move(out));
    }
    std::stable_sort(summary.unmatched_flows.begin(), summary.unmatched_flows.end(),
                     [](const UnmatchedFlow &a, const UnmatchedFlow &b) {
                         // The map yields flows in key order, so they are sorted here: most frames
                         // first and, among equals, the one seen earliest.
                         return a.frames != b.frames ? a.frames > b.frames
                                                     : a.first_frame < b.first_frame;
                     });
    // This is a number of frames; how many flows they belonged to is not recorded.
    summary.unmatched_other_frames = unmatched_other_frames_;
}

} // namespace vok::tools
