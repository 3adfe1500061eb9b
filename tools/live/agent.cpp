#include "agent.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <linux/rtnetlink.h>
#include <vector>

#include "platform/jiffies.h"

namespace vok::live {

namespace {

// Held-back connections are retried on every neighbour or route change;
// beyond this many the oldest wait for the kernel to report them again.
constexpr size_t kMaxPending = 4096;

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

} // namespace

ConnectionAgent::ConnectionAgent(vok_t *kernel, Rtnl &rtnl, Conntrack &updates, PortLookup ports,
                                 Logger log)
    : kernel_(kernel), rtnl_(rtnl), updates_(updates), ports_(std::move(ports)),
      log_(std::move(log))
{
}

ConnectionAgent::Key ConnectionAgent::key_of(const CtFlow &f)
{
    return {f.proto, f.orig.src, f.orig.dst, f.orig.sport, f.orig.dport};
}

bool ConnectionAgent::resolve(uint32_t dst, Egress &out, Hop &hop, std::string &why)
{
    RouteAnswer route = rtnl_.lookup_route(dst);
    if (!route.found) {
        why = "no route to " + ip_text(dst);
        return false;
    }
    if (route.type != RTN_UNICAST) {
        why = ip_text(dst) + " is not a forwarded destination";
        return false;
    }
    const TwinPort *port = ports_(route.oif);
    if (!port) {
        why = ip_text(dst) + " is reached through an interface that vok run does not own";
        return false;
    }
    if (!port->up) {
        why = "the port of " + port->twin_name + " is down";
        return false;
    }
    hop = Hop{route.oif, route.gateway ? route.gateway : dst};
    NeighAnswer n = rtnl_.lookup_neigh(route.oif, hop.ip);
    if (!n.usable()) {
        why = "neighbour " + ip_text(hop.ip) + " on " + port->twin_name + " is not resolved";
        return false;
    }
    out = Egress{};
    out.dev = port->dev;
    std::memcpy(out.dhost, n.mac, 6);
    std::memcpy(out.shost, port->mac, 6);
    return true;
}

bool ConnectionAgent::add_pair(const EntryPair &p)
{
    if (kernel_->fn.ipc_add(kernel_, &p.orig) != 0)
        return false;
    if (kernel_->fn.ipc_add(kernel_, &p.reply) != 0) {
        delete_entry(p.orig);
        return false;
    }
    return true;
}

void ConnectionAgent::delete_entry(const vok_ipc_t &e)
{
    (void)kernel_->fn.ipc_delete(kernel_, e.sip, e.dip, e.proto, e.sp, e.dp);
}

void ConnectionAgent::try_install(const CtFlow &flow, bool announce)
{
    const Key key = key_of(flow);
    Translation t = translation_of(flow);
    if (t == Translation::both) {
        if (announce) {
            counters_.not_translatable++;
            log_(describe(flow) + " stays on the slow path: it translates both source and destination");
        }
        return;
    }
    Installed inst{flow, t, {}, {}};
    std::string why;
    if (!resolve(orig_destination(flow), inst.orig.out, inst.orig.hop, why) ||
        !resolve(reply_destination(flow), inst.reply.out, inst.reply.hop, why)) {
        if (announce) {
            counters_.unresolved++;
            log_(describe(flow) + " stays on the slow path for now: " + why);
        }
        if (pending_.size() < kMaxPending || pending_.count(key))
            pending_[key] = flow;
        return;
    }
    const uint32_t now = static_cast<uint32_t>(jiffies);
    EntryPair pair = build_entries(flow, t, inst.orig.out, inst.reply.out, now);
    if (!add_pair(pair)) {
        counters_.refused++;
        pending_.erase(key);
        log_(describe(flow) + ": the engine refused its entries (already present?)");
        return;
    }
    inst.orig.last_live = inst.reply.last_live = now;
    pending_.erase(key);
    installed_[key] = inst;
    counters_.installed++;
    // The kernel stops seeing this connection's segments now: from here on
    // its window tracking must accept whatever sequence numbers come next.
    updates_.queue_update(flow.proto, flow.orig, ct_keepalive_timeout(flow.proto), true);
    log_("accelerating " + describe(flow) + " (" + translation_text(t) + ")");
}

void ConnectionAgent::uninstall(const Key &key, const char *reason)
{
    auto it = installed_.find(key);
    if (it == installed_.end())
        return;
    const Installed &inst = it->second;
    EntryPair pair = build_entries(inst.flow, inst.translation, inst.orig.out, inst.reply.out, 0);
    delete_entry(pair.orig);
    delete_entry(pair.reply);
    counters_.removed++;
    if (reason)
        log_("handing " + describe(inst.flow) + " back to the kernel: " + reason);
    installed_.erase(it);
}

void ConnectionAgent::on_conntrack(CtEventKind kind, const CtFlow &flow)
{
    const Key key = key_of(flow);
    if (kind == CtEventKind::destroyed) {
        pending_.erase(key);
        uninstall(key, nullptr);
        return;
    }
    if (!is_settled(flow)) {
        pending_.erase(key);
        uninstall(key, "it is no longer established");
        return;
    }
    if (installed_.count(key))
        return;
    try_install(flow, !pending_.count(key));
}

void ConnectionAgent::reinstall_if_changed(const Key &key)
{
    auto it = installed_.find(key);
    if (it == installed_.end())
        return;
    Installed &inst = it->second;
    Egress o, r;
    Hop oh, rh;
    std::string why;
    bool same = resolve(orig_destination(inst.flow), o, oh, why) &&
                resolve(reply_destination(inst.flow), r, rh, why) && o.dev == inst.orig.out.dev &&
                r.dev == inst.reply.out.dev && std::memcmp(o.dhost, inst.orig.out.dhost, 6) == 0 &&
                std::memcmp(r.dhost, inst.reply.out.dhost, 6) == 0;
    if (same)
        return;
    CtFlow flow = inst.flow;
    uninstall(key, why.empty() ? "its next hop changed" : why.c_str());
    try_install(flow, false);
}

void ConnectionAgent::on_neigh_change(int twin_ifindex, uint32_t ip)
{
    const Hop hop{twin_ifindex, ip};
    std::vector<Key> affected;
    for (const auto &[key, inst] : installed_)
        if (inst.orig.hop == hop || inst.reply.hop == hop)
            affected.push_back(key);
    for (const Key &k : affected)
        reinstall_if_changed(k);
    retry_pending();
}

void ConnectionAgent::on_route_change()
{
    std::vector<Key> all;
    for (const auto &kv : installed_)
        all.push_back(kv.first);
    for (const Key &k : all)
        reinstall_if_changed(k);
    retry_pending();
}

void ConnectionAgent::on_port_change() { on_route_change(); }

void ConnectionAgent::retry_pending()
{
    std::vector<CtFlow> flows;
    for (const auto &kv : pending_)
        flows.push_back(kv.second);
    for (const CtFlow &f : flows)
        try_install(f, false);
}

void ConnectionAgent::tick()
{
    const uint32_t tcp_timeout = ct_keepalive_timeout(6);
    const uint32_t udp_timeout = ct_keepalive_timeout(17);
    for (auto &[key, inst] : installed_) {
        EntryPair pair = build_entries(inst.flow, inst.translation, inst.orig.out, inst.reply.out, 0);
        const vok_ipc_t *o = kernel_->fn.ipc_lkup(kernel_, pair.orig.sip, pair.orig.dip,
                                                  pair.orig.proto, pair.orig.sp, pair.orig.dp);
        const vok_ipc_t *r = kernel_->fn.ipc_lkup(kernel_, pair.reply.sip, pair.reply.dip,
                                                  pair.reply.proto, pair.reply.sp, pair.reply.dp);
        bool used = false;
        if (o && o->live != inst.orig.last_live) {
            inst.orig.last_live = o->live;
            used = true;
        }
        if (r && r->live != inst.reply.last_live) {
            inst.reply.last_live = r->live;
            used = true;
        }
        if (!used)
            continue;
        updates_.queue_update(inst.flow.proto, inst.flow.orig,
                              inst.flow.proto == 6 ? tcp_timeout : udp_timeout, false);
        counters_.refreshes++;
    }
    if (!pending_.empty())
        retry_pending();
}

void ConnectionAgent::remove_all()
{
    std::vector<Key> all;
    for (const auto &kv : installed_)
        all.push_back(kv.first);
    for (const Key &k : all)
        uninstall(k, nullptr);
    pending_.clear();
}

void ConnectionAgent::resync(Conntrack &dumper)
{
    remove_all();
    Result r = dumper.dump([this](CtEventKind kind, const CtFlow &flow) { on_conntrack(kind, flow); });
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
         std::to_string(counters_.refused) + ", timeout refreshes " +
         std::to_string(counters_.refreshes) + " (kernel refused " +
         std::to_string(updates_.updates_refused()) + ")\n";
    for (const auto &[key, inst] : installed_)
        s += "  " + describe(inst.flow) + " " + translation_text(inst.translation) + "\n";
    return s;
}

} // namespace vok::live
