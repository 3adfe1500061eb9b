// The live subcommands: `vok run` and `vok status`.
#include "live/live_cli.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "common/names.hpp"
#include "live_run.hpp"
#include "status_report.hpp"
#include "status_server.hpp"

namespace vok::tools {

namespace {

// Exit code for arguments that the checks here refuse; a status request that fails exits with 1
// instead.
constexpr int exit_usage = 2;

// Option values as typed, with the defaults that apply when an option is absent. The -1 in
// `tx_threads` lies outside the 0 to 64 that --tx-threads accepts, so it can only mean that the
// option was not given.
struct RunArgs {
    std::vector<std::string> ports;
    std::vector<std::string> vlans;
    std::string name = "vok";
    bool keep_config = false;
    std::string receive = "packet";
    std::string transmit = "sendmmsg";
    int tx_threads = -1;
    int rx_rings = 0;
    int nice = -10;
    std::string sched = "normal";
};

// A `watch` of 0 means one plain answer and a `count` of 0 means no limit. The options accept
// neither value, since their ranges start at 1.
struct StatusArgs {
    std::string name = "vok";
    bool reset = false;
    bool json = false;
    int watch = 0;
    int count = 0;
};

// Refuses an instance name that breaks the rule, with exit 2.
void check_instance_name(const char *command, const std::string &name)
{
    if (std::string why = instance_name_problem(name); !why.empty()) {
        std::fprintf(stderr, "vok %s: --name \"%s\": %s\n", command, printable_name(name).c_str(),
                     why.c_str());
        // Thrown rather than returned, so that the command stops before it does any work; the code
        // travels in the exception to whoever handles the parser's errors.
        throw CLI::RuntimeError(exit_usage);
    }
}

void add_run(CLI::App &app)
{
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The callback's copy of the pointer keeps them alive that long, so locals would not
    // do here.
    auto args = std::make_shared<RunArgs>();
    CLI::App *run = app.add_subcommand(
        "run",
        "Forward between real interfaces with the engine; the kernel's stack works on TAP twins");
    run->add_option("ports", args->ports,
                    "ports to own, each PORT or PORT=TWIN (default twin vt-PORT)")
        ->required();
    run->add_option("--name", args->name,
                    "instance name (1 to 32 letters, digits, '-' or '_'): status socket @vok/NAME in this "
                    "network namespace, nft table netdev NAME")
        ->capture_default_str();
    run->add_option("--vlan", args->vlans,
                    "serve 802.1Q VLAN VID of PORT on a twin of its own, untagged (default twin "
                    "vt-PORT.VID); PORT:VID or PORT:VID=TWIN, VID 1 to 4094, repeatable")
        ->type_name("PORT:VID");
    run->add_flag("--keep-config", args->keep_config,
                  "leave the ports' IPv4 addresses and routes where they are (the twins get none)");
    // The names allowed here are compared again as strings in the callback. A new mechanism needs
    // a change in both places, or it will be taken for af_xdp there.
    run->add_option(
           "--receive", args->receive,
           "how ports receive: packet (every frame through the packet socket) or af_xdp (IPv4 TCP/UDP "
           "through an XDP program and an AF_XDP socket, the rest through the packet socket; a port whose "
           "driver cannot falls back to packet)")
        ->check(CLI::IsMember({"af_xdp", "packet"}))
        ->capture_default_str();
    run->add_option("--transmit", args->transmit,
                    "how ports send: sendmmsg (packet socket, a call per batch), tx_ring (a "
                    "PACKET_TX_RING, a send() per batch), io_uring (a submission per frame, an "
                    "io_uring_enter per batch) or af_xdp (the fast path's frames through the "
                    "port's AF_XDP socket, where it has one, on the forwarding thread)")
        ->check(CLI::IsMember({"sendmmsg", "tx_ring", "io_uring", "af_xdp"}))
        ->capture_default_str();
    run->add_option("--tx-threads", args->tx_threads,
                    "threads that send the ports' frames, each a share of every port chosen by "
                    "flow (0: the forwarding thread sends; default: half of the CPUs vok run may "
                    "use besides the forwarding thread's, at least one and at most six, 0 on one "
                    "CPU)")
        ->check(CLI::Range(0, 64));
    // Here 0 is a value the user may type as well as the default, and it is passed on unchanged:
    // the number of rings is not worked out in this function.
    run->add_option("--rx-rings", args->rx_rings,
                    "packet sockets per port, each with a ring of its own, that share the port's "
                    "frames by flow (0: one per CPU, at most 16, with --receive packet; one with "
                    "af_xdp)")
        ->check(CLI::Range(0, 16));
    run->add_option("--nice", args->nice,
                    "the nice value of the forwarding and sender threads (-20 to 19; the "
                    "kernel's own forwarding runs ahead of every process)")
        ->check(CLI::Range(-20, 19))
        ->capture_default_str();
    run->add_option("--sched", args->sched,
                    "how the forwarding thread is scheduled: normal, or batch (its wake-ups do not "
                    "preempt the kernel threads that fill its rings, for AF_XDP receive with the "
                    "ports' NAPI threads on its CPU; while the AF_XDP sockets drop frames for "
                    "want of room, and ten seconds after, it preempts them again)")
        ->check(CLI::IsMember({"normal", "batch"}))
        ->capture_default_str();
    // Runs once the command line has been parsed. It checks the name, then the ports, then the
    // VLANs, and starts live_run only when all of them were accepted, so a bad argument leaves the
    // host untouched.
    run->callback([args] {
        check_instance_name("run", args->name);
        live::RunOptions opt;
        opt.tx_threads = args->tx_threads;
        // The range check on --rx-rings admits 0 to 16 only, so the cast cannot turn a negative
        // number into a huge one.
        opt.ring.rx_rings = static_cast<unsigned>(args->rx_rings);
        opt.nice = args->nice;
        opt.batch_sched = args->sched == "batch";
        opt.ring.receive = args->receive == "packet" ? live::RxMechanism::packet
                                                     : live::RxMechanism::af_xdp;
        // The last branch takes whatever the others do not name. The option's check leaves only
        // sendmmsg for it, but a name added to that check alone would silently end up here too.
        opt.ring.transmit = args->transmit == "af_xdp"     ? live::TxPrimitive::af_xdp
                            : args->transmit == "tx_ring"  ? live::TxPrimitive::tx_ring
                            : args->transmit == "io_uring" ? live::TxPrimitive::io_uring
                                                           : live::TxPrimitive::sendmmsg;
        opt.name = args->name;
        // The option is phrased the other way round: without --keep-config the addresses and
        // routes are moved to the twins.
        opt.move_config = !args->keep_config;
        // Ports keep the order of the command line, and the first that cannot be parsed ends the
        // command, so one mistake is reported at a time.
        for (const std::string &text : args->ports) {
            live::PortArg port_arg;
            if (!live::parse_port_arg(text, port_arg)) {
                std::fprintf(stderr, "vok run: \"%s\" is not PORT or PORT=TWIN: %s\n",
                             printable_name(text).c_str(), interface_name_problem("").c_str());
                throw CLI::RuntimeError(exit_usage);
            }
            opt.ports.push_back(port_arg);
        }
        for (const std::string &text : args->vlans) {
            live::VlanArg vlan_arg;
            if (!live::parse_vlan_arg(text, vlan_arg)) {
                std::fprintf(
                    stderr,
                    "vok run: --vlan \"%s\" is not PORT:VID or PORT:VID=TWIN (VID 1 to 4094)\n",
                    text.c_str());
                throw CLI::RuntimeError(2);
            }
            opt.vlans.push_back(vlan_arg);
        }
        // A non-zero result becomes the exit code through the exception; on 0 the callback simply
        // returns and parsing ends normally.
        int rc = live::live_run(opt);
        if (rc != 0)
            throw CLI::RuntimeError(rc);
    });
}

// Asks the running instance; an answer that is not complete is an error.
std::string ask(const StatusArgs &args, const char *request)
{
    std::string reply;
    // The callers in this file send "status", "json" or "reset" as the request. On failure the
    // function does not return, so they can use the text without a check of their own.
    live::Result r = live::status_request(args.name, request, reply);
    if (!r) {
        std::fprintf(stderr, "vok status: %s\n", r.message().c_str());
        throw CLI::RuntimeError(1);
    }
    return reply;
}

void print(const std::string &text)
{
    // Written by length, so a percent sign in the text is not taken as a format. The flush puts
    // each report out at once, even into a pipe, where --watch would otherwise sit in the buffer.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Prints the rates of every counter that moved, every `args.watch` seconds,
// until interrupted or `args.count` reports are out.
void watch(const StatusArgs &args)
{
    // The first answer is only the baseline: nothing is printed until one interval has passed, and
    // N reports take N + 1 requests.
    std::string before = ask(args, "json");
    auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; args.count == 0 || n < args.count; ++n) {
        // Counted from the arrival of the previous answer, so a slow answer moves the later
        // reports back instead of making them bunch up.
        std::this_thread::sleep_until(t0 + std::chrono::seconds(args.watch));
        std::string after = ask(args, "json");
        const auto t1 = std::chrono::steady_clock::now();
        std::string error;
        // Gets the measured time, not the nominal one: with --watch 5 and an answer that takes 0.2
        // s, about 5.2 is passed.
        const std::string rates = live::watch_rates(
            before, after, std::chrono::duration<double>(t1 - t0).count(), error);
        if (!error.empty()) {
            std::fprintf(stderr, "vok status: %s\n", error.c_str());
            throw CLI::RuntimeError(1);
        }
        const std::time_t now = std::time(nullptr);
        // The time takes eight characters and a terminating zero, which fits in 16.
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
        print(std::string(stamp) + " rates per second over the last " + std::to_string(args.watch) +
              " s:\n" + rates);
        // The baseline and its time move together, so each report covers just the interval since
        // the one before. `after` is not used again in this round and can be moved from.
        before = std::move(after);
        t0 = t1;
    }
}

void add_status(CLI::App &app)
{
    auto args = std::make_shared<StatusArgs>();
    CLI::App *status = app.add_subcommand("status", "Show the status texts of a running vok run");
    status->add_option("--name", args->name, "instance name given to vok run")->capture_default_str();
    auto *reset = status->add_flag("--reset", args->reset,
                                   "write \"reset_stat\" to both status files");
    auto *json = status->add_flag("--json", args->json,
                                  "the status as one JSON document, for scripts");
    // The option is kept in a variable because the rules below refer to it: --count without
    // --watch is refused while parsing.
    auto *every = status
                      ->add_option("--watch", args->watch, "print the counters' rates every N seconds")
                      ->check(CLI::Range(1, 3600));
    status
        ->add_option("--count", args->count,
                     "with --watch: stop after N reports (default: until interrupted)")
        ->check(CLI::Range(1, 1000000))
        ->needs(every);
    // One call makes one kind of request, so the three options exclude each other in pairs. The
    // choice in the callback relies on this: with two of them set, it would quietly ignore one.
    reset->excludes(json);
    reset->excludes(every);
    json->excludes(every);
    status->callback([args] {
        check_instance_name("status", args->name);
        // Only --watch can make this positive. It returns when --count reports are out, and
        // otherwise runs until the process is interrupted or a request fails.
        if (args->watch > 0)
            watch(*args);
        else
            print(ask(*args, args->reset ? "reset" : args->json ? "json" : "status"));
    });
}

} // namespace

// Only declares the subcommands; their work is done in the callbacks, when the caller parses the
// command line with `app`.
void register_live(CLI::App &app)
{
    add_run(app);
    add_status(app);
}

} // namespace vok::tools
