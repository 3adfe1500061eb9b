// The connection agent: the role the router's NAT code plays around the
// engine.  It takes connections over from the kernel's connection tracking
// once they are settled, adds their two connection entries to the engine,
// removes them when the connection ends or its next hop or route changes,
// and keeps the kernel's conntrack timeout fresh while the fast path
// carries the connection.
//
// It sees the world through three narrow interfaces: the engine's tables
// (`EngineTables`), the router's paths (`PathState`, answered from memory)
// and the updates it sends to conntrack (`CtUpdates`).  Runs on the thread
// that runs `forward`; nothing here locks, and nothing here waits for the
// kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "conntrack.hpp"
#include "flow_plan.hpp"
#include "path_state.hpp"
#include "vok/vok.h"

namespace vok::live {

// A port as the agent sees it, found by its twin's kernel interface index.
struct TwinPort {
    int twin_ifindex = 0;
    std::string twin_name;
    struct net_device *dev = nullptr;
    const uint8_t *mac = nullptr;
    uint16_t vid = 0; // a VLAN twin: frames to it leave the port tagged with this id
    bool up = true;
};

// The engine's connection and bridge caches, as far as the agent uses them.
class EngineTables {
public:
    virtual ~EngineTables() = default;
    virtual bool add(const vok_ipc_t &entry) = 0;
    // Removes the entry with the record's tuple, if there is one.
    virtual void remove(const vok_ipc_t &key) = 0;
    virtual const vok_ipc_t *find(const vok_ipc_t &key) const = 0;
    virtual vok_brc_t *bridge_entry(const uint8_t mac[6]) const = 0;
};

// EngineTables through an engine instance's operation table.
class InstanceTables : public EngineTables {
public:
    explicit InstanceTables(vok_t *instance) : vi_(instance) {}
    bool add(const vok_ipc_t &entry) override;
    void remove(const vok_ipc_t &key) override;
    const vok_ipc_t *find(const vok_ipc_t &key) const override;
    vok_brc_t *bridge_entry(const uint8_t mac[6]) const override;

private:
    vok_t *vi_;
};

struct AgentCounters {
    uint64_t installed = 0;        // connections taken over
    uint64_t removed = 0;          // connections handed back
    uint64_t unresolved = 0;       // held back: no usable next hop yet
    uint64_t not_translatable = 0; // both source and destination translated
    uint64_t refused = 0;          // the engine refused an entry
    uint64_t restored = 0;         // installed, found missing from the engine, installed again
    uint64_t refreshes = 0;        // timeout updates sent
    uint64_t updates_refused = 0;  // updates the kernel refused
};

class ConnectionAgent {
public:
    using PortLookup = std::function<const TwinPort *(int twin_ifindex)>;
    using Logger = std::function<void(const std::string &)>;
    using DumpFn = std::function<Result(const Conntrack::FlowFn &)>;

    ConnectionAgent(EngineTables &tables, PathState &paths, CtUpdates &updates, PortLookup ports,
                    Logger log);

    void on_conntrack(CtEventKind kind, const CtFlow &flow);
    // The kernel refused an update the agent sent for this connection: it
    // goes back to the slow path at once, and is taken over again only
    // when conntrack reports news of it.
    void on_update_refused(uint8_t proto, const CtTuple &orig, int err);
    // A TCP segment with RST of this tuple (either direction, as it
    // arrived) took the slow path: the connection ends, whatever state
    // conntrack keeps it in (it may stay established for a while when the
    // reset's sequence number is not the one it expects).
    void on_reset_seen(uint8_t proto, const CtTuple &arrived);
    // A neighbour entry changed (or went away).
    void on_neigh_change(int ifindex, uint32_t ip);
    // The route to `dst` became known or changed.
    void on_route_known(uint32_t dst);
    // A bridge learnt, moved or forgot `mac`: the connections to it follow.
    void on_fdb_change(const uint8_t mac[6]);
    // Anything may have changed (a port went down or came back, notices
    // were lost): every path is checked again.
    void on_paths_changed();
    // Once a second: refreshes the kernel's timeouts of connections whose
    // entries were used since the last call, installs again a connection
    // whose entries the engine no longer holds (said in the log), and
    // retries held-back ones.
    void tick();
    // Removes every entry (the agent keeps nothing afterwards).
    void remove_all();
    // After lost events: forgets what it knew and asks the kernel again.
    void resync(const DumpFn &dump);

    size_t installed() const { return installed_.size(); }
    size_t pending() const { return pending_.size(); }
    const AgentCounters &counters() const { return counters_; }
    std::string status_text() const;

private:
    using Key = std::tuple<uint8_t, uint32_t, uint32_t, uint16_t, uint16_t>;
    enum class Path { ready, waiting, unresolved };
    struct Hop {
        int ifindex = 0;
        uint32_t ip = 0;
        bool confirmed = true; // the kernel's entry for it is not stale
        // The kernel cannot resolve it, but the connection's frames still
        // come from it: its last MAC stands.
        bool silent = false;
        bool operator==(const Hop &o) const { return ifindex == o.ifindex && ip == o.ip; }
    };
    struct Direction {
        Egress out;
        Hop hop;
        uint32_t last_live = 0; // the entry's `live` at the last tick
        bool active = false;    // its entry was used in the second before the last tick
    };
    struct Installed {
        CtFlow flow;
        Translation translation = Translation::none;
        Direction orig, reply;
    };
    struct Pending {
        CtFlow flow;
        bool announced = false;
        unsigned ticks = 0; // once-a-second retries it has waited through
    };

    static Key key_of(const CtFlow &f);
    static Key key_of(uint8_t proto, const CtTuple &orig);
    // `was`, when given, is this direction of the installed connection
    // `kept`: while frames still come from its next hop, that hop's MAC
    // stands though the kernel cannot resolve it.
    Path resolve(uint32_t dst, Egress &out, Hop &hop, std::string &why,
                 const Installed *kept = nullptr, const Direction *was = nullptr);
    Path resolve_both(const CtFlow &flow, Direction &orig, Direction &reply, std::string &why,
                      const Installed *kept = nullptr);
    bool frames_from(const Installed &inst, const Direction &to) const;
    std::string neigh_text(const Hop &hop) const;
    bool heard(const Hop &hop) const;
    // Installs the flow or holds it back; says once why it is held back.
    void try_install(const CtFlow &flow);
    void hold_back(const Key &key, const CtFlow &flow, const std::string &why);
    void uninstall(const Key &key, const std::string &reason);
    void restore(const std::vector<Key> &lost);
    void recheck(const Key &key);
    template <class Pred> void recheck_where(Pred pred);
    void retry_pending();
    void read_timeouts();
    bool add_pair(const EntryPair &p);

    EngineTables &tables_;
    PathState &paths_;
    CtUpdates &updates_;
    PortLookup ports_;
    Logger log_;
    std::map<Key, Installed> installed_;
    std::map<Key, Pending> pending_;
    std::map<Key, Key> by_reply_;                // reply tuple -> key of the installed connection
    uint32_t tcp_timeout_ = 0, udp_timeout_ = 0; // read once a second
    AgentCounters counters_;
    // The next hops that the frames of some installed connection came from
    // in the second before the last tick.
    std::set<std::pair<int, uint32_t>> heard_;
};

} // namespace vok::live
