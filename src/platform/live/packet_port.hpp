// A network device of the platform bound to a real Linux interface through
// a packet socket and, where the driver allows it, an AF_XDP socket.
//
// Receive with AF_XDP (when asked for): an XDP program on the interface
// redirects IPv4 TCP and UDP frames into an AF_XDP socket on receive queue
// 0 (copy mode) and passes every other frame to the kernel's stack, where
// the packet socket sees it: ARP and the rest of the slow path never wait
// behind a flood of candidates, and candidates the loop cannot take are
// dropped by the kernel when the socket's ring is full, before anyone pays
// more for them.  Where the driver has no XDP, another program holds the
// interface, or the kernel lacks a piece, the port says why
// (`mechanism_note`) and takes every frame from the packet socket.
//
// Receive through packet sockets: each has a TPACKET_V3 ring; with several
// (a fanout group) the kernel shares the port's frames out among them by
// flow, so that the CPUs delivering frames each fill a ring of their own
// instead of meeting on one ring's lock.  Frames are handed out block by block; a
// frame that the sender left with an unfinished TCP/UDP checksum (a veth
// peer with checksum offload) has it completed here, as a NIC would have
// put it on the wire (an AF_XDP frame does not say so: on a veth, a wrong
// checksum that holds exactly the pseudo-header sum is completed), and a VLAN tag that the kernel took off into the
// packet's metadata is put back into the frame.  The frame a caller gets
// is therefore the frame as it stood on the wire.
//
// Transmit: the device's transmit entry copies the frame into a transmit
// lane (platform/live/tx_lane.hpp) and releases the packet at once.  A
// frame that does not fit a lane's slot (longer than the MTU allows) is
// dropped and counted.  Without sender threads the port has one lane, which
// the forwarding thread sends itself once per flush (and early when a frame
// finds it full, `tx_full`).  With sender threads (`attach_senders`) it has
// one lane per thread, chosen by the frame's flow, each handed to its
// thread once per flush; a frame that finds its lane full (`tx_full`) hands
// over what is there and waits a moment for a free slot, and is dropped
// (`tx_dropped`) if none comes.  With AF_XDP transmit the fast path's
// frames go through the AF_XDP socket instead, and the kernel's through
// the lane.
//
// With AF_XDP transmit, a packet built around a buffer of the ports' shared
// UMEM (`rx_packet`) is described in the transmit ring as it stands and
// released at once, like a copied one; the buffer itself stays out of use
// until the send completes.
//
// One thread owns a port: nothing here locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/live/flow_lanes.hpp"
#include "platform/live/live_result.hpp"
#include "platform/live/port_counters.hpp"
#include "platform/live/tx_lane.hpp"
#include "platform/live/tx_ring.hpp"
#include "platform/live/xdp_program.hpp"
#include "platform/live/xsk_socket.hpp"
#include "platform/netdevice.h"

struct tpacket3_hdr;

namespace vok::live {

enum class RxMechanism { af_xdp, packet };

// How a port's packet sockets share its frames: by the kernel's flow hash
// (each connection's frames in one ring, in order), or by the CPU that
// delivers the frame (each receiving CPU fills a ring of its own; a flow
// whose receive moves to another CPU may be reordered once).
enum class FanoutMode { cpu, hash };

struct PortRingConfig {
    RxMechanism receive = RxMechanism::packet;
    TxPrimitive transmit = TxPrimitive::sendmmsg; // af_xdp only where receive got AF_XDP
    unsigned block_size = 1u << 18;               // bytes per ring block
    unsigned block_count = 32;
    unsigned block_timeout_ms = 1; // a partly filled block is handed out after this
    unsigned tx_batch = 64;        // frames per send call (a power of two)
    // Packet sockets per port, in one fanout group that gives each its
    // share of the frames (a ring of its own, so that the CPUs delivering
    // frames do not meet on one ring's lock); 0: default_rx_rings().
    unsigned rx_rings = 1;
    FanoutMode fanout = FanoutMode::hash;
};

// Frames the loop takes from one ring before it forwards and flushes them.
constexpr unsigned kRxBatch = 64;

class PacketPort {
public:
    // Called for each received frame: frame[0..len) starts with the Ethernet
    // header and stays valid only during the call.
    using FrameSink = void (*)(void *ctx, PacketPort &port, uint8_t *frame, uint32_t len);

    ~PacketPort();
    PacketPort(const PacketPort &) = delete;
    PacketPort &operator=(const PacketPort &) = delete;

    // Binds a packet socket to the interface with the given kernel index.
    // `mac` and `mtu` are the interface's.  The platform device it creates
    // carries the interface's name and MAC and transmits on this port.
    // Ports that receive with AF_XDP share `umem` (the first one to get
    // AF_XDP sets it), so that a frame leaves from the buffer it came in.
    static Result open(const std::string &ifname, int kernel_ifindex, const uint8_t mac[6],
                       unsigned mtu, const PortRingConfig &cfg, std::shared_ptr<XskUmem> &umem,
                       std::unique_ptr<PacketPort> &out);

    // The files that become readable when frames arrive: the packet
    // sockets, and the AF_XDP sockets (one per receive queue used).
    std::vector<int> packet_fds() const;
    std::vector<int> xsk_fds() const;
    // Reads and clears a pending error of each receive socket.
    void clear_socket_errors();
    // Packet sockets (rings) the port receives with.
    unsigned rx_ring_count() const { return static_cast<unsigned>(rx_rings_.size()); }
    // How the port receives and sends, or why it could not use AF_XDP.
    const std::string &mechanism_note() const { return mechanism_note_; }
    const std::string &name() const { return name_; }
    int kernel_ifindex() const { return kernel_ifindex_; }
    struct net_device *netdev() const { return dev_; }
    const uint8_t *mac() const { return mac_; }
    // A copy: with a sender thread, its transmit counts are added in.
    PortCounters counters() const;

    // Hands at most `budget` received frames of the packet sockets' rings
    // (the first ring to be visited changes from call to call) and at most
    // `budget` of the AF_XDP socket to `sink`: the packet sockets' first
    // (the slow path's frames, ARP above all, must not wait behind a flood
    // of AF_XDP frames).  Each packet ring block goes back to the kernel
    // once all its frames are handed out (a block left half-way is resumed
    // by the next call).  Returns the frames handed out.
    unsigned receive(FrameSink sink, void *ctx, unsigned budget);

    // The engine's packet for a frame handed to the sink, during the sink
    // call: an AF_XDP frame's packet is built around the buffer it arrived
    // in (nothing is copied; head room is the kernel's XDP head room), any
    // other frame is copied into a new receive buffer.  Null when no packet
    // can be had.
    struct sk_buff *rx_packet(uint8_t *frame, uint32_t len);

    // Adds the kernel's loss counts of the receive rings (the packet ring's
    // are reset on every read, the AF_XDP socket's are totals) to the counters.
    void read_ring_stats();

    // Queues a copy of frame[0..len) for the next flush (flushes first when
    // the batch is full).
    void queue(const uint8_t *frame, uint32_t len);
    // The same for a frame the kernel sent on the port's twin: with AF_XDP
    // transmit it takes the packet socket's batch, so that the slow path's
    // frames (ARP above all) never queue behind the fast path's.
    void queue_from_kernel(const uint8_t *frame, uint32_t len);
    // Sends the queued frames (with sender threads: hands them over, waking
    // a sleeping thread once a batch's worth waits for it).
    void flush();
    // Wakes every sleeping sender thread that has frames waiting.
    void wake_senders();
    bool has_queued() const;
    // Some packet ring block waits for its frames' sends before it goes
    // back to the kernel (the next receive call gives back what it can).
    bool holds_blocks() const;

    // Hands the port's transmit to `senders` (before they start): one lane
    // per thread, which that thread sends.  A port that sends through
    // AF_XDP keeps its fast path's transmit; returns whether it moved.
    Result attach_senders(const std::vector<SenderThread *> &senders, bool &moved);
    // Forgets the flows that sent nothing since the previous call, so that
    // they are given a lane afresh (FlowLanes); called once a second.
    void age_flows();

    // A port that is down drops what it is given to send (and counts it).
    void set_up(bool up) { up_ = up; }
    bool is_up() const { return up_; }

    // The port a platform device belongs to (null for any other device).
    static PacketPort *of(const struct net_device *dev);

private:
    // One packet socket's receive ring (TPACKET_V3), read block by block.
    // A block whose frames are all handed out goes back to the kernel only
    // once nothing uses them any more: every packet built around one of
    // them is released (`released`) and every send that names one is done
    // (`sent`, counted by whichever thread sent it); `uses` counts both
    // kinds as they are taken.  Blocks go back in their order.
    struct RxRing {
        int fd = -1;
        uint8_t *map = nullptr;
        size_t map_len = 0;
        unsigned block_size = 0;
        unsigned next_block = 0;
        bool in_block = false;     // next_block is being handed out
        uint32_t block_left = 0;   // its frames not handed out yet
        uint32_t block_offset = 0; // where the next of them starts
        unsigned oldest_held = 0;  // the first block handed out but not given back
        unsigned held = 0;         // blocks handed out but not given back
        std::vector<uint32_t> uses, released;
        std::unique_ptr<std::atomic<uint32_t>[]> sent;

        unsigned block_of(const uint8_t *p) const
        {
            return static_cast<unsigned>(static_cast<size_t>(p - map) / block_size);
        }
    };

    PacketPort() = default;
    Result setup_sockets(const PortRingConfig &cfg);
    Result open_rx_ring(const PortRingConfig &cfg, unsigned block_size, int &fanout_id);
    Result setup_xsk(std::shared_ptr<XskUmem> &umem);
    static void deliver_xsk(void *ctx, uint8_t *frame, uint32_t len);
    bool admit(uint32_t len);
    void queue_admitted(const uint8_t *frame, uint32_t len);
    void queue_xsk(const uint8_t *frame, uint32_t len);
    unsigned receive_rings(FrameSink sink, void *ctx, unsigned budget);
    unsigned receive_ring(RxRing &ring, FrameSink sink, void *ctx, unsigned budget);
    void give_back_blocks(RxRing &ring);
    static void release_ring_frame(void *ring, unsigned char *buf);
    void queue_ring_frame(const struct sk_buff *skb, RxRing &from);
    TxRing *lane_with_room(const uint8_t *frame, uint32_t len, uint8_t *&slot);
    void queue_lane(const uint8_t *frame, uint32_t len);
    Result open_lanes(unsigned count, unsigned slots);
    static int netdev_xmit(struct sk_buff *skb, struct net_device *dev);
    void deliver(RxRing &ring, ::tpacket3_hdr *hdr, FrameSink sink, void *ctx);

    std::string name_;
    int kernel_ifindex_ = 0;
    uint8_t mac_[6] = {};
    unsigned mtu_ = 1500;
    bool up_ = true;
    struct net_device *dev_ = nullptr;

    std::vector<std::unique_ptr<RxRing>> rx_rings_;
    // The packet ring frame being handed to the sink, and where its block
    // and the room in front of it begin.
    RxRing *delivering_ring_ = nullptr;
    uint8_t *delivering_frame_ = nullptr;
    uint8_t *delivering_room_ = nullptr;
    unsigned rx_next_ = 0; // the ring a receive call visits first
    unsigned block_size_ = 0;
    unsigned block_count_ = 0;

    unsigned slot_size_ = 0;
    unsigned batch_cap_ = 0;
    TxPrimitive lane_primitive_ = TxPrimitive::sendmmsg;
    std::vector<uint8_t> rx_scratch_; // a frame rebuilt with its VLAN tag

    std::unique_ptr<XdpSteer> steer_;
    // An AF_XDP socket per receive queue used, queue 0 first; xsk_ is that
    // first one, which also sends with xsk_tx_ (null without AF_XDP).
    std::vector<std::unique_ptr<XskSocket>> xsks_;
    XskSocket *xsk_ = nullptr;
    XskSocket *xsk_delivering_ = nullptr; // the socket whose frame is in delivery
    bool xsk_tx_ = false;                 // transmit through the AF_XDP socket
    bool veth_ = false;                   // a veth: frames may come with the checksum left undone
    std::string mechanism_note_;
    FrameSink xsk_sink_ = nullptr; // the sink of the receive call in progress
    void *xsk_ctx_ = nullptr;

    PortCounters counters_;

    // Transmit lanes: one sent by the forwarding thread itself, or one per
    // sender thread (lane_senders_[i] sends lanes_[i]).
    std::vector<std::unique_ptr<TxLane>> lanes_;
    std::vector<SenderThread *> lane_senders_;
    std::vector<unsigned> lane_unwoken_;    // handed over since the thread was last woken
    std::unique_ptr<FlowLanes> flow_lanes_; // with more than one lane
};

// Completes the TCP or UDP checksum of an IPv4 frame whose checksum field
// holds only the pseudo-header sum (the state in which a sender hands the
// sum to its device).  Frames of any other kind, and frames whose headers
// do not fit in len, are left as they are; returns whether it wrote.
bool complete_l4_checksum(uint8_t *frame, uint32_t len);

// The packet sockets per port by default: one per CPU of the machine
// (receive work runs on any of them, whichever the process may use), at
// most 16; one on a single CPU.
unsigned default_rx_rings();

// For frames of a port that cannot say whether the sender left the checksum
// to the device (AF_XDP on a veth): completes the TCP or UDP checksum of an
// IPv4 frame when it is wrong and its field holds exactly the pseudo-header
// sum; a right checksum, a UDP checksum of zero ("none") and any other wrong
// checksum are left as they are.  Returns whether it wrote.
bool complete_partial_l4_checksum(uint8_t *frame, uint32_t len);

} // namespace vok::live
