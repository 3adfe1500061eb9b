#include "agent.hpp"

#include <cstring>
#include <linux/rtnetlink.h>
#include <set>
#include <vector>

#include "platform/jiffies.h"

namespace vok::live {

namespace {

// Held-back connections are retried on every neighbour, bridge or route
// change; beyond this many the newest wait for the kernel to report them
// again.  A burst of new connections waits here for its first route answer.
constexpr size_t kMaxPending = 65536;

const char *translation_text(Translation t)
{
    switch (t) {
    case Translation::snat:
        return "snat";
    case Translation::dnat:
        return "dnat";
    case Translation::none:
        return "routed";
    case Translation::both:
    default:
        return "both";
    }
}

std::string mac_text(const uint8_t *m)
{
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return buf;
}

} // namespace

bool InstanceTables::add(const vok_ipc_t &entry) { return vi_->fn.ipc_add(vi_, &entry) == 0; }

void InstanceTables::remove(const vok_ipc_t &e)
{
    (void)vi_->fn.ipc_delete(vi_, e.sip, e.dip, e.proto, e.sp, e.dp);
}

const vok_ipc_t *InstanceTables::find(const vok_ipc_t &e) const
{
    return vi_->fn.ipc_lkup(vi_, e.sip, e.dip, e.proto, e.sp, e.dp);
}

vok_brc_t *InstanceTables::bridge_entry(const uint8_t mac[6]) const
{
    return vi_->fn.brc_lkup(vi_, const_cast<uint8_t *>(mac));
}

ConnectionAgent::ConnectionAgent(EngineTables &tables, PathState &paths, CtUpdates &updates,
                                 PortLookup ports, Logger log)
    : tables_(tables), paths_(paths), updates_(updates), ports_(std::move(ports)),
      log_(std::move(log))
{
    read_timeouts();
}

void ConnectionAgent::read_timeouts()
{
    tcp_timeout_ = ct_keepalive_timeout(6);
    udp_timeout_ = ct_keepalive_timeout(17);
}

ConnectionAgent::Key ConnectionAgent::key_of(const CtFlow &f) { return key_of(f.proto, f.orig); }

ConnectionAgent::Key ConnectionAgent::key_of(uint8_t proto, const CtTuple &t)
{
    return {proto, t.src, t.dst, t.sport, t.dport};
}

// Where frames to `dst` leave: the port behind the route's interface (a
// twin, or a bridge of twins whose forwarding entry for the next hop's MAC
// names a twin), the next hop's MAC, and the MAC the next hop knows the
// router by.
ConnectionAgent::Path ConnectionAgent::resolve(uint32_t dst, Egress &out, Hop &hop, std::string &why,
                                               const Installed *kept, const Direction *was)
{
    const RouteLookup lookup = paths_.route(dst);
    if (lookup.waiting) {
        why = "the route to " + ip_text(dst) + " is being looked up";
        return Path::waiting;
    }
    const RouteAnswer &route = lookup.answer;
    if (!route.found) {
        why = "no route to " + ip_text(dst);
        return Path::unresolved;
    }
    if (route.type != RTN_UNICAST) {
        why = ip_text(dst) + " is not a forwarded destination";
        return Path::unresolved;
    }
    const TwinPort *port = ports_(route.oif);
    const bool bridged = !port && paths_.is_bridge(route.oif);
    if (!port && !bridged) {
        why = ip_text(dst) + " is reached through an interface that vok run does not own";
        return Path::unresolved;
    }
    hop = Hop{route.oif, route.gateway ? route.gateway : dst};
    const NeighAnswer n = paths_.neigh(route.oif, hop.ip);
    const uint8_t *mac = n.mac;
    if (!n.usable()) {
        // Under a flood from the neighbour itself its answers to the
        // kernel's probes can be lost with the flood's frames; while the
        // connection's frames keep coming from it, it is there.  An entry
        // removed (a flush) is not one the kernel tried and gave up on.
        if (!kept || !n.found || !(was->hop == hop) || !frames_from(*kept, *was)) {
            why = neigh_text(hop);
            return Path::unresolved;
        }
        mac = was->out.dhost;
        hop.silent = true;
    }
    hop.confirmed = n.confirmed();
    out = Egress{};
    std::memcpy(out.dhost, mac, 6);
    if (bridged) {
        const int member = paths_.fdb_port(route.oif, mac);
        port = member ? ports_(member) : nullptr;
        const LinkInfo *bridge = paths_.link(route.oif);
        if (!port || !bridge || !bridge->has_mac) {
            why = "the bridge has not learnt " + mac_text(mac) + " (" + ip_text(hop.ip) +
                  ") behind a port of vok run";
            return Path::unresolved;
        }
        out.brcp = tables_.bridge_entry(mac);
        if (!out.brcp) {
            why = "no bridge entry for " + mac_text(mac);
            return Path::unresolved;
        }
        std::memcpy(out.shost, bridge->mac, 6);
    } else {
        std::memcpy(out.shost, port->mac, 6);
    }
    if (!port->up) {
        why = "the port of " + port->twin_name + " is down";
        return Path::unresolved;
    }
    out.dev = port->dev;
    out.vid = port->vid;
    return Path::ready;
}

std::string ConnectionAgent::neigh_text(const Hop &hop) const
{
    const TwinPort *port = ports_(hop.ifindex);
    const LinkInfo *link = paths_.link(hop.ifindex);
    const std::string on = port ? port->twin_name : link ? link->name : std::to_string(hop.ifindex);
    return "neighbour " + ip_text(hop.ip) + " on " + on + " is not resolved";
}

bool ConnectionAgent::heard(const Hop &hop) const
{
    return heard_.count({hop.ifindex, hop.ip}) != 0;
}

// Whether frames still come from the next hop of `to`: those of some
// connection through it came in the second before the last tick, or this
// connection's came since.
bool ConnectionAgent::frames_from(const Installed &inst, const Direction &to) const
{
    if (heard(to.hop))
        return true;
    const bool to_orig = &to == &inst.orig;
    const Direction &from = to_orig ? inst.reply : inst.orig;
    const EntryPair pair = build_entries(inst.flow, inst.translation, inst.orig.out, inst.reply.out,
                                         0);
    const vok_ipc_t *e = tables_.find(to_orig ? pair.reply : pair.orig);
    return e && e->live != from.last_live;
}

ConnectionAgent::Path ConnectionAgent::resolve_both(const CtFlow &flow, Direction &orig,
                                                    Direction &reply, std::string &why,
                                                    const Installed *kept)
{
    std::string why_reply;
    const Path o = resolve(orig_destination(flow), orig.out, orig.hop, why, kept,
                           kept ? &kept->orig : nullptr);
    const Path r = resolve(reply_destination(flow), reply.out, reply.hop, why_reply, kept,
                           kept ? &kept->reply : nullptr);
    // Both routes are asked for at once; an unresolved side is the reason
    // to give, a waiting one only delays.
    if (o == Path::unresolved)
        return o;
    if (r == Path::unresolved) {
        why = why_reply;
        return r;
    }
    if (o == Path::waiting)
        return o;
    if (r == Path::waiting)
        why = why_reply;
    return r;
}

bool ConnectionAgent::add_pair(const EntryPair &p)
{
    if (!tables_.add(p.orig))
        return false;
    if (!tables_.add(p.reply)) {
        tables_.remove(p.orig);
        return false;
    }
    return true;
}

void ConnectionAgent::hold_back(const Key &key, const CtFlow &flow, const std::string &why)
{
    auto it = pending_.find(key);
    if (it == pending_.end()) {
        if (pending_.size() >= kMaxPending)
            return;
        it = pending_.emplace(key, Pending{flow, false}).first;
    }
    it->second.flow = flow;
    if (why.empty() || it->second.announced)
        return;
    it->second.announced = true;
    counters_.unresolved++;
    log_(describe(flow) + " stays on the slow path for now: " + why);
}

void ConnectionAgent::try_install(const CtFlow &flow)
{
    const Key key = key_of(flow);
    const Translation t = translation_of(flow);
    if (t == Translation::both) {
        if (pending_.erase(key) == 0) {
            counters_.not_translatable++;
            log_(describe(flow) +
                 " stays on the slow path: it translates both source and destination");
        }
        return;
    }
    Installed inst{flow, t, {}, {}};
    std::string why;
    switch (resolve_both(flow, inst.orig, inst.reply, why)) {
    case Path::waiting: {
        // Quietly for a moment; a wait through two retries is said.
        auto it = pending_.find(key);
        hold_back(key, flow, it != pending_.end() && it->second.ticks >= 2 ? why : "");
        return;
    }
    case Path::unresolved:
        hold_back(key, flow, why);
        return;
    case Path::ready:
    default:
        break;
    }
    // A stale neighbour entry may name a MAC that is gone (a gateway that
    // moved).  The kernel checks such an entry when it sends through it; the
    // fast path sends instead, so the kernel is told of the use.  It then
    // confirms the entry, learns the new MAC (the connection follows) or
    // gives the neighbour up (the connection goes back to it), as it would
    // for its own forwarding.
    for (const Hop *hop : {&inst.orig.hop, &inst.reply.hop})
        if (!hop->confirmed)
            paths_.use_neigh(hop->ifindex, hop->ip);
    const uint32_t now = static_cast<uint32_t>(jiffies);
    EntryPair pair = build_entries(flow, t, inst.orig.out, inst.reply.out, now);
    pending_.erase(key);
    if (!add_pair(pair)) {
        counters_.refused++;
        log_(describe(flow) + ": the engine refused its entries (already present?)");
        return;
    }
    inst.orig.last_live = inst.reply.last_live = now;
    installed_[key] = inst;
    by_reply_[key_of(flow.proto, flow.reply)] = key;
    counters_.installed++;
    // The kernel stops seeing this connection's segments now: from here on
    // its window tracking must accept whatever sequence numbers come next.
    updates_.queue_update(flow.proto, flow.orig, flow.proto == 6 ? tcp_timeout_ : udp_timeout_, true);
    log_("accelerating " + describe(flow) + " (" + translation_text(t) + ")");
}

void ConnectionAgent::uninstall(const Key &key, const std::string &reason)
{
    auto it = installed_.find(key);
    if (it == installed_.end())
        return;
    const Installed &inst = it->second;
    EntryPair pair = build_entries(inst.flow, inst.translation, inst.orig.out, inst.reply.out, 0);
    tables_.remove(pair.orig);
    tables_.remove(pair.reply);
    counters_.removed++;
    if (!reason.empty())
        log_("handing " + describe(inst.flow) + " back to the kernel: " + reason);
    by_reply_.erase(key_of(inst.flow.proto, inst.flow.reply));
    installed_.erase(it);
}

void ConnectionAgent::on_conntrack(CtEventKind kind, const CtFlow &event)
{
    const Key key = key_of(event);
    if (kind == CtEventKind::destroyed) {
        pending_.erase(key);
        uninstall(key, "");
        return;
    }
    // An update that does not carry the TCP state (a status or mark
    // change) leaves it as it was.
    CtFlow flow = event;
    if (flow.proto == 6 && !flow.has_tcp_state) {
        const CtFlow *known = nullptr;
        if (auto it = installed_.find(key); it != installed_.end())
            known = &it->second.flow;
        else if (auto p = pending_.find(key); p != pending_.end())
            known = &p->second.flow;
        if (known && known->has_tcp_state) {
            flow.tcp_state = known->tcp_state;
            flow.has_tcp_state = true;
        }
    }
    if (!is_settled(flow)) {
        pending_.erase(key);
        uninstall(key, "it is no longer established");
        return;
    }
    if (auto it = installed_.find(key); it != installed_.end()) {
        it->second.flow = flow;
        return;
    }
    try_install(flow);
}

void ConnectionAgent::on_update_refused(uint8_t proto, const CtTuple &orig, int err)
{
    counters_.updates_refused++;
    const Key key = key_of(proto, orig);
    if (!installed_.count(key))
        return;
    uninstall(key, std::string("the kernel refused an update of its conntrack entry (") +
                       std::strerror(err) + ")");
    pending_.erase(key);
}

void ConnectionAgent::on_reset_seen(uint8_t proto, const CtTuple &arrived)
{
    Key key = key_of(proto, arrived);
    if (!installed_.count(key)) {
        auto it = by_reply_.find(key);
        if (it == by_reply_.end())
            return;
        key = it->second;
    }
    uninstall(key, "it was reset");
}

void ConnectionAgent::recheck(const Key &key)
{
    auto it = installed_.find(key);
    if (it == installed_.end())
        return;
    Installed &inst = it->second;
    Direction o, r;
    std::string why;
    const Path path = resolve_both(inst.flow, o, r, why, &inst);
    if (path == Path::waiting)
        return; // a route is asked for again; its answer brings the recheck
    if (path == Path::ready && o.out == inst.orig.out && r.out == inst.reply.out) {
        // The same path.  A neighbour that went stale is one the kernel no
        // longer sees used, since the fast path carries the traffic: it is
        // told of the use, so that it confirms the entry or learns the new
        // MAC (which brings the connection to it).  One the kernel cannot
        // resolve is asked for again the same way, once a second while its
        // frames keep coming.
        for (const auto &[now, before] :
             {std::pair{&o.hop, &inst.orig.hop}, {&r.hop, &inst.reply.hop}})
            if (now->silent && !before->silent)
                log_("keeping " + describe(inst.flow) + " on the fast path while " +
                     neigh_text(*now) + ": its frames still come from it");
        inst.orig.hop = o.hop;
        inst.reply.hop = r.hop;
        for (const Hop *hop : {&o.hop, &r.hop})
            if (!hop->confirmed)
                paths_.use_neigh(hop->ifindex, hop->ip);
        return;
    }
    const CtFlow flow = inst.flow;
    uninstall(key, path == Path::ready ? "its path changed" : why);
    try_install(flow);
}

template <class Pred> void ConnectionAgent::recheck_where(Pred pred)
{
    std::vector<Key> affected;
    for (const auto &[key, inst] : installed_)
        if (pred(inst))
            affected.push_back(key);
    for (const Key &k : affected)
        recheck(k);
    retry_pending();
}

void ConnectionAgent::on_neigh_change(int ifindex, uint32_t ip)
{
    const Hop hop{ifindex, ip};
    recheck_where([&](const Installed &i) { return i.orig.hop == hop || i.reply.hop == hop; });
}

void ConnectionAgent::on_route_known(uint32_t dst)
{
    recheck_where([&](const Installed &i) {
        return orig_destination(i.flow) == dst || reply_destination(i.flow) == dst;
    });
}

void ConnectionAgent::on_fdb_change(const uint8_t mac[6])
{
    recheck_where([&](const Installed &i) {
        return std::memcmp(i.orig.out.dhost, mac, 6) == 0 ||
               std::memcmp(i.reply.out.dhost, mac, 6) == 0;
    });
}

void ConnectionAgent::on_paths_changed()
{
    recheck_where([](const Installed &) { return true; });
}

void ConnectionAgent::retry_pending()
{
    std::vector<CtFlow> flows;
    flows.reserve(pending_.size());
    for (const auto &kv : pending_)
        flows.push_back(kv.second.flow);
    for (const CtFlow &f : flows)
        try_install(f);
}

void ConnectionAgent::tick()
{
    read_timeouts();
    std::vector<Key> lost, quiet;
    heard_.clear();
    for (auto &[key, inst] : installed_) {
        EntryPair pair = build_entries(inst.flow, inst.translation, inst.orig.out, inst.reply.out, 0);
        const vok_ipc_t *o = tables_.find(pair.orig);
        const vok_ipc_t *r = tables_.find(pair.reply);
        if (!o || !r) {
            lost.push_back(key);
            continue;
        }
        inst.orig.active = o->live != inst.orig.last_live;
        inst.reply.active = r->live != inst.reply.last_live;
        inst.orig.last_live = o->live;
        inst.reply.last_live = r->live;
        // A direction's frames come from the next hop of the other.
        if (inst.orig.active)
            heard_.insert({inst.reply.hop.ifindex, inst.reply.hop.ip});
        if (inst.reply.active)
            heard_.insert({inst.orig.hop.ifindex, inst.orig.hop.ip});
    }
    // The neighbours the fast path sent through in the last second are in
    // use, as far as the kernel is to know (each told once).
    std::set<std::pair<int, uint32_t>> stale_hops;
    for (auto &[key, inst] : installed_) {
        // An unresolved neighbour whose frames stopped: gone, as far as
        // anyone can tell.
        if ((inst.orig.hop.silent && !heard(inst.orig.hop)) ||
            (inst.reply.hop.silent && !heard(inst.reply.hop))) {
            quiet.push_back(key);
            continue;
        }
        if (!inst.orig.active && !inst.reply.active)
            continue;
        for (const Hop *hop : {&inst.orig.hop, &inst.reply.hop})
            if (!paths_.neigh(hop->ifindex, hop->ip).confirmed() &&
                stale_hops.insert({hop->ifindex, hop->ip}).second)
                paths_.use_neigh(hop->ifindex, hop->ip);
        updates_.queue_update(inst.flow.proto, inst.flow.orig,
                              inst.flow.proto == 6 ? tcp_timeout_ : udp_timeout_, false);
        counters_.refreshes++;
    }
    restore(lost);
    for (const Key &key : quiet)
        recheck(key);
    for (auto &[key, p] : pending_)
        p.ticks++;
    if (!pending_.empty())
        retry_pending();
}

// Every frame of a connection whose entries the engine no longer holds goes
// to the kernel, which sends no news of an established connection: without
// this, such a connection would stay on the slow path until it ends.
void ConnectionAgent::restore(const std::vector<Key> &lost)
{
    for (const Key &key : lost) {
        const CtFlow flow = installed_.at(key).flow;
        counters_.restored++;
        uninstall(key, "the engine no longer holds its entries");
        try_install(flow);
    }
}

void ConnectionAgent::remove_all()
{
    std::vector<Key> all;
    for (const auto &kv : installed_)
        all.push_back(kv.first);
    for (const Key &k : all)
        uninstall(k, "");
    pending_.clear();
}

void ConnectionAgent::resync(const DumpFn &dump)
{
    remove_all();
    Result r = dump([this](CtEventKind kind, const CtFlow &flow) { on_conntrack(kind, flow); });
    if (!r)
        log_("cannot read the connection table again: " + r.message());
}

std::string ConnectionAgent::status_text() const
{
    std::string s = "Connections on the fast path: " + std::to_string(installed_.size()) +
                    ", held back: " + std::to_string(pending_.size()) + "\n";
    s += "taken over " + std::to_string(counters_.installed) + ", handed back " +
         std::to_string(counters_.removed) + ", unresolved " + std::to_string(counters_.unresolved) +
         ", both translated " + std::to_string(counters_.not_translatable) + ", refused " +
         std::to_string(counters_.refused) + ", restored " + std::to_string(counters_.restored) +
         ", timeout refreshes " + std::to_string(counters_.refreshes) + " (kernel refused " +
         std::to_string(counters_.updates_refused) + ")\n";
    for (const auto &[key, inst] : installed_)
        s += "  " + describe(inst.flow) + " " + translation_text(inst.translation) + "\n";
    return s;
}

} // namespace vok::live
