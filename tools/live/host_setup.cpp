/*
 * Changes the host in steps and records in an UndoJournal how to take each one back. nft_apply
 * feeds rule text to an nft child process, which install_ingress_drop uses both to set its table
 * and to remove it. move_ipv4_config works through Rtnl. An undo step is pushed only after its
 * change succeeded, so when a function returns early the journal holds just what was done, and
 * unwinding it is left to the caller or the journal's destructor.
 */
#include "host_setup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/names.hpp"
#include "flow_plan.hpp"

extern char **environ;

namespace vok::live {

void UndoJournal::push(std::string what, std::function<Result()> undo)
{
    steps_.push_back({std::move(what), std::move(undo)});
}

void UndoJournal::unwind(const std::function<void(const std::string &)> &report)
{
    while (!steps_.empty()) {
        Step step = std::move(steps_.back());
        // Taken off before its undo is run, so a step is tried once, whether it works or not, and
        // a failure does not stop the older ones.
        steps_.pop_back();
        Result r = step.undo();
        if (!r && report)
            report("could not undo " + step.what + ": " + r.message());
    }
}

Result nft_apply(const std::string &rules)
{
    int in[2];
    // Close-on-exec keeps the write end out of nft, which would otherwise never see the end of its
    // input. The copy made onto descriptor 0 does not inherit the flag.
    if (pipe2(in, O_CLOEXEC) < 0)
        return Result::fail_errno("nft: pipe", errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    char arg0[] = "nft", arg1[] = "-f", arg2[] = "-";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno, hence `err` below.
    int err = posix_spawnp(&pid, "nft", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (err != 0) {
        close(in[1]);
        return Result::fail_errno("cannot run nft (is nftables installed?)", err);
    }
    // nft may exit before reading everything: a broken pipe is its answer,
    // not a reason to die.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    size_t off = 0;
    while (off < rules.size()) {
        ssize_t n = write(in[1], rules.data() + off, rules.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        // A failed write only ends the feeding; whether the rules were taken is decided by the
        // exit status.
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    // Must come before waitpid: nft reads until end of file, and both processes would wait for
    // each other.
    close(in[1]);
    sigaction(SIGPIPE, &old, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Result::fail("nft refused the rules:\n" + rules);
    return {};
}

std::string nft_ingress_rules(const std::string &table, const std::vector<std::string> &ports)
{
    // Declaring the table first makes the delete valid when it is absent.
    std::string s = "table netdev " + table + " {}\ndelete table netdev " + table + "\n";
    s += "table netdev " + table + " {\n";
    for (size_t i = 0; i < ports.size(); ++i) {
        // Chains are numbered by position: the second port gets port1, and its name appears only
        // in the quoted device string.
        s += "  chain port" + std::to_string(i) + " {\n";
        s += "    type filter hook ingress device \"" + ports[i] +
             "\" priority -500; policy accept;\n";
        s += "    counter drop\n";
        s += "  }\n";
    }
    s += "}\n";
    return s;
}

Result install_ingress_drop(const std::string &table, const std::vector<std::string> &ports,
                            UndoJournal &undo)
{
    // The rules are made of these names as they stand: each must be plain.
    if (std::string why = tools::instance_name_problem(table); !why.empty())
        return Result::fail("nft table \"" + tools::printable_name(table) + "\": " + why);
    for (const std::string &port : ports)
        if (std::string why = tools::interface_name_problem(port); !why.empty())
            return Result::fail("port \"" + tools::printable_name(port) + "\": " + why);
    if (Result r = nft_apply(nft_ingress_rules(table, ports)); !r)
        return r;
    // nft applies a rule file as a whole or not at all, so a failure above leaves nothing to undo.
    // The table name is captured by copy because the step runs after this call has returned.
    undo.push("the nft table netdev " + table, [table] {
        return nft_apply("table netdev " + table + " {}\ndelete table netdev " + table + "\n");
    });
    return {};
}

// Each address is on the twin before it leaves the port, and the twin's routes come last because
// their gateways need those addresses. Unwinding mirrors this, so the port has its addresses back
// before its routes. The steps hold `rtnl` by reference: it must outlive the journal.
Result move_ipv4_config(Rtnl &rtnl, const LinkInfo &port, const LinkInfo &twin, UndoJournal &undo)
{
    std::vector<Ipv4Addr> addrs;
    std::vector<Ipv4Route> routes;
    if (Result r = rtnl.dump_addrs(port.index, addrs); !r)
        return r;
    if (Result r = rtnl.dump_routes(port.index, routes); !r)
        return r;
    const int p = port.index, t = twin.index;
    // Routes first: a route via a gateway outlives the address it needs.
    for (const Ipv4Route &rt : routes) {
        if (Result r = rtnl.del_route(rt, p); !r)
            return Result::fail(port.name + ": cannot take a route off: " + r.message());
        undo.push("a route of " + port.name, [&rtnl, rt, p] { return rtnl.add_route(rt, p); });
    }
    for (const Ipv4Addr &a : addrs) {
        if (Result r = rtnl.add_addr(t, a); !r)
            return Result::fail(twin.name + ": cannot add " + ip_text(a.local) + ": " + r.message());
        undo.push("address " + ip_text(a.local) + " on " + twin.name,
                  [&rtnl, a, t] { return rtnl.del_addr(t, a); });
    }
    for (const Ipv4Addr &a : addrs) {
        if (Result r = rtnl.del_addr(p, a); !r)
            return Result::fail(port.name + ": cannot take " + ip_text(a.local) +
                                " off: " + r.message());
        undo.push("address " + ip_text(a.local) + " of " + port.name,
                  [&rtnl, a, p] { return rtnl.add_addr(p, a); });
    }
    for (const Ipv4Route &rt : routes) {
        if (Result r = rtnl.add_route(rt, t); !r)
            return Result::fail(twin.name + ": cannot add a route: " + r.message());
        undo.push("a route of " + twin.name, [&rtnl, rt, t] { return rtnl.del_route(rt, t); });
    }
    return {};
}

} // namespace vok::live
