// The connection agent: the role the router's NAT code plays around the
// engine.  It takes connections over from the kernel's connection tracking
// once they are settled, adds their two connection entries through the
// kernel instance, removes them when the connection ends or its next hop
// or route changes, and keeps the kernel's conntrack timeout fresh while
// the fast path carries the connection.
//
// Runs on the thread that runs `forward`; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "conntrack.hpp"
#include "flow_plan.hpp"
#include "rtnl.hpp"
#include "vok/vok.h"

namespace vok::live {

// A port as the agent sees it, found by its twin's kernel interface index.
struct TwinPort {
    int twin_ifindex = 0;
    std::string twin_name;
    struct net_device *dev = nullptr;
    const uint8_t *mac = nullptr;
    bool up = true;
};

struct AgentCounters {
    uint64_t installed = 0;        // connections taken over
    uint64_t removed = 0;          // connections handed back
    uint64_t unresolved = 0;       // held back: no usable next hop yet
    uint64_t not_translatable = 0; // both source and destination translated
    uint64_t refused = 0;          // the engine refused an entry
    uint64_t refreshes = 0;        // timeout updates sent
};

class ConnectionAgent {
public:
    using PortLookup = std::function<const TwinPort *(int twin_ifindex)>;
    using Logger = std::function<void(const std::string &)>;

    ConnectionAgent(vok_t *kernel, Rtnl &rtnl, Conntrack &updates, PortLookup ports,
                    Logger log);

    void on_conntrack(CtEventKind kind, const CtFlow &flow);
    // A neighbour entry on a twin changed (or went away).
    void on_neigh_change(int twin_ifindex, uint32_t ip);
    void on_route_change();
    // A port went down or came back.
    void on_port_change();
    // Once a second: refreshes the kernel's timeouts of connections whose
    // entries were used since the last call, and retries held-back ones.
    void tick();
    // Removes every entry (the agent keeps nothing afterwards).
    void remove_all();
    // After lost events: forgets what it knew and asks the kernel again.
    void resync(Conntrack &dumper);

    size_t installed() const { return installed_.size(); }
    size_t pending() const { return pending_.size(); }
    const AgentCounters &counters() const { return counters_; }
    std::string status_text() const;

private:
    using Key = std::tuple<uint8_t, uint32_t, uint32_t, uint16_t, uint16_t>;
    struct Hop {
        int ifindex = 0;
        uint32_t ip = 0;
        bool operator==(const Hop &) const = default;
    };
    struct Direction {
        Egress out;
        Hop hop;
        uint32_t last_live = 0;
    };
    struct Installed {
        CtFlow flow;
        Translation translation = Translation::none;
        Direction orig, reply;
    };

    static Key key_of(const CtFlow &f);
    bool resolve(uint32_t dst, Egress &out, Hop &hop, std::string &why);
    // Installs the flow or holds it back; logs why when it is held back.
    void try_install(const CtFlow &flow, bool announce);
    void uninstall(const Key &key, const char *reason);
    void reinstall_if_changed(const Key &key);
    void retry_pending();
    bool add_pair(const EntryPair &p);
    void delete_entry(const vok_ipc_t &e);

    vok_t *kernel_;
    Rtnl &rtnl_;
    Conntrack &updates_;
    PortLookup ports_;
    Logger log_;
    std::map<Key, Installed> installed_;
    std::map<Key, CtFlow> pending_;
    AgentCounters counters_;
};

} // namespace vok::live
