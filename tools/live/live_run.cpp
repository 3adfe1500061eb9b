#include "live_run.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/neighbour.h>
#include <memory>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>

#include "agent.hpp"
#include "common/names.hpp"
#include "conntrack.hpp"
#include "host_setup.hpp"
#include "net/frame.hpp"
#include "path_state.hpp"
#include "platform/byteorder.hpp"
#include "platform/hooks.h"
#include "platform/jiffies.h"
#include "platform/live/tap_twin.hpp"
#include "platform/log.h"
#include "platform/model.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/proc.h"
#include "platform/skbuff.h"
#include "platform/skbuff_model.hpp"
#include "platform/uaccess.h"
#include "rtnl.hpp"
#include "status_report.hpp"
#include "status_server.hpp"
#include "vlan_frames.hpp"
#include "vok/module.h"
#include "wake_policy.hpp"

namespace vok::live {

namespace {

constexpr unsigned kHz = 100;             // ticks per second of the engine's jiffies
constexpr unsigned kBatchesPerVisit = 64; // receive batches per port per loop turn
constexpr unsigned kTwinFramesPerVisit = 256;
constexpr unsigned kRoundsPerWake = 8; // receive rounds between wake-ups of sleeping senders
constexpr unsigned kEthOverhead = 14 + 4;
// Connection events taken per loop turn: a burst of new connections is
// taken over a portion at a time, with the rings served in between.
constexpr unsigned kCtEventsPerTurn = 128;
// Sender threads by default at most: beyond that the forwarding thread,
// not the sending, is what limits the rate.
constexpr int kMaxDefaultTxThreads = 6;

enum class Source : uint32_t {
    port_rx,
    twin_rx,
    vlan_twin_rx,
    ct_events,
    ct_answers,
    rtnl,
    paths,
    signals,
    timer,
    status
};

uint64_t tag(Source s, uint32_t index = 0)
{
    return (uint64_t{static_cast<uint32_t>(s)} << 32) | index;
}

void say(const std::string &msg) { std::fprintf(stderr, "vok run: %s\n", msg.c_str()); }

void update_jiffies()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    jiffies = static_cast<unsigned long>(ts.tv_sec) * kHz +
              static_cast<unsigned long>(ts.tv_nsec) / (1000000000ul / kHz);
}

// A VLAN served on a port: its twin carries the VLAN's frames untagged, and
// the platform's VLAN device on the port's device, registered in the
// engine's device table, counts the frames the fast path moves for it.
struct VlanTwin {
    uint16_t vid = 0;
    std::string twin_name;
    TapTwin twin;
    LinkInfo twin_link;
    TwinPort view;
    struct net_device *vdev = nullptr;
    bool registered = false; // in the engine's device table
    uint64_t slow = 0;       // refused frames of the VLAN, written to its twin
};

class LiveRun;

struct PortPair {
    LiveRun *run = nullptr;
    LinkInfo link;
    LinkInfo twin_link;
    std::unique_ptr<PacketPort> port;
    TapTwin twin;
    TwinPort view;
    vok_t *client = nullptr;
    uint32_t max_frame = 0;
    uint64_t fast = 0;     // consumed by the engine
    uint64_t slow = 0;     // refused, written to the twin
    uint64_t oversize = 0; // longer than the port's MTU allows: straight to the twin
    uint64_t moved = 0;    // from a bridged host that the bridge knows behind another port
    bool bridged = false;  // the twin is a bridge port
    std::vector<std::unique_ptr<VlanTwin>> vlans;

    VlanTwin *vlan(uint16_t vid)
    {
        for (auto &v : vlans)
            if (v->vid == vid)
                return v.get();
        return nullptr;
    }
    // Hands a frame the engine did not take to the kernel: a frame of a
    // VLAN with a twin goes to that twin untagged, any other to the port's twin.
    void to_kernel(uint8_t *frame, uint32_t len);
};

void PortPair::to_kernel(uint8_t *frame, uint32_t len)
{
    uint16_t vid = 0;
    if (!vlans.empty() && frame_vlan_id(frame, len, vid))
        if (VlanTwin *v = vlan(vid)) {
            v->slow++;
            const uint32_t inner = vlan_untag_in_place(frame, len);
            v->twin.write_frame(frame + (len - inner), inner);
            return;
        }
    twin.write_frame(frame, len);
}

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
    Result check_vlans();
    Result load_engine();
    Result open_ports();
    void set_priority();
    Result start_senders();
    Result open_vlans(PortPair &pp);
    Result open_events();
    void shutdown();

    Result watch(int fd, Source s, uint32_t index = 0, uint32_t flags = 0);
    bool serve_ports();
    void follow_wake_policy(const timespec &now);
    void serve_twin(PortPair &pp);
    void serve_vlan_twin(VlanTwin &vt);
    void serve_rtnl();
    void handle_event(const RtnlEvent &ev);
    void handle_fdb(const RtnlEvent &ev);
    void serve_signals();
    void serve_timer();
    void handle_link(const RtnlEvent &ev);
    void mirror_fdb(const RtnlEvent &ev);
    void flush_ports();
    bool frames_waiting() const;
    void read_ring_stats();
    RunStatus run_status();
    void flush_ct_updates();
    void serve_ct_answers();
    void note_turn(const timespec &began, const timespec &rings_began, const timespec &rings_ended);
    std::string reset_stats();
    PortPair *pair_by_port(int ifindex);
    PortPair *pair_by_twin(int ifindex);
    const TwinPort *port_view(int twin_ifindex);

    static void on_frame(void *ctx, PacketPort &port, uint8_t *frame, uint32_t len);
    static bool has_moved_here(const PortPair &pp, const uint8_t *frame, uint32_t len);
    void note_reset(uint8_t *frame, uint32_t len);

    const RunOptions &opt_;
    Rtnl rtnl_; // requests; outlives the journal, whose undo steps use it
    UndoJournal undo_;
    std::vector<std::unique_ptr<PortPair>> pairs_;
    std::vector<std::unique_ptr<SenderThread>> senders_; // stopped before the ports go
    Rtnl monitor_;
    Conntrack ct_events_;
    Conntrack ct_requests_;
    PathCache paths_;
    StatusServer status_;
    std::unique_ptr<InstanceTables> tables_;
    std::unique_ptr<ConnectionAgent> agent_;
    std::vector<VlanTwin *> vlan_list_; // every VLAN twin, for the event loop
    uint64_t longest_turn_us_ = 0;      // the longest loop turn since start or reset
    uint64_t longest_events_us_ = 0;    // the most a turn spent on everything but the rings
    uint64_t turns_ = 0;
    WakePolicy wake_policy_{opt_.batch_sched};
    bool batch_now_ = false; // the forwarding thread is a batch thread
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

const TwinPort *LiveRun::port_view(int twin_ifindex)
{
    if (PortPair *pp = pair_by_twin(twin_ifindex))
        return &pp->view;
    for (VlanTwin *vt : vlan_list_)
        if (vt->twin_link.index == twin_ifindex)
            return &vt->view;
    return nullptr;
}

Result LiveRun::check_ports()
{
    if (opt_.ports.empty())
        return Result::fail("no port given");
    for (size_t i = 0; i < opt_.ports.size(); ++i) {
        const PortArg &port_arg = opt_.ports[i];
        auto pp = std::make_unique<PortPair>();
        if (Result r = rtnl_.get_link(port_arg.port, pp->link); !r)
            return r;
        if (pp->link.type != ARPHRD_ETHER || !pp->link.has_mac)
            return Result::fail(port_arg.port + " is not an Ethernet interface");
        if (pp->link.master != 0)
            return Result::fail(port_arg.port +
                                " is enslaved to another interface (a bridge or bond): "
                                "give vok run the bridge's ports and put their twins into the bridge");
        const std::string twin = twin_name_of(port_arg);
        if (twin.empty())
            return Result::fail(port_arg.port + ": the name is too long for a twin \"vt-" +
                                port_arg.port + "\"; name the twin: " + port_arg.port + "=TWIN");
        for (const auto &other : pairs_)
            if (other->link.index == pp->link.index || other->view.twin_name == twin)
                return Result::fail(port_arg.port + " is given twice");
        pp->view.twin_name = twin;
        pp->run = this;
        pp->max_frame = pp->link.mtu + kEthOverhead;
        pairs_.push_back(std::move(pp));
    }
    return {};
}

Result LiveRun::check_vlans()
{
    for (const VlanArg &vlan_arg : opt_.vlans) {
        const std::string what = "--vlan " + vlan_arg.port + ":" + std::to_string(vlan_arg.vid);
        PortPair *pp = nullptr;
        for (auto &p : pairs_)
            if (p->link.name == vlan_arg.port)
                pp = p.get();
        if (!pp)
            return Result::fail(what + ": " + vlan_arg.port + " is not one of the ports given");
        const std::string twin = twin_name_of(vlan_arg);
        if (twin.empty())
            return Result::fail(what + ": the name is too long for a twin \"vt-" + vlan_arg.port +
                                "." + std::to_string(vlan_arg.vid) + "\"; name the twin: " +
                                vlan_arg.port + ":" + std::to_string(vlan_arg.vid) + "=TWIN");
        if (pp->vlan(vlan_arg.vid))
            return Result::fail(what + " is given twice");
        for (const auto &other : pairs_) {
            bool taken = other->view.twin_name == twin;
            for (const auto &v : other->vlans)
                taken = taken || v->twin_name == twin;
            if (taken)
                return Result::fail(what + ": twin name " + twin + " is given twice");
        }
        auto vt = std::make_unique<VlanTwin>();
        vt->vid = vlan_arg.vid;
        vt->twin_name = twin;
        pp->vlans.push_back(std::move(vt));
    }
    return {};
}

Result LiveRun::load_engine()
{
    kernel_model_reset();
    // Every frame takes a packet buffer: their records and blocks are reused.
    model::set_recycling(true);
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

// The sender threads inherit the forwarding thread's nice value.
void LiveRun::set_priority()
{
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    if (errno != 0 || before == opt_.nice)
        return;
    if (setpriority(PRIO_PROCESS, 0, opt_.nice) != 0)
        say("cannot run the forwarding and sender threads at nice " + std::to_string(opt_.nice) +
            " (" + std::strerror(errno) + "); they run at nice " + std::to_string(before));
}

Result LiveRun::start_senders()
{
    const int wanted = opt_.tx_threads >= 0 ? opt_.tx_threads : default_tx_threads();
    std::vector<SenderThread *> threads;
    for (int i = 0; i < wanted; ++i) {
        senders_.push_back(std::make_unique<SenderThread>());
        threads.push_back(senders_.back().get());
    }
    unsigned moved = 0;
    for (auto &pp : pairs_) {
        bool port_moved = false;
        if (Result r = pp->port->attach_senders(threads, port_moved); !r)
            return r;
        moved += port_moved ? 1 : 0;
    }
    for (auto &t : senders_)
        if (!t->start())
            return Result::fail_errno("starting a sender thread", errno);
    if (moved == 0) {
        senders_.clear();
        say("transmit: the forwarding thread sends every port's frames");
    } else {
        say("transmit: " + std::to_string(wanted) + " sender thread(s), each with a lane of " +
            std::to_string(moved) + " port(s)");
    }
    return {};
}

Result LiveRun::open_ports()
{
    std::shared_ptr<XskUmem> umem; // the AF_XDP buffers every port shares
    PortRingConfig ring = opt_.ring;
    // With AF_XDP receive the packet socket carries the slow path alone.
    if (ring.rx_rings == 0)
        ring.rx_rings = ring.receive == RxMechanism::packet ? default_rx_rings() : 1;
    for (auto &pp : pairs_) {
        if (Result r = TapTwin::create(pp->view.twin_name, pp->link.mac, pp->link.mtu, pp->twin); !r)
            return r;
        if (Result r = rtnl_.get_link(pp->twin.kernel_ifindex(), pp->twin_link); !r)
            return r;
        if (Result r = PacketPort::open(pp->link.name, pp->link.index, pp->link.mac, pp->link.mtu,
                                        ring, umem, pp->port);
            !r)
            return r;
        say(pp->port->mechanism_note());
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
        if (Result r = open_vlans(*pp); !r)
            return r;
    }
    return {};
}

Result LiveRun::open_vlans(PortPair &pp)
{
    net_device *dev = pp.port->netdev();
    for (auto &vt : pp.vlans) {
        if (Result r = TapTwin::create(vt->twin_name, pp.link.mac, pp.link.mtu, vt->twin); !r)
            return r;
        if (Result r = rtnl_.get_link(vt->twin.kernel_ifindex(), vt->twin_link); !r)
            return r;
        vt->vdev = netdev_create_vlan(dev, vt->vid);
        if (!vt->vdev)
            return Result::fail(vt->twin_name + ": cannot create the VLAN device");
        // The device table holds VLAN ids up to 32; beyond that the VLAN's
        // connections are still tagged on the fast path, only its VLAN
        // device does not count them.
        vt->registered = client_->fn.dev_vlan_add(client_, dev, vt->vid, vt->vdev) == 0;
        if (!vt->registered)
            say("VLAN " + std::to_string(vt->vid) + " on " + pp.link.name +
                ": the engine's device table takes VLAN ids up to 32; its frames are "
                "accelerated but not counted on a VLAN device");
        vt->twin.set_carrier(pp.view.up);
        vt->view = pp.view;
        vt->view.twin_ifindex = vt->twin_link.index;
        vt->view.twin_name = vt->twin_name;
        vt->view.vid = vt->vid;
        vlan_list_.push_back(vt.get());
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

Result LiveRun::watch(int fd, Source s, uint32_t index, uint32_t flags)
{
    epoll_event ev{};
    ev.events = EPOLLIN | flags;
    ev.data.u64 = tag(s, index);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0)
        return Result::fail_errno("cannot watch a descriptor", errno);
    return {};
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
    if (Result r = check_vlans(); !r)
        return r;
    if (Result r = load_engine(); !r)
        return r;
    if (Result r = open_ports(); !r)
        return r;
    set_priority();
    if (Result r = start_senders(); !r)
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

    // The paths are read once the twins carry their configuration; from
    // here on the monitor's notices keep them.
    if (Result r = paths_.open(rtnl_); !r)
        return r;
    tables_ = std::make_unique<InstanceTables>(kvih);
    agent_ = std::make_unique<ConnectionAgent>(
        *tables_, paths_, ct_requests_, [this](int twin_ifindex) { return port_view(twin_ifindex); },
        [](const std::string &msg) { say(msg); });

    // A source that cannot be watched would never be served: the run stops
    // with the first one.
    Result watched;
    auto add = [&](int fd, Source s, uint32_t index = 0, uint32_t flags = 0) {
        if (watched)
            watched = watch(fd, s, index, flags);
    };
    for (uint32_t i = 0; i < pairs_.size(); ++i) {
        // The loop visits every ring itself: a packet socket only needs to
        // wake it when a block comes (edge-triggered, so that a busy loop's
        // wait does not poll every ready socket each turn).
        for (int fd : pairs_[i]->port->packet_fds())
            add(fd, Source::port_rx, i, EPOLLET);
        for (int fd : pairs_[i]->port->xsk_fds())
            add(fd, Source::port_rx, i);
        add(pairs_[i]->twin.fd(), Source::twin_rx, i);
    }
    for (uint32_t i = 0; i < vlan_list_.size(); ++i)
        add(vlan_list_[i]->twin.fd(), Source::vlan_twin_rx, i);
    add(ct_events_.fd(), Source::ct_events);
    add(ct_requests_.fd(), Source::ct_answers);
    add(monitor_.fd(), Source::rtnl);
    add(paths_.fd(), Source::paths);
    add(signal_fd_, Source::signals);
    add(timer_fd_, Source::timer);
    add(status_.fd(), Source::status);
    if (!watched)
        return watched;
    itimerspec every_second{{1, 0}, {1, 0}};
    if (timerfd_settime(timer_fd_, 0, &every_second, nullptr) < 0)
        return Result::fail_errno("cannot start the one-second timer", errno);

    // Connections that exist already, and bridge entries learnt already.
    if (Result r = ct_requests_.dump(
            [this](CtEventKind k, const CtFlow &f) { agent_->on_conntrack(k, f); });
        !r)
        say("cannot read the connection table: " + r.message());
    std::vector<RtnlEvent> fdb;
    if (rtnl_.dump_fdb(fdb))
        for (const RtnlEvent &ev : fdb)
            mirror_fdb(ev);
    flush_ct_updates();

    std::string list;
    for (auto &pp : pairs_) {
        list += " " + pp->link.name + "=" + pp->view.twin_name;
        for (auto &vt : pp->vlans)
            list += " " + pp->link.name + ":" + std::to_string(vt->vid) + "=" + vt->twin_name;
    }
    say("running on" + list + "; status: vok status --name " + opt_.name);
    return {};
}

// A host that appears on another port of a bridge than the one its bridge
// entry names has moved.  The fast path does not learn addresses, the
// kernel's bridge does: the frame goes to it, so that it learns the new
// port and the host's connections follow in the same turn.
bool LiveRun::has_moved_here(const PortPair &pp, const uint8_t *frame, uint32_t len)
{
    if (len < 14)
        return false;
    vok_t *k = kvih;
    const vok_brc_t *e = k->fn.brc_lkup(k, const_cast<uint8_t *>(frame + 6));
    return e && e->txifp != pp.view.dev;
}

// A reset ends its connection at once.  Conntrack may keep the entry
// established for a while (a reset whose sequence number it does not
// expect), and the fast path must not carry a connection that is over.
void LiveRun::note_reset(uint8_t *frame, uint32_t len)
{
    constexpr uint8_t kTcpRst = 0x04;
    EtherView eth;
    Ipv4View ip;
    if (ether_view_read(frame, len, eth) != EtherKind::ipv4 ||
        !ipv4_view_read(eth.frame, eth.len, eth.l3_offset, ip) ||
        ipv4_protocol(ip) != ipproto_tcp || !transport_fits(ip) || (ip.th[13] & kTcpRst) == 0)
        return;
    agent_->on_reset_seen(
        ipproto_tcp, {ipv4_saddr(ip), ipv4_daddr(ip), transport_sport(ip), transport_dport(ip)});
}

void LiveRun::on_frame(void *ctx, PacketPort &port, uint8_t *frame, uint32_t len)
{
    auto *pp = static_cast<PortPair *>(ctx);
    if (len > pp->max_frame) {
        pp->oversize++;
        pp->to_kernel(frame, len);
        return;
    }
    if (pp->bridged && has_moved_here(*pp, frame, len)) {
        pp->moved++;
        pp->to_kernel(frame, len);
        return;
    }
    sk_buff *skb = port.rx_packet(frame, len);
    if (!skb) {
        pp->slow++;
        pp->to_kernel(frame, len);
        return;
    }
    if (pp->client->fn.forward(pp->client, skb, port.netdev()) == ZUTE_ERROR) {
        // A refused frame is unchanged: the kernel gets it as it arrived.
        pp->slow++;
        pp->run->note_reset(skb->data, skb->len);
        pp->to_kernel(skb->data, skb->len);
        kfree_skb(skb);
        return;
    }
    pp->fast++;
}

// Returns whether frames may be left in the rings (the visit ended on its
// round limit, not on empty rings).
bool LiveRun::serve_ports()
{
    // The rings take turns, one batch each: a batch is forwarded and its
    // transmits flushed before the next batch is taken.  Sleeping sender
    // threads are woken for a full batch at once, and for whatever waits
    // every few rounds and when the rings are empty.
    for (unsigned round = 0; round < kBatchesPerVisit; ++round) {
        unsigned taken = 0;
        for (auto &pp : pairs_) {
            const unsigned n = pp->port->receive(&LiveRun::on_frame, pp.get(), kRxBatch);
            if (n != 0)
                flush_ports();
            taken += n;
        }
        if (taken == 0 || round % kRoundsPerWake == kRoundsPerWake - 1)
            for (auto &pp : pairs_)
                pp->port->wake_senders();
        if (taken == 0)
            return false;
    }
    return true;
}

void LiveRun::serve_twin(PortPair &pp)
{
    pp.twin.read_frames(kTwinFramesPerVisit, [&pp](const uint8_t *frame, uint32_t len) {
        pp.port->queue_from_kernel(frame, len);
    });
}

void LiveRun::serve_vlan_twin(VlanTwin &vt)
{
    PacketPort &port = *PacketPort::of(vt.view.dev);
    vt.twin.read_frames(kTwinFramesPerVisit, [&](const uint8_t *frame, uint32_t len) {
        static uint8_t tagged[65536 + 64 + kVlanTagLen];
        if (len > sizeof tagged - kVlanTagLen)
            return;
        if (uint32_t n = vlan_tag_copy(frame, len, vt.vid, tagged))
            port.queue_from_kernel(tagged, n);
    });
}

void LiveRun::flush_ports()
{
    for (auto &pp : pairs_)
        if (pp->port->has_queued())
            pp->port->flush();
}

// Frames left in a transmit ring by a full device go at the next flush,
// and receive blocks held for the senders go back at the next receive:
// both come within a millisecond even when nothing arrives.
bool LiveRun::frames_waiting() const
{
    for (const auto &pp : pairs_)
        if (pp->port && (pp->port->has_queued() || pp->port->holds_blocks()))
            return true;
    return false;
}

void LiveRun::read_ring_stats()
{
    for (auto &pp : pairs_)
        if (pp->port)
            pp->port->read_ring_stats();
}

void LiveRun::handle_link(const RtnlEvent &ev)
{
    if (const TwinPort *tw = port_view(ev.ifindex); tw && ev.removed) {
        say("twin " + tw->twin_name + " was removed from outside; stopping");
        exit_code_ = 1;
        stop_ = true;
        return;
    }
    if (PortPair *tw = pair_by_twin(ev.ifindex); tw && !ev.removed)
        tw->bridged = ev.link.master != 0;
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
    for (auto &vt : pp->vlans) {
        vt->view.up = up;
        vt->twin.set_carrier(up);
    }
    say("port " + pp->link.name +
        (up ? " is up again" : " went down: its connections go back to the kernel"));
    agent_->on_paths_changed();
}

void LiveRun::mirror_fdb(const RtnlEvent &ev)
{
    const TwinPort *tw = port_view(ev.ifindex);
    // Only what a bridge learnt behind one of the twins: not the twin's own
    // address, not the device's own list, not per-VLAN entries.
    if (!tw || ev.master == 0 || !ev.neigh.has_mac || (ev.neigh.state & NUD_PERMANENT) ||
        (ev.flags & NTF_SELF) || ev.vlan != 0)
        return;
    vok_t *k = kvih;
    if (ev.removed) {
        vok_brc_t *e = k->fn.brc_lkup(k, ev.neigh.mac);
        if (e && e->txifp == tw->dev && e->vid == tw->vid)
            k->fn.brc_delete(k, ev.neigh.mac);
        return;
    }
    vok_brc_t rec{};
    std::memcpy(rec.ea, ev.neigh.mac, 6);
    rec.txifp = tw->dev;
    rec.vid = tw->vid;
    rec.action = tw->vid ? VOK_ACT_TAG : VOK_ACT_STRIP;
    if (k->fn.brc_update(k, &rec) != 0)
        k->fn.brc_add(k, &rec);
}

// The connections to a host follow its bridge entry in the same turn: a
// new or moved entry is mirrored before they are checked again (they may
// point at it), a removed one only after they have let go of it.
void LiveRun::handle_fdb(const RtnlEvent &ev)
{
    if (!ev.neigh.has_mac)
        return;
    if (ev.removed) {
        agent_->on_fdb_change(ev.neigh.mac);
        mirror_fdb(ev);
    } else {
        mirror_fdb(ev);
        agent_->on_fdb_change(ev.neigh.mac);
    }
}

void LiveRun::handle_event(const RtnlEvent &ev)
{
    switch (ev.kind) {
    case RtnlEvent::Kind::link:
        handle_link(ev);
        break;
    case RtnlEvent::Kind::neigh:
        agent_->on_neigh_change(ev.ifindex, ev.ip);
        break;
    case RtnlEvent::Kind::fdb:
        handle_fdb(ev);
        break;
    case RtnlEvent::Kind::route:
        paths_.routes_changed();
        break;
    case RtnlEvent::Kind::other:
    default:
        break;
    }
}

void LiveRun::serve_rtnl()
{
    bool complete = monitor_.drain([this](const RtnlEvent &ev) {
        paths_.apply(ev);
        handle_event(ev);
    });
    if (!complete) {
        say("route netlink notices were lost; reading links, neighbours and bridge entries again");
        paths_.resync();
        agent_->on_paths_changed();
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
    for (auto &pp : pairs_)
        if (pp->port)
            pp->port->age_flows();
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
        s.ports.push_back({pp->link.name,
                           pp->view.twin_name,
                           pp->view.up,
                           {{"rx", c.rx_frames},
                            {"fast", pp->fast},
                            {"slow", pp->slow},
                            {"oversize", pp->oversize},
                            {"moved", pp->moved},
                            {"tx", c.tx_frames},
                            {"tx_dropped", c.tx_dropped + c.tx_oversize},
                            {"to_kernel", t.to_kernel},
                            {"to_kernel_dropped", t.to_kernel_dropped},
                            {"from_kernel", t.from_kernel},
                            {"rx_af_xdp", c.rx_xsk_frames}},
                           {}});
        for (const NamedCount &n : port_drop_counts(c))
            s.ports.back().lost.emplace_back(n.name, n.value);
    }
    for (VlanTwin *vt : vlan_list_) {
        const TwinCounters &t = vt->twin.counters();
        const vlan_dev_stats &v = vlan_dev_info(vt->vdev)->stats;
        // The fast path's frames of the VLAN are those its VLAN device counts.
        s.ports.push_back({vt->vdev->name,
                           vt->twin_name,
                           vt->view.up,
                           {{"slow", vt->slow},
                            {"to_kernel", t.to_kernel},
                            {"to_kernel_dropped", t.to_kernel_dropped},
                            {"from_kernel", t.from_kernel},
                            {"fast_rx", v.rx_packets},
                            {"fast_rx_bytes", v.rx_bytes},
                            {"fast_tx", v.tx_packets},
                            {"fast_tx_bytes", v.tx_bytes}},
                           {}});
    }
    s.agent_text = "loop turns " + std::to_string(turns_) + ", longest " +
                   std::to_string(longest_turn_us_) + " us (events and tables " +
                   std::to_string(longest_events_us_) + " us at most); routes known " +
                   std::to_string(paths_.routes_known()) + "\n" + agent_->status_text();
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
    longest_turn_us_ = longest_events_us_ = 0;
    return "reset_stat written\n";
}

void LiveRun::flush_ct_updates()
{
    ct_requests_.flush_updates([this](uint8_t proto, const CtTuple &orig, int err) {
        agent_->on_update_refused(proto, orig, err);
    });
}

void LiveRun::serve_ct_answers()
{
    ct_requests_.drain_answers([this](uint8_t proto, const CtTuple &orig, int err) {
        agent_->on_update_refused(proto, orig, err);
    });
}

namespace {

uint64_t micros_between(const timespec &a, const timespec &b)
{
    const int64_t us = (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_nsec - a.tv_nsec) / 1000;
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

} // namespace

void LiveRun::note_turn(const timespec &began, const timespec &rings_began,
                        const timespec &rings_ended)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    turns_++;
    longest_turn_us_ = std::max(longest_turn_us_, micros_between(began, now));
    longest_events_us_ = std::max(longest_events_us_, micros_between(began, rings_began) +
                                                          micros_between(rings_ended, now));
}

// The drops are read a hundred times a second, and the class is changed
// only when the policy's answer changes.
void LiveRun::follow_wake_policy(const timespec &now)
{
    const int64_t now_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    if (!wake_policy_.check_due(now_ns))
        return;
    read_ring_stats();
    uint64_t dropped = 0;
    for (const auto &pp : pairs_) {
        if (!pp->port)
            continue;
        const PortCounters &c = pp->port->counters();
        dropped += c.rx_xsk_ring_full + c.rx_xsk_dropped;
    }
    const bool batch = wake_policy_.after_check(dropped, now_ns);
    if (batch == batch_now_)
        return;
    sched_param param{};
    if (sched_setscheduler(0, batch ? SCHED_BATCH : SCHED_OTHER, &param) != 0) {
        say(std::string("cannot make the forwarding thread a ") + (batch ? "batch" : "normal") +
            " thread (" + std::strerror(errno) + "); it stays as it is");
        wake_policy_.disable();
        return;
    }
    batch_now_ = batch;
}

int LiveRun::loop()
{
    epoll_event events[64];
    bool rings_busy = false;
    while (!stop_) {
        // Rings left with frames are visited again at once.
        const bool was_busy = rings_busy;
        int n = epoll_wait(epoll_, events, 64, was_busy ? 0 : frames_waiting() ? 1 : 100);
        // A turn: from the wake-up to the last flush, everything the thread
        // does between two waits.
        timespec began;
        clock_gettime(CLOCK_MONOTONIC, &began);
        update_jiffies();
        for (int i = 0; i < n; ++i) {
            const uint64_t t = events[i].data.u64;
            const auto source = static_cast<Source>(t >> 32);
            const auto index = static_cast<uint32_t>(t);
            switch (source) {
            case Source::port_rx:
                if (events[i].events & EPOLLERR)
                    pairs_[index]->port->clear_socket_errors();
                break; // every ring is visited below
            case Source::twin_rx:
                serve_twin(*pairs_[index]);
                break;
            case Source::vlan_twin_rx:
                serve_vlan_twin(*vlan_list_[index]);
                break;
            case Source::ct_events:
                if (!ct_events_.drain(
                        [this](CtEventKind k, const CtFlow &f) { agent_->on_conntrack(k, f); },
                        kCtEventsPerTurn)) {
                    say("connection tracking events were lost; reading the table again");
                    // Answers still waiting would get in the way of the dump's.
                    flush_ct_updates();
                    serve_ct_answers();
                    agent_->resync(
                        [this](const Conntrack::FlowFn &fn) { return ct_requests_.dump(fn); });
                }
                break;
            case Source::ct_answers:
                serve_ct_answers();
                break;
            case Source::rtnl:
                serve_rtnl();
                break;
            case Source::paths:
                paths_.drain([this](const RtnlEvent &ev) { handle_event(ev); },
                             [this](uint32_t dst) { agent_->on_route_known(dst); });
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
        timespec rings_began, rings_ended;
        clock_gettime(CLOCK_MONOTONIC, &rings_began);
        rings_busy = serve_ports();
        flush_ports();
        for (auto &pp : pairs_)
            pp->port->wake_senders();
        clock_gettime(CLOCK_MONOTONIC, &rings_ended);
        flush_ct_updates();
        if (n > 0 || was_busy)
            note_turn(began, rings_began, rings_ended);
        follow_wake_policy(rings_ended);
    }
    shutdown();
    return exit_code_;
}

void LiveRun::shutdown()
{
    for (auto &t : senders_)
        t->stop();
    if (agent_) {
        agent_->remove_all();
        ct_requests_.flush_updates(nullptr);
        agent_.reset();
    }
    read_ring_stats();
    for (auto &pp : pairs_)
        if (pp->port)
            say("port " + pp->link.name +
                " lost: " + format_counts(port_drop_counts(pp->port->counters())));
    if (client_) {
        for (auto &pp : pairs_) {
            for (auto &vt : pp->vlans)
                if (vt->registered)
                    client_->fn.dev_vlan_delete(client_, pp->port->netdev(), vt->vid);
            if (pp->port)
                client_->fn.dev_unregister(client_, pp->port->netdev());
        }
        client_->fn.detach(client_);
        client_ = nullptr;
    }
    if (engine_loaded_) {
        kmod_unload(&vok_module);
        engine_loaded_ = false;
        size_t blocks = osl_total_blocks();
        size_t packets = skb_live_count();
        say("engine unloaded; allocation accounting: " + std::to_string(blocks) + " blocks and " +
            std::to_string(packets) + " packets outstanding");
        for (VlanTwin *vt : vlan_list_)
            if (vt->vdev)
                netdev_destroy(std::exchange(vt->vdev, nullptr));
        if (osh_) {
            osl_detach(osh_);
            osh_ = nullptr;
        }
    }
    undo_.unwind([](const std::string &msg) { say(msg); });
    // Closing the TAP files removes the twins.
    vlan_list_.clear();
    pairs_.clear();
    // The packet model keeps the records of released buffers for a while
    // (to recognise a double release), and the user space model the reset
    // command; neither is in use any more.
    skb_model_reset();
    model::set_recycling(false);
    uspace_model_reset();
}

} // namespace

bool parse_port_arg(const std::string &text, PortArg &out)
{
    out = PortArg{};
    auto eq = text.find('=');
    out.port = text.substr(0, eq);
    if (eq != std::string::npos) {
        out.twin = text.substr(eq + 1);
        if (!tools::interface_name_problem(out.twin).empty())
            return false;
    }
    return tools::interface_name_problem(out.port).empty();
}

std::string twin_name_of(const PortArg &port_arg)
{
    if (!port_arg.twin.empty())
        return port_arg.twin;
    std::string name = "vt-" + port_arg.port;
    return name.size() < IFNAMSIZ ? name : std::string();
}

bool parse_vlan_arg(const std::string &text, VlanArg &out)
{
    out = VlanArg{};
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    out.port = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    if (auto eq = rest.find('='); eq != std::string::npos) {
        out.twin = rest.substr(eq + 1);
        rest.resize(eq);
        if (!tools::interface_name_problem(out.twin).empty())
            return false;
    }
    if (rest.empty() || rest.size() > 4 || rest.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long vid = std::stoul(rest);
    if (vid < 1 || vid > 4094)
        return false;
    out.vid = static_cast<uint16_t>(vid);
    return tools::interface_name_problem(out.port).empty();
}

std::string twin_name_of(const VlanArg &vlan_arg)
{
    if (!vlan_arg.twin.empty())
        return vlan_arg.twin;
    std::string name = "vt-" + vlan_arg.port + "." + std::to_string(vlan_arg.vid);
    return name.size() < IFNAMSIZ ? name : std::string();
}

int default_tx_threads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cpus <= 1)
        return 0;
    return std::clamp((cpus - 1) / 2, 1, kMaxDefaultTxThreads);
}

int live_run(const RunOptions &opt)
{
    auto run = std::make_unique<LiveRun>(opt);
    Result r = run->start();
    if (r)
        return run->loop();
    say(r.message());
    run.reset(); // undoes whatever the start had done
    say("start-up undone; the host is as it was");
    return 1;
}

} // namespace vok::live
