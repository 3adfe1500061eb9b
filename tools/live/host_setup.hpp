// The changes vok run makes to the host around its ports, each with its
// undo: the nft netdev ingress chain that keeps the kernel's stack off a
// port, and the move of a port's IPv4 addresses and routes to its twin.
// Undo steps run in reverse order of the changes, so that a failed start
// and a clean stop both leave the ports as they were found.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/live/live_result.hpp"
#include "rtnl.hpp"

namespace vok::live {

class UndoJournal {
public:
    UndoJournal() = default;
    ~UndoJournal() { unwind(); }
    UndoJournal(const UndoJournal &) = delete;
    UndoJournal &operator=(const UndoJournal &) = delete;

    void push(std::string what, std::function<Result()> undo);
    // Runs every undo step, newest first; reports the ones that fail.
    void unwind(const std::function<void(const std::string &)> &report = nullptr);

private:
    struct Step {
        std::string what;
        std::function<Result()> undo;
    };
    std::vector<Step> steps_;
};

// Runs `nft -f -` with the given rule text.
Result nft_apply(const std::string &rules);

// A netdev table named `table` with one ingress chain per port that drops
// every frame after the packet sockets have seen it.  An older table of
// that name (left by a vok run that was killed) is replaced.  The names go
// into the rules as they stand: install_ingress_drop refuses a table name
// that is not a plain instance name and a port name that is not a plain
// interface name before anything is run.
std::string nft_ingress_rules(const std::string &table, const std::vector<std::string> &ports);
Result install_ingress_drop(const std::string &table, const std::vector<std::string> &ports,
                            UndoJournal &undo);

// Moves the IPv4 addresses of `port` and the routes through it (those the
// kernel does not make for an address itself) to `twin`.
Result move_ipv4_config(Rtnl &rtnl, const LinkInfo &port, const LinkInfo &twin, UndoJournal &undo);

} // namespace vok::live
