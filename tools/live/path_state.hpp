// What the connection agent knows of the router's paths: routes,
// neighbours, bridge forwarding entries and link addresses.  Every answer
// comes from memory; nothing here waits for the kernel.
//
// `PathState` is the narrow view the agent asks; `PathCache` keeps it for
// vok run from route netlink notices and from requests whose answers are
// read when they arrive (a route lookup answers "waiting" the first time
// and reports the answer through `drain`).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "rtnl.hpp"

namespace vok::live {

struct RouteLookup {
    bool waiting = false; // asked; the answer comes later
    RouteAnswer answer;
};

class PathState {
public:
    virtual ~PathState() = default;
    // The kernel's route to `dst`.
    virtual RouteLookup route(uint32_t dst) = 0;
    virtual NeighAnswer neigh(int ifindex, uint32_t ip) const = 0;
    // Whether `ifindex` is a bridge (some interface is enslaved to it).
    virtual bool is_bridge(int ifindex) const = 0;
    // The port (interface index) behind which bridge `bridge` has learnt
    // `mac`, or 0.
    virtual int fdb_port(int bridge, const uint8_t mac[6]) const = 0;
    // An interface's name, MAC address and master, or null when unknown.
    virtual const LinkInfo *link(int ifindex) const = 0;
    // The fast path sends through this neighbour: the kernel is to treat it
    // as used, and confirm it again when it is stale (the change comes as a
    // neighbour notice).
    virtual void use_neigh(int ifindex, uint32_t ip) = 0;
};

class PathCache : public PathState {
public:
    // `rtnl` answers the start-up dumps; the cache opens its own socket for
    // the requests it does not wait for.
    Result open(Rtnl &rtnl);
    int fd() const { return queries_.fd(); }

    // Takes in one notice (from the monitor or from a dump).
    void apply(const RtnlEvent &ev);
    // A route changed somewhere: every known route is asked for again.
    void routes_changed();
    // Notices were lost: links, neighbours and bridge entries are dumped
    // again, one dump after the other; what is gone when they are done is
    // reported as removed.
    void resync();

    using EventFn = std::function<void(const RtnlEvent &)>;
    using RouteFn = std::function<void(uint32_t dst)>;
    // Reads the answers that arrived: dump entries (and the removals found
    // at the end of a dump) go to `on_event` after `apply`; a route answer
    // that is new or differs from the one before goes to `on_route`.
    void drain(const EventFn &on_event, const RouteFn &on_route);

    RouteLookup route(uint32_t dst) override;
    NeighAnswer neigh(int ifindex, uint32_t ip) const override;
    bool is_bridge(int ifindex) const override;
    int fdb_port(int bridge, const uint8_t mac[6]) const override;
    const LinkInfo *link(int ifindex) const override;
    void use_neigh(int ifindex, uint32_t ip) override;

    size_t routes_known() const { return routes_.size(); }

private:
    using Mac = std::array<uint8_t, 6>;
    struct CachedRoute {
        bool known = false;
        unsigned asked_seq = 0; // 0: no request in flight
        uint64_t asked_ms = 0;  // when it was asked (CLOCK_MONOTONIC)
        RouteAnswer answer;
    };
    struct Stamped {
        unsigned generation = 0;
    };
    struct Neigh : Stamped {
        NeighAnswer answer;
    };
    struct Fdb : Stamped {
        int port = 0;
    };
    struct Link : Stamped {
        LinkInfo info;
    };
    enum class Dump { none, links, neighs, fdb };

    void ask_route(uint32_t dst, CachedRoute &c);
    void start_dump(Dump d);
    void finish_dump(const EventFn &on_event);
    void answer_route(unsigned seq, const RouteAnswer &ans, const RouteFn &on_route);

    Rtnl queries_;
    std::map<uint32_t, CachedRoute> routes_;
    std::map<unsigned, uint32_t> route_asks_; // request seq -> destination
    std::map<std::pair<int, uint32_t>, Neigh> neighs_;
    std::map<std::pair<int, Mac>, Fdb> fdb_;
    std::map<int, Link> links_;
    std::vector<Dump> dump_queue_;
    Dump dumping_ = Dump::none;
    unsigned dump_seq_ = 0;
    unsigned generation_ = 1;
};

} // namespace vok::live
