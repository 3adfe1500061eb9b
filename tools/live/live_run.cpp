#include "live_run.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <net/if_arp.h>
#include <linux/neighbour.h>
#include <memory>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "agent.hpp"
#include "conntrack.hpp"
#include "engine/module.h"
#include "host_setup.hpp"
#include "platform/hooks.h"
#include "platform/jiffies.h"
#include "platform/live/tap_twin.hpp"
#include "platform/log.h"
#include "platform/model.h"
#include "platform/osl.h"
#include "platform/proc.h"
#include "platform/skbuff.h"
#include "platform/uaccess.h"
#include "rtnl.hpp"
#include "common/names.hpp"
#include "status_report.hpp"
#include "status_server.hpp"

namespace vok::live {

namespace {

constexpr unsigned kHz = 100;            // ticks per second of the engine's jiffies
constexpr unsigned kBatchesPerVisit = 64; // receive batches per port per loop turn
constexpr unsigned kTwinFramesPerVisit = 256;
constexpr unsigned kEthOverhead = 14 + 4;

enum class Source : uint32_t { port_rx, twin_rx, ct_events, ct_answers, rtnl, signals, timer, status };

uint64_t tag(Source s, uint32_t index = 0) { return (uint64_t{static_cast<uint32_t>(s)} << 32) | index; }

void say(const std::string &msg) { std::fprintf(stderr, "vok run: %s\n", msg.c_str()); }

void update_jiffies()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    jiffies = static_cast<unsigned long>(ts.tv_sec) * kHz +
              static_cast<unsigned long>(ts.tv_nsec) / (1000000000ul / kHz);
}

struct PortPair {
    LinkInfo link;
    LinkInfo twin_link;
    std::unique_ptr<PacketPort> port;
    TapTwin twin;
    TwinPort view;
    vok_t *client = nullptr;
    uint32_t max_frame = 0;
    uint64_t fast = 0;      // consumed by the engine
    uint64_t slow = 0;      // refused, written to the twin
    uint64_t oversize = 0;  // longer than the port's MTU allows: straight to the twin
};

std::string read_status_file(const char *path)
{
    static char buf[1 << 16];
    long n = proc_read(path, buf, sizeof buf, 4096);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class LiveRun {
public:
    explicit LiveRun(const RunOptions &opt) : opt_(opt) {}
    ~LiveRun();
    Result start();
    int loop();

private:
    Result check_ports();
    Result load_engine();
    Result open_ports();
    Result open_events();
    void shutdown();

    void watch(int fd, Source s, uint32_t index = 0);
    void serve_ports();
    void serve_twin(PortPair &pp);
    void serve_rtnl();
    void serve_signals();
    void serve_timer();
    void handle_link(const RtnlEvent &ev);
    void mirror_fdb(const RtnlEvent &ev);
    void flush_ports();
    void read_ring_stats();
    RunStatus run_status();
    std::string reset_stats();
    PortPair *pair_by_port(int ifindex);
    PortPair *pair_by_twin(int ifindex);

    static void on_frame(void *ctx, PacketPort &port, uint8_t *frame, uint32_t len);

    const RunOptions &opt_;
    Rtnl rtnl_;           // requests; outlives the journal, whose undo steps use it
    UndoJournal undo_;
    std::vector<std::unique_ptr<PortPair>> pairs_;
    Rtnl monitor_;
    Conntrack ct_events_;
    Conntrack ct_requests_;
    StatusServer status_;
    std::unique_ptr<ConnectionAgent> agent_;
    osl_t *osh_ = nullptr;
    vok_t *client_ = nullptr;
    bool engine_loaded_ = false;
    int epoll_ = -1;
    int signal_fd_ = -1;
    int timer_fd_ = -1;
    bool stop_ = false;
    int exit_code_ = 0;
};

LiveRun::~LiveRun()
{
    shutdown();
    for (int fd : {epoll_, signal_fd_, timer_fd_})
        if (fd >= 0)
            close(fd);
}

PortPair *LiveRun::pair_by_port(int ifindex)
{
    for (auto &pp : pairs_)
        if (pp->link.index == ifindex)
            return pp.get();
    return nullptr;
}

PortPair *LiveRun::pair_by_twin(int ifindex)
{
    for (auto &pp : pairs_)
        if (pp->twin_link.index == ifindex)
            return pp.get();
    return nullptr;
}

Result LiveRun::check_ports()
{
    if (opt_.ports.empty())
        return Result::fail("no port given");
    for (size_t i = 0; i < opt_.ports.size(); ++i) {
        const PortSpec &port_spec = opt_.ports[i];
        auto pp = std::make_unique<PortPair>();
        if (Result r = rtnl_.get_link(port_spec.port, pp->link); !r)
            return r;
        if (pp->link.type != ARPHRD_ETHER || !pp->link.has_mac)
            return Result::fail(port_spec.port + " is not an Ethernet interface");
        if (pp->link.master != 0)
            return Result::fail(port_spec.port + " is enslaved to another interface (a bridge or bond): "
                                            "give vok run the bridge's ports and put their twins into the bridge");
        const std::string twin = twin_name_of(port_spec);
        if (twin.empty())
            return Result::fail(port_spec.port + ": the name is too long for a twin \"vt-" + port_spec.port +
                                "\"; name the twin: " + port_spec.port + "=TWIN");
        for (const auto &other : pairs_)
            if (other->link.index == pp->link.index || other->view.twin_name == twin)
                return Result::fail(port_spec.port + " is given twice");
        pp->view.twin_name = twin;
        pp->max_frame = pp->link.mtu + kEthOverhead;
        pairs_.push_back(std::move(pp));
    }
    return {};
}

Result LiveRun::load_engine()
{
    kernel_model_reset();
    klog_echo(1);
    update_jiffies();
    if (kmod_load(&vok_module) != 0)
        return Result::fail("the engine did not load");
    engine_loaded_ = true;
    osh_ = osl_attach("live");
    if (!vok_attach_fn || !(client_ = vok_attach_fn(osh_, "live", nullptr, nullptr, nullptr)))
        return Result::fail("the engine refused the live driver's instance");
    return {};
}

Result LiveRun::open_ports()
{
    for (auto &pp : pairs_) {
        if (Result r = TapTwin::create(pp->view.twin_name, pp->link.mac, pp->link.mtu, pp->twin); !r)
            return r;
        if (Result r = rtnl_.get_link(pp->twin.kernel_ifindex(), pp->twin_link); !r)
            return r;
        if (Result r = PacketPort::open(pp->link.name, pp->link.index, pp->link.mac, pp->link.mtu,
                                        opt_.ring, pp->port);
            !r)
            return r;
        net_device *dev = pp->port->netdev();
        if (client_->fn.dev_register(client_, dev, 0) != 0 || client_->fn.enable(client_, dev, 1) != 0)
            return Result::fail(pp->link.name + ": the engine refused the device");
        const bool up = pp->link.operational();
        pp->port->set_up(up);
        pp->twin.set_carrier(up);
        pp->client = client_;
        pp->view.twin_ifindex = pp->twin_link.index;
        pp->view.dev = dev;
        pp->view.mac = pp->port->mac();
        pp->view.up = up;
        if (!up)
            say(pp->link.name + " is down: its traffic waits until it comes up");
    }
    return {};
}

Result LiveRun::open_events()
{
    if (Result r = monitor_.open_monitor(); !r)
        return r;
    if (Result r = ct_events_.open_events(); !r)
        return r;
    if (Result r = ct_requests_.open_requests(); !r)
        return r;
    return {};
}

void LiveRun::watch(int fd, Source s, uint32_t index)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag(s, index);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

Result LiveRun::start()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_fd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (signal_fd_ < 0 || epoll_ < 0 || timer_fd_ < 0)
        return Result::fail_errno("event loop", errno);

    // The status socket first: a second vok run of the same name is
    // refused before it changes anything.
    if (Result r = status_.open(opt_.name); !r)
        return r;
    if (Result r = rtnl_.open_requests(); !r)
        return r;
    if (Result r = check_ports(); !r)
        return r;
    if (Result r = load_engine(); !r)
        return r;
    if (Result r = open_ports(); !r)
        return r;
    if (Result r = open_events(); !r)
        return r;

    std::vector<std::string> names;
    for (auto &pp : pairs_)
        names.push_back(pp->link.name);
    if (Result r = install_ingress_drop(opt_.name, names, undo_); !r)
        return r;
    if (opt_.move_config)
        for (auto &pp : pairs_)
            if (Result r = move_ipv4_config(rtnl_, pp->link, pp->twin_link, undo_); !r)
                return r;

    agent_ = std::make_unique<ConnectionAgent>(
        kvih, rtnl_, ct_requests_,
        [this](int twin_ifindex) -> const TwinPort * {
            PortPair *pp = pair_by_twin(twin_ifindex);
            return pp ? &pp->view : nullptr;
        },
        [](const std::string &msg) { say(msg); });

    for (uint32_t i = 0; i < pairs_.size(); ++i) {
        watch(pairs_[i]->port->fd(), Source::port_rx, i);
        watch(pairs_[i]->twin.fd(), Source::twin_rx, i);
    }
    watch(ct_events_.fd(), Source::ct_events);
    watch(ct_requests_.fd(), Source::ct_answers);
    watch(monitor_.fd(), Source::rtnl);
    watch(signal_fd_, Source::signals);
    watch(timer_fd_, Source::timer);
    watch(status_.fd(), Source::status);
    itimerspec every_second{{1, 0}, {1, 0}};
    timerfd_settime(timer_fd_, 0, &every_second, nullptr);

    // Connections that exist already, and bridge entries learnt already.
    if (Result r = ct_requests_.dump([this](CtEventKind k, const CtFlow &f) { agent_->on_conntrack(k, f); });
        !r)
        say("cannot read the connection table: " + r.message());
    std::vector<RtnlEvent> fdb;
    if (rtnl_.dump_fdb(fdb))
        for (const RtnlEvent &ev : fdb)
            mirror_fdb(ev);
    ct_requests_.flush_updates();

    std::string list;
    for (auto &pp : pairs_)
        list += " " + pp->link.name + "=" + pp->view.twin_name;
    say("running on" + list + "; status: vok status --name " + opt_.name);
    return {};
}

void LiveRun::on_frame(void *ctx, PacketPort &port, uint8_t *frame, uint32_t len)
{
    auto *pp = static_cast<PortPair *>(ctx);
    if (len > pp->max_frame) {
        pp->oversize++;
        pp->twin.write_frame(frame, len);
        return;
    }
    sk_buff *skb = skb_alloc_rx(frame, len, 0);
    if (!skb) {
        pp->slow++;
        pp->twin.write_frame(frame, len);
        return;
    }
    if (pp->client->fn.forward(pp->client, skb, port.netdev()) == ZUTE_ERROR) {
        // A refused frame is unchanged: the kernel gets it as it arrived.
        pp->slow++;
        pp->twin.write_frame(skb->data, skb->len);
        kfree_skb(skb);
        return;
    }
    pp->fast++;
}

void LiveRun::serve_ports()
{
    // The rings take turns, one batch each: a batch is forwarded and its
    // transmits flushed before the next batch is taken.
    for (unsigned round = 0; round < kBatchesPerVisit; ++round) {
        unsigned taken = 0;
        for (auto &pp : pairs_) {
            const unsigned n = pp->port->receive(&LiveRun::on_frame, pp.get(), kRxBatch);
            if (n != 0)
                flush_ports();
            taken += n;
        }
        if (taken == 0)
            break;
    }
}

void LiveRun::serve_twin(PortPair &pp)
{
    pp.twin.read_frames(kTwinFramesPerVisit,
                        [&pp](const uint8_t *frame, uint32_t len) { pp.port->queue(frame, len); });
}

void LiveRun::flush_ports()
{
    for (auto &pp : pairs_)
        if (pp->port->has_queued())
            pp->port->flush();
}

void LiveRun::read_ring_stats()
{
    for (auto &pp : pairs_)
        if (pp->port)
            pp->port->read_ring_stats();
}

void LiveRun::handle_link(const RtnlEvent &ev)
{
    if (PortPair *tw = pair_by_twin(ev.ifindex); tw && ev.removed) {
        say("twin " + tw->view.twin_name + " was removed from outside; stopping");
        exit_code_ = 1;
        stop_ = true;
        return;
    }
    PortPair *pp = pair_by_port(ev.ifindex);
    if (!pp)
        return;
    if (ev.removed) {
        say("port " + pp->link.name + " disappeared; stopping (its traffic cannot flow any more)");
        pp->port->set_up(false);
        exit_code_ = 1;
        stop_ = true;
        return;
    }
    const bool up = ev.link.operational();
    if (up == pp->view.up)
        return;
    pp->view.up = up;
    pp->port->set_up(up);
    pp->twin.set_carrier(up);
    say("port " + pp->link.name + (up ? " is up again" : " went down: its connections go back to the kernel"));
    agent_->on_port_change();
}

void LiveRun::mirror_fdb(const RtnlEvent &ev)
{
    PortPair *pp = pair_by_twin(ev.ifindex);
    // Only what a bridge learnt behind one of the twins: not the twin's own
    // address, not the device's own list, not per-VLAN entries.
    if (!pp || ev.master == 0 || !ev.neigh.has_mac || (ev.neigh.state & NUD_PERMANENT) ||
        (ev.flags & NTF_SELF) || ev.vlan != 0)
        return;
    vok_t *k = kvih;
    if (ev.removed) {
        vok_brc_t *e = k->fn.brc_lkup(k, ev.neigh.mac);
        if (e && e->txifp == pp->port->netdev())
            k->fn.brc_delete(k, ev.neigh.mac);
        return;
    }
    vok_brc_t rec{};
    std::memcpy(rec.ea, ev.neigh.mac, 6);
    rec.txifp = pp->port->netdev();
    rec.action = VOK_ACT_STRIP;
    if (k->fn.brc_update(k, &rec) != 0)
        k->fn.brc_add(k, &rec);
}

void LiveRun::serve_rtnl()
{
    bool complete = monitor_.drain([this](const RtnlEvent &ev) {
        switch (ev.kind) {
        case RtnlEvent::Kind::link:
            handle_link(ev);
            break;
        case RtnlEvent::Kind::neigh:
            if (pair_by_twin(ev.ifindex))
                agent_->on_neigh_change(ev.ifindex, ev.ip);
            break;
        case RtnlEvent::Kind::fdb:
            mirror_fdb(ev);
            break;
        case RtnlEvent::Kind::route:
            agent_->on_route_change();
            break;
        case RtnlEvent::Kind::other:
        default:
            break;
        }
    });
    if (!complete) {
        say("route netlink notices were lost; checking every connection's path again");
        agent_->on_route_change();
    }
}

void LiveRun::serve_signals()
{
    signalfd_siginfo si;
    while (read(signal_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        say(std::string("stopping on ") + strsignal(static_cast<int>(si.ssi_signo)));
        stop_ = true;
    }
}

void LiveRun::serve_timer()
{
    uint64_t expirations;
    (void)!read(timer_fd_, &expirations, sizeof expirations);
    agent_->tick();
    read_ring_stats();
    // Engine messages were echoed as they came; the captured copy is not needed.
    klog_clear();
}

RunStatus LiveRun::run_status()
{
    RunStatus s;
    s.name = opt_.name;
    s.ipc_text = read_status_file("net/vok/ipc");
    s.pppox_text = read_status_file("net/vok/pppox_stat");
    read_ring_stats();
    for (auto &pp : pairs_) {
        const PortCounters &c = pp->port->counters();
        const TwinCounters &t = pp->twin.counters();
        s.ports.push_back({pp->link.name, pp->view.twin_name, pp->view.up,
                           {{"rx", c.rx_frames},
                            {"fast", pp->fast},
                            {"slow", pp->slow},
                            {"oversize", pp->oversize},
                            {"tx", c.tx_frames},
                            {"tx_dropped", c.tx_dropped + c.tx_oversize},
                            {"to_kernel", t.to_kernel},
                            {"to_kernel_dropped", t.to_kernel_dropped},
                            {"from_kernel", t.from_kernel}},
                           {}});
        for (const NamedCount &n : port_drop_counts(c))
            s.ports.back().lost.emplace_back(n.name, n.value);
    }
    s.agent_text = agent_->status_text();
    return s;
}

std::string LiveRun::reset_stats()
{
    static const char cmd[] = "reset_stat";
    const unsigned long len = sizeof cmd - 1;
    // The write handlers copy from the writer's address space: the command
    // is mapped there once and reused by every reset.
    static char *user = uspace_map(cmd, len);
    long a = proc_write("net/vok/ipc", user, len);
    long b = proc_write("net/vok/pppox_stat", user, len);
    if (a != static_cast<long>(len) || b != static_cast<long>(len))
        return "reset failed\n";
    return "reset_stat written\n";
}

int LiveRun::loop()
{
    epoll_event events[64];
    while (!stop_) {
        int n = epoll_wait(epoll_, events, 64, 100);
        update_jiffies();
        for (int i = 0; i < n; ++i) {
            const uint64_t t = events[i].data.u64;
            const auto source = static_cast<Source>(t >> 32);
            const auto index = static_cast<uint32_t>(t);
            switch (source) {
            case Source::port_rx:
                if (events[i].events & EPOLLERR) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    getsockopt(pairs_[index]->port->fd(), SOL_SOCKET, SO_ERROR, &err, &len);
                }
                break;  // every ring is visited below
            case Source::twin_rx:
                serve_twin(*pairs_[index]);
                break;
            case Source::ct_events:
                if (!ct_events_.drain([this](CtEventKind k, const CtFlow &f) { agent_->on_conntrack(k, f); })) {
                    say("connection tracking events were lost; reading the table again");
                    agent_->resync(ct_requests_);
                }
                break;
            case Source::ct_answers:
                ct_requests_.drain_answers();
                break;
            case Source::rtnl:
                serve_rtnl();
                break;
            case Source::signals:
                serve_signals();
                break;
            case Source::timer:
                serve_timer();
                break;
            case Source::status:
                status_.serve([this](const std::string &req) {
                    if (req == "status")
                        return status_text(run_status());
                    if (req == "json")
                        return status_json(run_status());
                    if (req == "reset")
                        return reset_stats();
                    return std::string("unknown request\n");
                });
                break;
            default:
                break;
            }
        }
        serve_ports();
        flush_ports();
        ct_requests_.flush_updates();
    }
    shutdown();
    return exit_code_;
}

void LiveRun::shutdown()
{
    if (agent_) {
        agent_->remove_all();
        ct_requests_.flush_updates();
        agent_.reset();
    }
    read_ring_stats();
    for (auto &pp : pairs_)
        if (pp->port)
            say("port " + pp->link.name + " lost: " + format_counts(port_drop_counts(pp->port->counters())));
    if (client_) {
        for (auto &pp : pairs_)
            if (pp->port)
                client_->fn.dev_unregister(client_, pp->port->netdev());
        client_->fn.detach(client_);
        client_ = nullptr;
    }
    if (engine_loaded_) {
        kmod_unload(&vok_module);
        engine_loaded_ = false;
        size_t blocks = osl_total_blocks();
        size_t packets = skb_live_count();
        say("engine unloaded; allocation accounting: " + std::to_string(blocks) +
            " blocks and " + std::to_string(packets) + " packets outstanding");
        if (osh_) {
            osl_detach(osh_);
            osh_ = nullptr;
        }
    }
    undo_.unwind([](const std::string &msg) { say(msg); });
    // Closing the TAP files removes the twins.
    pairs_.clear();
    // The packet model keeps the records of released buffers for a while
    // (to recognise a double release), and the user space model the reset
    // command; neither is in use any more.
    skb_model_reset();
    uspace_model_reset();
}

} // namespace

bool parse_port_spec(const std::string &text, PortSpec &out)
{
    out = PortSpec{};
    auto eq = text.find('=');
    out.port = text.substr(0, eq);
    if (eq != std::string::npos) {
        out.twin = text.substr(eq + 1);
        if (!tools::interface_name_problem(out.twin).empty())
            return false;
    }
    return tools::interface_name_problem(out.port).empty();
}

std::string twin_name_of(const PortSpec &port_spec)
{
    if (!port_spec.twin.empty())
        return port_spec.twin;
    std::string name = "vt-" + port_spec.port;
    return name.size() < IFNAMSIZ ? name : std::string();
}

int live_run(const RunOptions &opt)
{
    auto run = std::make_unique<LiveRun>(opt);
    Result r = run->start();
    if (r)
        return run->loop();
    say(r.message());
    run.reset();  // undoes whatever the start had done
    say("start-up undone; the host is as it was");
    return 1;
}

} // namespace vok::live
