#include "platform/live/packet_port.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/checksum_update.hpp"
#include "net/protocols.hpp"
#include "platform/byteorder.hpp"
#include "platform/checksum.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace vok::live {

namespace {

constexpr unsigned kTxRingSlots = 4096;  // frames between the forwarding thread and a sender
constexpr unsigned kRingFullWaits = 256; // yields before a frame that finds the ring full is dropped
// Frames handed to a sleeping sender thread that wake it at once: fewer
// wait for the next wake_senders (an eventfd write costs the forwarding
// thread about as much as forwarding a frame).
constexpr unsigned kWakeBatch = 64;
constexpr unsigned kMaxRxRings = 16;
constexpr unsigned kMaxXskQueues = 4; // receive queues of a port with an AF_XDP socket each
// PACKET_RESERVE: the room in front of a packet ring frame is this and the
// Ethernet header's share of the kernel's own alignment, at least the head
// room of a copied packet (a pushed tag or tunnel header goes there).
constexpr int kRingReserve = 64;
constexpr unsigned kRingHeadroom = NET_SKB_PAD + NET_IP_ALIGN;
// Rings that share a port's memory keep blocks of at least this size.
constexpr unsigned kMinSharedBlock = 1u << 16;

// The ring is page aligned and the kernel places every header in it on its
// natural boundary, so these views are aligned.
template <typename T> T *ring_view(uint8_t *p) { return static_cast<T *>(static_cast<void *>(p)); }

// Asks the interface's driver an ethtool question; false when it cannot.
template <typename T> bool ask_ethtool(const std::string &ifname, T &answer)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char *>(&answer);
    const int rc = ioctl(fd, SIOCETHTOOL, &ifr);
    close(fd);
    return rc == 0;
}

// The interface's driver, as ethtool names it ("" when it cannot be asked).
std::string driver_of(const std::string &ifname)
{
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    return ask_ethtool(ifname, info) ? std::string(info.driver) : std::string();
}

// The receive queues in use on the interface (its channels: receive-only
// and combined), 1 when the driver cannot say.
unsigned rx_queues_of(const std::string &ifname)
{
    ethtool_channels ch{};
    ch.cmd = ETHTOOL_GCHANNELS;
    if (!ask_ethtool(ifname, ch))
        return 1;
    return std::max(1u, ch.rx_count + ch.combined_count);
}

int set_int_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

namespace {

// Where the transport checksum of an IPv4 TCP or UDP frame is.
struct L4View {
    uint8_t *ip;
    uint8_t *l4;
    uint32_t l4len;
    uint32_t csum_at; // offset of the checksum field in the segment
};

VOK_FASTPATH bool find_l4(uint8_t *frame, uint32_t len, L4View &v)
{
    uint32_t l3 = eth_hdr_len;
    if (len < eth_hdr_len)
        return false;
    uint16_t type = load_be16(frame + 12);
    if (type == ethertype_8021q) {
        if (len < eth_hdr_len + vlan_tag_len)
            return false;
        type = load_be16(frame + 16);
        l3 += vlan_tag_len;
    }
    if (type != ethertype_ipv4 || len < l3 + 20)
        return false;
    uint8_t *ip = frame + l3;
    const uint32_t ihl = (ip[0] & 0x0fu) * 4u;
    const uint32_t total = load_be16(ip + 2);
    if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl || l3 + total > len)
        return false;
    if ((load_be16(ip + 6) & 0x3fffu) != 0)
        return false;
    if (ip[9] == ipproto_tcp)
        v.csum_at = 16;
    else if (ip[9] == ipproto_udp)
        v.csum_at = 6;
    else
        return false;
    v.ip = ip;
    v.l4 = ip + ihl;
    v.l4len = total - ihl;
    return v.l4len >= v.csum_at + 2;
}

// The field holds the pseudo-header sum: summing the segment over it gives
// the full sum, exactly as the device would have done.
VOK_FASTPATH void store_completed_checksum(const L4View &v)
{
    const uint16_t csum = csum_fold(csum_partial(v.l4, static_cast<int>(v.l4len), 0));
    store_raw16(v.l4 + v.csum_at, v.ip[9] == ipproto_udp ? udp_checksum_on_wire(csum) : csum);
}

VOK_FASTPATH uint32_t pseudo_header_sum(const L4View &v)
{
    const uint8_t rest[4] = {0, v.ip[9], static_cast<uint8_t>(v.l4len >> 8),
                             static_cast<uint8_t>(v.l4len)};
    return csum_partial(rest, 4, csum_partial(v.ip + 12, 8, 0));
}

} // namespace

VOK_FASTPATH bool complete_l4_checksum(uint8_t *frame, uint32_t len)
{
    L4View v;
    if (!find_l4(frame, len, v))
        return false;
    store_completed_checksum(v);
    return true;
}

VOK_FASTPATH bool complete_partial_l4_checksum(uint8_t *frame, uint32_t len)
{
    L4View v;
    if (!find_l4(frame, len, v))
        return false;
    const uint16_t field = load_raw16(v.l4 + v.csum_at);
    if (field == 0 && v.ip[9] == ipproto_udp)
        return false;
    // Only a field that holds exactly the pseudo-header sum can be a sum
    // left to the device; the whole segment is summed only then.
    const uint32_t pseudo = pseudo_header_sum(v);
    if (field != static_cast<uint16_t>(~csum_fold(pseudo)))
        return false;
    if (csum_fold(csum_partial(v.l4, static_cast<int>(v.l4len), pseudo)) == 0)
        return false; // a right checksum that happens to look so
    store_completed_checksum(v);
    return true;
}

unsigned default_rx_rings()
{
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    return cpus <= 1 ? 1u : static_cast<unsigned>(std::min<long>(cpus, kMaxRxRings));
}

PacketPort::~PacketPort()
{
    // The sockets go before the program that feeds them.
    xsks_.clear();
    steer_.reset();
    for (auto &r : rx_rings_) {
        if (r->map)
            munmap(r->map, r->map_len);
        if (r->fd >= 0)
            close(r->fd);
    }
    if (dev_)
        netdev_destroy(dev_);
}

PacketPort *PacketPort::of(const struct net_device *dev)
{
    if (!dev || dev->hard_start_xmit != &PacketPort::netdev_xmit)
        return nullptr;
    return static_cast<PacketPort *>(dev->driver_data);
}

Result PacketPort::open(const std::string &ifname, int kernel_ifindex, const uint8_t mac[6],
                        unsigned mtu, const PortRingConfig &cfg, std::shared_ptr<XskUmem> &umem,
                        std::unique_ptr<PacketPort> &out)
{
    if (ifname.empty() || ifname.size() >= IFNAMSIZ)
        return Result::fail("interface name \"" + ifname + "\" is not a valid name");
    if (cfg.block_size < 4096 || (cfg.block_size & (cfg.block_size - 1)) != 0 ||
        cfg.block_count == 0 || cfg.tx_batch == 0 || cfg.rx_rings == 0 || cfg.rx_rings > kMaxRxRings)
        return Result::fail("packet ring: block size must be a power of two >= 4096, rings 1 to " +
                            std::to_string(kMaxRxRings));
    std::unique_ptr<PacketPort> port(new PacketPort());
    port->name_ = ifname;
    port->kernel_ifindex_ = kernel_ifindex;
    std::memcpy(port->mac_, mac, 6);
    port->mtu_ = mtu;
    if (Result r = port->setup_sockets(cfg); !r)
        return r;
    if (cfg.receive == RxMechanism::af_xdp) {
        if (Result r = port->setup_xsk(umem); !r) {
            port->xsks_.clear();
            port->xsk_ = nullptr;
            port->steer_.reset();
            port->mechanism_note_ = ifname + ": AF_XDP receive is not available (" + r.message() +
                                    "); every frame comes through the packet socket";
        } else {
            port->xsk_tx_ = cfg.transmit == TxPrimitive::af_xdp;
            port->mechanism_note_ = ifname +
                                    ": IPv4 TCP and UDP arrive through AF_XDP (copy mode, XDP in "
                                    "the driver), the rest through the packet socket";
            if (port->xsks_.size() > 1)
                port->mechanism_note_ += " (" + std::to_string(port->xsks_.size()) +
                                         " receive queues, an AF_XDP socket each)";
        }
    } else {
        port->mechanism_note_ = ifname + ": every frame comes through the packet socket";
    }
    if (cfg.rx_rings > 1)
        port->mechanism_note_ += std::string(" (") + std::to_string(cfg.rx_rings) +
                                 " sockets with a ring each, shared out by " +
                                 (cfg.fanout == FanoutMode::cpu ? "receiving CPU" : "flow") + ")";
    port->lane_primitive_ = cfg.transmit == TxPrimitive::af_xdp ? TxPrimitive::sendmmsg
                                                                : cfg.transmit;
    port->mechanism_note_ += std::string("; sending with ") +
                             (port->xsk_tx_ ? "AF_XDP (the kernel's frames with sendmmsg)"
                                            : tx_primitive_name(port->lane_primitive_));
    if (Result r = port->open_lanes(1, port->batch_cap_); !r)
        return r;
    port->dev_ = netdev_create(ifname.c_str(), mac, &PacketPort::netdev_xmit);
    if (!port->dev_)
        return Result::fail(ifname + ": cannot create the platform device");
    port->dev_->mtu = mtu;
    port->dev_->driver_data = port.get();
    out = std::move(port);
    return {};
}

Result PacketPort::setup_sockets(const PortRingConfig &cfg)
{
    // The rings share the memory one ring would have, but a block stays
    // large enough for many frames (a block is handed out when it is full
    // or its time is up, whichever comes first).
    unsigned block_size = cfg.block_size;
    for (unsigned n = 1; n < cfg.rx_rings && block_size > kMinSharedBlock; n <<= 1)
        block_size >>= 1;
    int fanout_id = -1;
    for (unsigned i = 0; i < cfg.rx_rings; ++i)
        if (Result r = open_rx_ring(cfg, block_size, fanout_id); !r)
            return r;
    block_size_ = block_size;
    block_count_ = cfg.block_count;

    // A slot holds the largest frame the port may send: MTU, Ethernet
    // header and one 802.1Q tag.
    slot_size_ = mtu_ + eth_hdr_len + vlan_tag_len;
    batch_cap_ = 1;
    while (batch_cap_ < cfg.tx_batch)
        batch_cap_ <<= 1;
    rx_scratch_.assign(block_size_ + vlan_tag_len, 0);
    return {};
}

namespace {

// The PACKET_FANOUT argument: the group's id in the low half, its kind and
// flags above.
int fanout_arg(FanoutMode mode, int id, bool new_group)
{
    unsigned kind = mode == FanoutMode::cpu ? PACKET_FANOUT_CPU : PACKET_FANOUT_HASH;
    if (new_group)
        kind |= PACKET_FANOUT_FLAG_UNIQUEID;
    return static_cast<int>((kind << 16) | static_cast<unsigned>(id & 0xffff));
}

} // namespace

Result PacketPort::open_rx_ring(const PortRingConfig &cfg, unsigned block_size, int &fanout_id)
{
    rx_rings_.push_back(std::make_unique<RxRing>());
    RxRing &ring = *rx_rings_.back();
    // Protocol 0 until bound: the socket sees no frame of any other interface.
    ring.fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int fd = ring.fd;
    if (fd < 0) {
        if (errno == EPERM || errno == EACCES)
            return Result::fail(name_ + ": a packet socket needs CAP_NET_RAW (run vok run as root)");
        return Result::fail_errno(name_ + ": packet socket", errno);
    }
    if (set_int_option(fd, SOL_PACKET, PACKET_VERSION, TPACKET_V3) < 0)
        return Result::fail_errno(name_ + ": TPACKET_V3", errno);
    // Room in front of each frame, so that its packet is built where it
    // lies and takes a pushed tag or tunnel header there.
    if (set_int_option(fd, SOL_PACKET, PACKET_RESERVE, kRingReserve) < 0)
        return Result::fail_errno(name_ + ": PACKET_RESERVE", errno);

    tpacket_req3 req{};
    req.tp_block_size = block_size;
    req.tp_block_nr = cfg.block_count;
    req.tp_frame_size = 2048;
    req.tp_frame_nr = (block_size / req.tp_frame_size) * cfg.block_count;
    req.tp_retire_blk_tov = cfg.block_timeout_ms;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0)
        return Result::fail_errno(name_ + ": receive ring", errno);
    const size_t len = size_t{block_size} * cfg.block_count;
    void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
    if (map == MAP_FAILED)
        map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return Result::fail_errno(name_ + ": mapping the receive ring", errno);
    ring.map = static_cast<uint8_t *>(map);
    ring.map_len = len;
    ring.block_size = block_size;
    ring.uses.assign(cfg.block_count, 0);
    ring.released.assign(cfg.block_count, 0);
    ring.sent = std::make_unique<std::atomic<uint32_t>[]>(cfg.block_count);

    // Frames this process sends must not come back through its own ring.
    (void)set_int_option(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1);

    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = kernel_ifindex_;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0)
        return Result::fail_errno(name_ + ": binding the packet socket", errno);
    if (cfg.rx_rings == 1)
        return {};
    // The first socket makes a group with an id the kernel picks (unique in
    // the network namespace), the others join it.
    if (set_int_option(fd, SOL_PACKET, PACKET_FANOUT,
                       fanout_arg(cfg.fanout, std::max(fanout_id, 0), fanout_id < 0)) < 0)
        return Result::fail_errno(name_ + ": PACKET_FANOUT", errno);
    if (fanout_id < 0) {
        int arg = 0;
        socklen_t arg_len = sizeof arg;
        if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, &arg_len) < 0)
            return Result::fail_errno(name_ + ": PACKET_FANOUT", errno);
        fanout_id = arg & 0xffff;
    }
    return {};
}

Result PacketPort::setup_xsk(std::shared_ptr<XskUmem> &umem)
{
    // A socket per receive queue, so that every queue's frames take the
    // fast path; the port's share of the UMEM is split among them.  The
    // frames of queues beyond kMaxXskQueues go to the kernel.
    const unsigned queues = std::min(rx_queues_of(name_), kMaxXskQueues);
    steer_ = std::make_unique<XdpSteer>();
    if (Result r = XdpSteer::attach(name_, kernel_ifindex_, queues, true, *steer_); !r)
        return r;
    veth_ = driver_of(name_) == "veth";
    const unsigned max_frame = mtu_ + eth_hdr_len + vlan_tag_len;
    const uint32_t lend = XskSocket::kMaxLend / queues;
    for (unsigned q = 0; q < queues; ++q) {
        auto xsk = std::make_unique<XskSocket>();
        if (Result r = XskSocket::open(name_, kernel_ifindex_, q, max_frame, umem, *xsk, lend); !r)
            return r;
        if (Result r = steer_->add_socket(q, xsk->fd()); !r)
            return r;
        xsks_.push_back(std::move(xsk));
    }
    xsk_ = xsks_.front().get();
    return {};
}

std::vector<int> PacketPort::xsk_fds() const
{
    std::vector<int> fds;
    for (const auto &x : xsks_)
        fds.push_back(x->fd());
    return fds;
}

VOK_FASTPATH int PacketPort::netdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
    // A packet built around an AF_XDP buffer of the ports' UMEM leaves from
    // that buffer, one built around a packet ring frame is sent from the
    // ring; any other is copied into the batch.  Either way the packet
    // is released now, which is what lets the engine's transmit sequence
    // free it (the buffer stays with the transmit ring until it is sent).
    if (PacketPort *port = of(dev); port && port->admit(skb->len)) {
        if (port->xsk_tx_ && port->xsk_->send_packet(skb)) {
            port->counters_.tx_frames++;
            port->counters_.tx_bytes += skb->len;
        } else if (auto *from = static_cast<RxRing *>(skb_block_owner(skb, &release_ring_frame));
                   from && !port->xsk_tx_) {
            port->queue_ring_frame(skb, *from);
        } else {
            port->queue_admitted(skb->data, skb->len);
        }
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

VOK_FASTPATH bool PacketPort::admit(uint32_t len)
{
    if (!up_) {
        counters_.tx_dropped++;
        return false;
    }
    if (len > slot_size_ || len < eth_hdr_len) {
        counters_.tx_oversize++;
        return false;
    }
    return true;
}

VOK_FASTPATH void PacketPort::queue(const uint8_t *frame, uint32_t len)
{
    if (admit(len))
        queue_admitted(frame, len);
}

VOK_FASTPATH void PacketPort::queue_admitted(const uint8_t *frame, uint32_t len)
{
    if (xsk_tx_)
        queue_xsk(frame, len);
    else
        queue_lane(frame, len);
}

VOK_FASTPATH void PacketPort::queue_from_kernel(const uint8_t *frame, uint32_t len)
{
    // Never behind the fast path's AF_XDP frames: an ARP probe that a flood
    // crowds out of a full AF_XDP ring would fail a neighbour.
    if (admit(len))
        queue_lane(frame, len);
}

VOK_FASTPATH void PacketPort::queue_xsk(const uint8_t *frame, uint32_t len)
{
    if (!xsk_->queue(frame, len)) {
        counters_.tx_full++;
        counters_.tx_dropped += xsk_->flush();
        if (!xsk_->queue(frame, len)) {
            counters_.tx_dropped++;
            return;
        }
    }
    counters_.tx_frames++;
    counters_.tx_bytes += len;
}

namespace {

// Sends what the forwarding thread's own lane holds.
VOK_FASTPATH void send_inline(TxLane &lane)
{
    while (lane.ring().ready() != 0)
        if (TxLane::send(&lane) == 0)
            break; // the kernel holds every slot of its ring
}

} // namespace

// The lane of the frame's flow with a slot reserved in its ring, or null
// (the frame is dropped and counted).
VOK_FASTPATH TxRing *PacketPort::lane_with_room(const uint8_t *frame, uint32_t len, uint8_t *&slot)
{
    const size_t i = flow_lanes_ ? flow_lanes_->lane_of(flow_lane_hash(frame, len)) : 0;
    TxLane &lane = *lanes_[i];
    TxRing &ring = lane.ring();
    slot = ring.reserve();
    if (!slot) {
        counters_.tx_full++;
        ring.publish();
        if (lane_senders_.empty()) {
            send_inline(lane);
            slot = ring.reserve();
        } else {
            // The sender fell behind (it may have been preempted): it gets
            // what is there and a moment to take it before a frame is dropped.
            lane_senders_[i]->wake();
            lane_unwoken_[i] = 0;
            for (unsigned spin = 0; !slot && spin < kRingFullWaits; ++spin) {
                sched_yield();
                slot = ring.reserve();
            }
        }
    }
    if (!slot) {
        counters_.tx_dropped++;
        return nullptr;
    }
    return &ring;
}

VOK_FASTPATH void PacketPort::queue_lane(const uint8_t *frame, uint32_t len)
{
    uint8_t *slot;
    if (TxRing *ring = lane_with_room(frame, len, slot)) {
        std::memcpy(slot, frame, len);
        ring->commit(len);
    }
}

VOK_FASTPATH void PacketPort::queue_ring_frame(const struct sk_buff *skb, RxRing &from)
{
    uint8_t *slot;
    if (TxRing *ring = lane_with_room(skb->data, skb->len, slot)) {
        const unsigned b = from.block_of(skb->head);
        from.uses[b]++;
        ring->commit_ref(skb->data, skb->len, &from.sent[b]);
    }
}

VOK_FASTPATH void PacketPort::flush()
{
    if (xsk_tx_ && xsk_->has_queued()) {
        const unsigned dropped = xsk_->flush();
        counters_.tx_dropped += dropped;
        counters_.tx_frames -= dropped;
    }
    for (size_t i = 0; i < lanes_.size(); ++i) {
        TxRing &ring = lanes_[i]->ring();
        if (!ring.has_unpublished())
            continue;
        const unsigned n = ring.unpublished();
        ring.publish();
        if (lane_senders_.empty()) {
            send_inline(*lanes_[i]);
        } else if ((lane_unwoken_[i] += n) >= kWakeBatch) {
            lane_senders_[i]->wake();
            lane_unwoken_[i] = 0;
        }
    }
}

VOK_FASTPATH void PacketPort::wake_senders()
{
    for (size_t i = 0; i < lane_unwoken_.size(); ++i)
        if (lane_unwoken_[i] != 0) {
            lane_senders_[i]->wake();
            lane_unwoken_[i] = 0;
        }
}

VOK_FASTPATH bool PacketPort::has_queued() const
{
    if (xsk_tx_ && xsk_->has_queued())
        return true;
    for (const auto &lane : lanes_)
        if (lane->ring().has_unpublished())
            return true;
    return false;
}

Result PacketPort::open_lanes(unsigned count, unsigned slots)
{
    lanes_.clear();
    for (unsigned i = 0; i < count; ++i) {
        std::unique_ptr<TxLane> lane;
        if (Result r = TxLane::open(name_, kernel_ifindex_, lane_primitive_, slots, slot_size_,
                                    batch_cap_, lane);
            !r)
            return r;
        lanes_.push_back(std::move(lane));
    }
    flow_lanes_ = count > 1 ? std::make_unique<FlowLanes>(count) : nullptr;
    return {};
}

void PacketPort::age_flows()
{
    if (flow_lanes_)
        flow_lanes_->age();
}

Result PacketPort::attach_senders(const std::vector<SenderThread *> &senders, bool &moved)
{
    moved = false;
    if (xsk_tx_ || senders.empty() || !lane_senders_.empty())
        return {};
    if (Result r = open_lanes(static_cast<unsigned>(senders.size()), kTxRingSlots); !r)
        return r;
    lane_senders_ = senders;
    lane_unwoken_.assign(senders.size(), 0);
    for (size_t i = 0; i < senders.size(); ++i)
        senders[i]->add(lanes_[i].get(), &TxLane::send, &lanes_[i]->ring());
    moved = true;
    return {};
}

PortCounters PacketPort::counters() const
{
    PortCounters c = counters_;
    for (const auto &lane : lanes_) {
        const TxCounts t = lane->counts();
        c.tx_frames += t.frames;
        c.tx_bytes += t.bytes;
        c.tx_dropped += t.dropped;
        c.tx_errors += t.errors;
    }
    return c;
}

VOK_FASTPATH void PacketPort::deliver(RxRing &ring, tpacket3_hdr *hdr, FrameSink sink, void *ctx)
{
    auto *raw = reinterpret_cast<uint8_t *>(hdr);
    const auto *sll = ring_view<sockaddr_ll>(raw + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    if (sll->sll_pkttype == PACKET_OUTGOING)
        return;
    if (hdr->tp_snaplen < hdr->tp_len) {
        counters_.rx_truncated++;
        return;
    }
    uint8_t *frame = raw + hdr->tp_mac;
    uint32_t len = hdr->tp_snaplen;
    if ((hdr->tp_status & TP_STATUS_VLAN_VALID) && len >= 12) {
        // The kernel keeps a received tag in the packet's metadata; the
        // engine reads tags from the frame.
        uint16_t tpid = (hdr->tp_status & TP_STATUS_VLAN_TPID_VALID) ? hdr->hv1.tp_vlan_tpid
                                                                     : ethertype_8021q;
        uint8_t *out = rx_scratch_.data();
        std::memcpy(out, frame, 12);
        store_be16(out + 12, tpid);
        store_be16(out + 14, hdr->hv1.tp_vlan_tci);
        std::memcpy(out + 16, frame + 12, len - 12);
        frame = out;
        len += vlan_tag_len;
        counters_.rx_vlan_restored++;
    }
    if ((hdr->tp_status & TP_STATUS_CSUMNOTREADY) && complete_l4_checksum(frame, len))
        counters_.rx_csum_completed++;
    counters_.rx_frames++;
    counters_.rx_bytes += len;
    if (frame != rx_scratch_.data()) {
        delivering_ring_ = &ring;
        delivering_frame_ = frame;
        delivering_room_ = raw + TPACKET_ALIGN(sizeof(tpacket3_hdr)) + sizeof(sockaddr_ll);
    }
    sink(ctx, *this, frame, len);
    delivering_frame_ = nullptr;
}

VOK_FASTPATH void PacketPort::deliver_xsk(void *ctx, uint8_t *frame, uint32_t len)
{
    auto *port = static_cast<PacketPort *>(ctx);
    port->counters_.rx_frames++;
    port->counters_.rx_xsk_frames++;
    port->counters_.rx_bytes += len;
    if (port->veth_ && complete_partial_l4_checksum(frame, len))
        port->counters_.rx_csum_completed++;
    port->xsk_sink_(port->xsk_ctx_, *port, frame, len);
}

VOK_FASTPATH struct sk_buff *PacketPort::rx_packet(uint8_t *frame, uint32_t len)
{
    if (xsk_delivering_)
        if (sk_buff *skb = xsk_delivering_->build_packet(frame, len))
            return skb;
    // A packet ring frame: built where it lies (once), its block held until
    // the packet is released and any send naming it is done.
    if (frame == delivering_frame_ && frame >= delivering_room_ + kRingHeadroom) {
        const auto headroom = static_cast<unsigned>(frame - delivering_room_);
        RxRing &ring = *delivering_ring_;
        if (sk_buff *skb = skb_build(delivering_room_, headroom + len, headroom, len,
                                     &PacketPort::release_ring_frame, &ring)) {
            ring.uses[ring.block_of(delivering_room_)]++;
            delivering_frame_ = nullptr;
            return skb;
        }
    }
    return skb_alloc_rx(frame, len, 0);
}

VOK_FASTPATH unsigned PacketPort::receive(FrameSink sink, void *ctx, unsigned budget)
{
    unsigned frames = receive_rings(sink, ctx, budget);
    xsk_sink_ = sink;
    xsk_ctx_ = ctx;
    for (const auto &x : xsks_) {
        xsk_delivering_ = x.get();
        frames += x->receive(&PacketPort::deliver_xsk, this, budget);
    }
    xsk_delivering_ = nullptr;
    return frames;
}

VOK_FASTPATH unsigned PacketPort::receive_rings(FrameSink sink, void *ctx, unsigned budget)
{
    const auto count = static_cast<unsigned>(rx_rings_.size());
    unsigned frames = 0;
    for (unsigned k = 0; k < count && frames < budget; ++k) {
        const unsigned i = rx_next_ + k < count ? rx_next_ + k : rx_next_ + k - count;
        frames += receive_ring(*rx_rings_[i], sink, ctx, budget - frames);
    }
    rx_next_ = rx_next_ + 1 < count ? rx_next_ + 1 : 0;
    return frames;
}

VOK_FASTPATH unsigned PacketPort::receive_ring(RxRing &ring, FrameSink sink, void *ctx,
                                               unsigned budget)
{
    give_back_blocks(ring);
    unsigned frames = 0;
    while (frames < budget) {
        uint8_t *block = ring.map + size_t{ring.next_block} * block_size_;
        auto *desc = ring_view<tpacket_block_desc>(block);
        if (!ring.in_block) {
            // Every block is still in use: the next one is the oldest.
            if (ring.held == block_count_)
                break;
            if ((__atomic_load_n(&desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0)
                break;
            ring.in_block = true;
            ring.block_left = desc->hdr.bh1.num_pkts;
            ring.block_offset = desc->hdr.bh1.offset_to_first_pkt;
        }
        while (ring.block_left > 0 && frames < budget && ring.block_offset < block_size_) {
            auto *hdr = ring_view<tpacket3_hdr>(block + ring.block_offset);
            deliver(ring, hdr, sink, ctx);
            frames++;
            ring.block_left--;
            if (hdr->tp_next_offset == 0)
                ring.block_left = 0;
            ring.block_offset += hdr->tp_next_offset;
        }
        if (ring.block_left > 0 && ring.block_offset < block_size_)
            break; // the budget ran out inside the block
        ring.in_block = false;
        ring.held++;
        ring.next_block = ring.next_block + 1 < block_count_ ? ring.next_block + 1 : 0;
        give_back_blocks(ring);
    }
    return frames;
}

VOK_FASTPATH void PacketPort::give_back_blocks(RxRing &ring)
{
    while (ring.held > 0) {
        const unsigned b = ring.oldest_held;
        if (ring.released[b] + ring.sent[b].load(std::memory_order_acquire) != ring.uses[b])
            return;
        ring.uses[b] = ring.released[b] = 0;
        ring.sent[b].store(0, std::memory_order_relaxed);
        auto *desc = ring_view<tpacket_block_desc>(ring.map + size_t{b} * block_size_);
        __atomic_store_n(&desc->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        ring.oldest_held = b + 1 < block_count_ ? b + 1 : 0;
        ring.held--;
    }
}

bool PacketPort::holds_blocks() const
{
    for (const auto &r : rx_rings_)
        if (r->held != 0)
            return true;
    return false;
}

VOK_FASTPATH void PacketPort::release_ring_frame(void *ctx, unsigned char *buf)
{
    auto *ring = static_cast<RxRing *>(ctx);
    ring->released[ring->block_of(buf)]++;
}

std::vector<int> PacketPort::packet_fds() const
{
    std::vector<int> fds;
    for (const auto &r : rx_rings_)
        fds.push_back(r->fd);
    return fds;
}

void PacketPort::clear_socket_errors()
{
    std::vector<int> fds = packet_fds();
    for (int fd : xsk_fds())
        fds.push_back(fd);
    for (int fd : fds) {
        int err = 0;
        socklen_t len = sizeof err;
        (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
}

void PacketPort::read_ring_stats()
{
    for (const auto &r : rx_rings_) {
        tpacket_stats_v3 st{};
        socklen_t len = sizeof st;
        if (getsockopt(r->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0)
            continue;
        counters_.rx_ring_drops += st.tp_drops;
        counters_.rx_ring_freezes += st.tp_freeze_q_cnt;
    }
    // The kernel's counts are totals since each socket was bound.
    counters_.rx_xsk_ring_full = counters_.rx_xsk_fill_empty = counters_.rx_xsk_dropped = 0;
    for (const auto &x : xsks_)
        x->read_stats(counters_);
}

} // namespace vok::live
