#include "path_state.hpp"

#include <cstring>
#include <ctime>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

namespace vok::live {

namespace {

// Bounds on what the cache holds.  A route is asked for once per
// destination; beyond this many destinations the oldest is forgotten and
// asked for again when needed.  Neighbour and bridge tables beyond their
// bound are not mirrored further (those hosts stay on the slow path).
constexpr size_t kMaxRoutes = 4096;
constexpr size_t kMaxNeighs = 65536;
constexpr size_t kMaxFdb = 65536;

bool same_answer(const RouteAnswer &a, const RouteAnswer &b)
{
    return a.found == b.found && a.type == b.type && a.oif == b.oif && a.gateway == b.gateway;
}

// A question the kernel has not answered in this time is asked again (its
// answer may have been lost): the connections that wait for it would
// otherwise stay on the slow path until some route changes.
constexpr uint64_t kRouteAskAgainMs = 1000;

uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

} // namespace

Result PathCache::open(Rtnl &rtnl)
{
    if (Result r = queries_.open_queries(); !r)
        return r;
    std::vector<RtnlEvent> events, part;
    for (auto dump : {&Rtnl::dump_links, &Rtnl::dump_neighs, &Rtnl::dump_fdb}) {
        if (Result r = (rtnl.*dump)(part); !r)
            return r;
        events.insert(events.end(), part.begin(), part.end());
    }
    for (const RtnlEvent &ev : events)
        apply(ev);
    return {};
}

void PathCache::apply(const RtnlEvent &ev)
{
    switch (ev.kind) {
    case RtnlEvent::Kind::link:
        if (ev.removed)
            links_.erase(ev.ifindex);
        else
            links_[ev.ifindex] = Link{{generation_}, ev.link};
        break;
    case RtnlEvent::Kind::neigh: {
        const auto key = std::make_pair(ev.ifindex, ev.ip);
        if (ev.removed)
            neighs_.erase(key);
        else if (neighs_.size() < kMaxNeighs || neighs_.count(key))
            neighs_[key] = Neigh{{generation_}, ev.neigh};
        break;
    }
    case RtnlEvent::Kind::fdb: {
        // Only what a bridge learnt on one of its ports, as the bridge cache
        // mirrors it.
        if (ev.master == 0 || !ev.neigh.has_mac || (ev.flags & NTF_SELF) || ev.vlan != 0)
            break;
        Mac mac;
        std::memcpy(mac.data(), ev.neigh.mac, 6);
        const auto key = std::make_pair(ev.master, mac);
        auto it = fdb_.find(key);
        if (ev.removed || (ev.neigh.state & NUD_PERMANENT)) {
            // A removal names the port the entry was on; after a move the
            // entry lives on another port and stays.
            if (it != fdb_.end() && it->second.port == ev.ifindex)
                fdb_.erase(it);
        } else if (it != fdb_.end() || fdb_.size() < kMaxFdb) {
            fdb_[key] = Fdb{{generation_}, ev.ifindex};
        }
        break;
    }
    case RtnlEvent::Kind::route:
    case RtnlEvent::Kind::other:
    default:
        break;
    }
}

void PathCache::ask_route(uint32_t dst, CachedRoute &c)
{
    if (c.asked_seq)
        route_asks_.erase(c.asked_seq);
    c.asked_seq = queries_.send_route_query(dst);
    c.asked_ms = now_ms();
    if (c.asked_seq)
        route_asks_[c.asked_seq] = dst;
}

RouteLookup PathCache::route(uint32_t dst)
{
    auto it = routes_.find(dst);
    if (it == routes_.end()) {
        if (routes_.size() >= kMaxRoutes) {
            auto victim = routes_.begin();
            if (victim->second.asked_seq)
                route_asks_.erase(victim->second.asked_seq);
            routes_.erase(victim);
        }
        it = routes_.emplace(dst, CachedRoute{}).first;
    }
    CachedRoute &c = it->second;
    if (!c.known && (!c.asked_seq || now_ms() - c.asked_ms >= kRouteAskAgainMs))
        ask_route(dst, c);
    RouteLookup out;
    out.waiting = !c.known;
    out.answer = c.answer;
    return out;
}

void PathCache::routes_changed()
{
    // The answers known so far stay in use until the new ones arrive.
    for (auto &[dst, c] : routes_)
        ask_route(dst, c);
}

void PathCache::resync()
{
    dump_queue_ = {Dump::links, Dump::neighs, Dump::fdb};
    routes_changed();
    if (dumping_ == Dump::none) {
        Dump next = dump_queue_.front();
        dump_queue_.erase(dump_queue_.begin());
        start_dump(next);
    }
}

void PathCache::start_dump(Dump d)
{
    generation_++;
    dumping_ = d;
    switch (d) {
    case Dump::links:
        dump_seq_ = queries_.send_dump(RTM_GETLINK, AF_UNSPEC);
        break;
    case Dump::neighs:
        dump_seq_ = queries_.send_dump(RTM_GETNEIGH, AF_INET);
        break;
    case Dump::fdb:
        dump_seq_ = queries_.send_dump(RTM_GETNEIGH, AF_BRIDGE);
        break;
    case Dump::none:
    default:
        dumping_ = Dump::none;
        break;
    }
    if (dump_seq_ == 0)
        dumping_ = Dump::none;
}

void PathCache::finish_dump(const EventFn &on_event)
{
    // Whatever the dump did not name again is gone.
    std::vector<RtnlEvent> gone;
    auto removal = [&gone](RtnlEvent::Kind kind, int ifindex) -> RtnlEvent & {
        RtnlEvent &ev = gone.emplace_back();
        ev.kind = kind;
        ev.removed = true;
        ev.ifindex = ifindex;
        return ev;
    };
    const unsigned gen = generation_;
    if (dumping_ == Dump::links) {
        for (const auto &[index, l] : links_)
            if (l.generation != gen)
                removal(RtnlEvent::Kind::link, index).link = l.info;
    } else if (dumping_ == Dump::neighs) {
        for (const auto &[key, n] : neighs_)
            if (n.generation != gen)
                removal(RtnlEvent::Kind::neigh, key.first).ip = key.second;
    } else if (dumping_ == Dump::fdb) {
        for (const auto &[key, f] : fdb_)
            if (f.generation != gen) {
                RtnlEvent &ev = removal(RtnlEvent::Kind::fdb, f.port);
                ev.master = key.first;
                ev.neigh.found = ev.neigh.has_mac = true;
                std::memcpy(ev.neigh.mac, key.second.data(), 6);
            }
    }
    for (const RtnlEvent &ev : gone) {
        apply(ev);
        on_event(ev);
    }
    dumping_ = Dump::none;
    if (!dump_queue_.empty()) {
        Dump next = dump_queue_.front();
        dump_queue_.erase(dump_queue_.begin());
        start_dump(next);
    }
}

void PathCache::answer_route(unsigned seq, const RouteAnswer &ans, const RouteFn &on_route)
{
    auto ask = route_asks_.find(seq);
    if (ask == route_asks_.end())
        return;
    const uint32_t dst = ask->second;
    route_asks_.erase(ask);
    auto it = routes_.find(dst);
    if (it == routes_.end() || it->second.asked_seq != seq)
        return;
    CachedRoute &c = it->second;
    const bool changed = !c.known || !same_answer(c.answer, ans);
    c.known = true;
    c.asked_seq = 0;
    c.answer = ans;
    if (changed)
        on_route(dst);
}

void PathCache::drain(const EventFn &on_event, const RouteFn &on_route)
{
    bool complete = queries_.read_pending([&](const nlmsghdr *nlh) {
        if (nlh->nlmsg_seq == dump_seq_ && dumping_ != Dump::none) {
            if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR) {
                finish_dump(on_event);
                return;
            }
            RtnlEvent ev;
            if (rtnl_parse_event(nlh, ev)) {
                apply(ev);
                on_event(ev);
            }
            return;
        }
        RouteAnswer ans;
        if (nlh->nlmsg_type == NLMSG_ERROR)
            answer_route(nlh->nlmsg_seq, RouteAnswer{}, on_route); // no route
        else if (rtnl_parse_route_answer(nlh, ans))
            answer_route(nlh->nlmsg_seq, ans, on_route);
    });
    if (!complete) {
        // Answers were lost: ask again for everything still unanswered.
        dumping_ = Dump::none;
        resync();
    }
}

NeighAnswer PathCache::neigh(int ifindex, uint32_t ip) const
{
    auto it = neighs_.find({ifindex, ip});
    return it == neighs_.end() ? NeighAnswer{} : it->second.answer;
}

bool PathCache::is_bridge(int ifindex) const
{
    for (const auto &[index, l] : links_)
        if (l.info.master == ifindex)
            return true;
    return false;
}

int PathCache::fdb_port(int bridge, const uint8_t mac[6]) const
{
    Mac m;
    std::memcpy(m.data(), mac, 6);
    auto it = fdb_.find({bridge, m});
    return it == fdb_.end() ? 0 : it->second.port;
}

void PathCache::use_neigh(int ifindex, uint32_t ip)
{
    // Unanswered (no acknowledgement asked for): a refusal comes back as an
    // error message that the drain passes over.
    (void)queries_.send_neigh_use(ifindex, ip);
}

const LinkInfo *PathCache::link(int ifindex) const
{
    auto it = links_.find(ifindex);
    return it == links_.end() ? nullptr : &it->second.info;
}

} // namespace vok::live
