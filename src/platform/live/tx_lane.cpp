/*
 * Sends the frames queued in a lane's ring out of one interface through a packet socket, by
 * sendmmsg, a mapped PACKET_TX_RING or io_uring. open() prepares the socket and what the chosen
 * primitive needs, and hands the lane out only on success. send() then takes up to one batch of
 * ready slots, passes it to the primitive's method, releases the slots that method reports as
 * taken, and adds the batch's counts to the totals that counts() reads. flow_lane_hash() stands
 * apart and gives unfragmented frames of one flow the same value.
 */
#include "platform/live/tx_lane.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "net/protocols.hpp"
#include "platform/byteorder.hpp"
#include "platform/section.hpp"

namespace vok::live {

namespace {

constexpr unsigned kTxRingFrames = 4096; // PACKET_TX_RING slots of a lane

int set_int_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

// Errors that mean the queue is full or the port is down; callers count these as dropped and
// others as errors.
bool queue_full(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENETDOWN || err == ENXIO;
}

} // namespace

const char *tx_primitive_name(TxPrimitive p)
{
    switch (p) {
    case TxPrimitive::tx_ring:
        return "tx_ring";
    case TxPrimitive::io_uring:
        return "io_uring";
    case TxPrimitive::af_xdp:
        return "af_xdp";
    case TxPrimitive::sendmmsg:
    default:
        return "sendmmsg";
    }
}

// msgs[i] must describe iov[i] alone, since bytes are summed from iov by message index. Each of
// the n messages ends up in exactly one of frames, dropped or errors.
VOK_FASTPATH void send_mmsg_batch(int fd, struct mmsghdr *msgs, const struct iovec *iov, unsigned n,
                                  TxCounts &c)
{
    unsigned done = 0;
    while (done < n) {
        int sent = sendmmsg(fd, &msgs[done], n - done, 0);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i)
                c.bytes += iov[done + static_cast<unsigned>(i)].iov_len;
            c.frames += static_cast<unsigned>(sent);
            done += static_cast<unsigned>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // ENOBUFS: the device dropped the frame.  Under overload a retry
        // per frame would cost a call per frame.
        if (sent < 0 && queue_full(errno)) {
            c.dropped += n - done;
            break;
        }
        // sendmmsg returns an error only when the first message it was given fails, so the error
        // belongs to msgs[done]. With n = 8, a call that sends 3 and then a refusal give 3 frames
        // and 1 error, and the loop goes on at message 4.
        c.errors++;
        done++;
    }
}

// Mixes the IPv4 addresses, the protocol and, where they can be read, the ports. Frames that are
// not IPv4, are too short or carry a second VLAN tag give 0.
VOK_FASTPATH uint32_t flow_lane_hash(const uint8_t *frame, uint32_t len)
{
    uint32_t l3 = eth_hdr_len;
    if (len < eth_hdr_len + 20)
        return 0;
    uint16_t type = load_be16(frame + 12);
    if (type == ethertype_8021q) {
        type = load_be16(frame + 16);
        l3 += vlan_tag_len;
    }
    if (type != ethertype_ipv4 || len < l3 + 20)
        return 0;
    const uint8_t *ip = frame + l3;
    // Multiplying just the destination keeps two equal addresses from cancelling out.
    uint32_t h = load_raw32(ip + 12) ^ (load_raw32(ip + 16) * 0x9e3779b1u) ^ ip[9];
    // The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, so the
    // ports of an untagged frame start at 14 + 20 = 34 and need len >= 38.
    const uint32_t ihl = (ip[0] & 0x0fu) * 4u;
    const bool first_fragment = (load_be16(ip + 6) & 0x1fffu) == 0;
    // Every fragment of a datagram takes the lane of its addresses: only
    // the first one has the ports.
    const bool unfragmented = first_fragment && (load_be16(ip + 6) & 0x2000u) == 0;
    if ((ip[9] == ipproto_tcp || ip[9] == ipproto_udp) && unfragmented && ihl >= 20 &&
        len >= l3 + ihl + 4)
        h ^= load_raw32(ip + ihl) * 0x85ebca6bu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    return h;
}

// The io_uring of a lane: its rings mapped into the process.
struct TxLane::Uring {
    int fd = -1;
    void *sq_map = nullptr, *cq_map = nullptr, *sqe_map = nullptr;
    size_t sq_len = 0, cq_len = 0, sqe_len = 0;
    unsigned *sq_head = nullptr, *sq_tail = nullptr, *sq_mask = nullptr, *sq_array = nullptr;
    unsigned *cq_head = nullptr, *cq_tail = nullptr, *cq_mask = nullptr;
    io_uring_sqe *sqes = nullptr;
    io_uring_cqe *cqes = nullptr;

    // Also runs on a ring that setup_io_uring() left half built: null pointers and an fd of -1
    // mark what was not obtained.
    ~Uring()
    {
        if (sqe_map)
            munmap(sqe_map, sqe_len);
        // With a single mapping both pointers are equal, and it must be unmapped once.
        if (cq_map && cq_map != sq_map)
            munmap(cq_map, cq_len);
        if (sq_map)
            munmap(sq_map, sq_len);
        if (fd >= 0)
            close(fd);
    }
};

TxLane::TxLane(unsigned slots, unsigned slot_size) : ring_(slots, slot_size) {}

TxLane::~TxLane()
{
    uring_.reset();
    if (map_)
        munmap(map_, map_len_);
    if (fd_ >= 0)
        close(fd_);
}

Result TxLane::open(const std::string &ifname, int ifindex, TxPrimitive primitive, unsigned slots,
                    unsigned slot_size, unsigned batch, std::unique_ptr<TxLane> &out)
{
    // An early return destroys the lane with whatever it holds so far, and out stays as it was.
    std::unique_ptr<TxLane> lane(new TxLane(slots, slot_size));
    lane->primitive_ = primitive;
    // Protocol 0: the socket sends on the interface and receives nothing.
    lane->fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lane->fd_ < 0)
        return Result::fail_errno(ifname + ": sender's packet socket", errno);
    if (primitive == TxPrimitive::tx_ring)
        if (Result r = lane->setup_tx_ring(ifname, slot_size); !r)
            return r;
    if (set_int_option(lane->fd_, SOL_PACKET, PACKET_QDISC_BYPASS, 1) < 0)
        return Result::fail_errno(ifname + ": PACKET_QDISC_BYPASS", errno);
    // SO_SNDBUFFORCE may exceed the system's limit but needs CAP_NET_ADMIN; the fallback asks for
    // the same 8 MiB within that limit, and its failure is tolerated.
    if (set_int_option(lane->fd_, SOL_SOCKET, SO_SNDBUFFORCE, 8 << 20) < 0)
        (void)set_int_option(lane->fd_, SOL_SOCKET, SO_SNDBUF, 8 << 20);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = 0;
    sll.sll_ifindex = ifindex;
    if (bind(lane->fd_, reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0)
        return Result::fail_errno(ifname + ": binding the sender's packet socket", errno);
    if (primitive == TxPrimitive::io_uring)
        if (Result r = lane->setup_io_uring(ifname, batch); !r)
            return r;
    lane->iov_.assign(batch, iovec{});
    lane->msgs_.assign(batch, mmsghdr{});
    for (unsigned i = 0; i < batch; ++i) {
        // Each header keeps pointing at the iovec of the same index, so iov_ must not be
        // reallocated after this. The size of msgs_ is also the most send() takes at once.
        lane->msgs_[i].msg_hdr.msg_iov = &lane->iov_[i];
        lane->msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    out = std::move(lane);
    return {};
}

Result TxLane::setup_tx_ring(const std::string &ifname, unsigned slot_size)
{
    if (set_int_option(fd_, SOL_PACKET, PACKET_VERSION, TPACKET_V2) < 0)
        return Result::fail_errno(ifname + ": TPACKET_V2", errno);
    // A frame's data starts behind its header (TPACKET2_HDRLEN less the
    // address the kernel writes only on receive).
    const unsigned data_at = TPACKET_ALIGN(sizeof(tpacket2_hdr));
    frame_size_ = TPACKET_ALIGN(data_at + slot_size);
    unsigned block = 1u << 16;
    while (block < frame_size_)
        block <<= 1;
    tpacket_req req{};
    req.tp_block_size = block;
    req.tp_frame_size = frame_size_;
    req.tp_frame_nr = kTxRingFrames;
    // Rounds up to whole blocks. With slots of 2048 bytes and a 32-byte header a frame takes 2080,
    // a block of 65536 holds 31, and 4096 / 31 + 1 = 133 blocks give 4123 frames. The kernel
    // refuses a frame count that is not blocks times frames per block.
    req.tp_block_nr = kTxRingFrames / (block / frame_size_) + 1;
    req.tp_frame_nr = req.tp_block_nr * (block / frame_size_);
    if (setsockopt(fd_, SOL_PACKET, PACKET_TX_RING, &req, sizeof req) < 0)
        return Result::fail_errno(ifname + ": PACKET_TX_RING", errno);
    map_len_ = size_t{req.tp_block_size} * req.tp_block_nr;
    void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (m == MAP_FAILED) {
        map_len_ = 0;
        return Result::fail_errno(ifname + ": mapping the PACKET_TX_RING", errno);
    }
    map_ = static_cast<uint8_t *>(m);
    frame_count_ = req.tp_frame_nr;
    // Frames never straddle a block: frame i of a block sits at i * size.
    frames_per_block_ = block / frame_size_;
    block_size_ = block;
    return {};
}

Result TxLane::setup_io_uring(const std::string &ifname, unsigned batch)
{
    uring_ = std::make_unique<Uring>();
    Uring &u = *uring_;
    io_uring_params p{};
    // The kernel rounds batch up to a power of two, so 48 gives 64 entries, and fills p with the
    // sizes and offsets used below.
    u.fd = static_cast<int>(syscall(__NR_io_uring_setup, batch, &p));
    if (u.fd < 0)
        return Result::fail_errno(ifname + ": io_uring_setup", errno);
    u.sq_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    u.cq_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    // One mapping then holds both rings, so it must fit the longer one.
    if (single)
        u.sq_len = u.cq_len = std::max(u.sq_len, u.cq_len);
    u.sq_map = mmap(nullptr, u.sq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, u.fd,
                    IORING_OFF_SQ_RING);
    if (u.sq_map == MAP_FAILED) {
        // MAP_FAILED is not null, so ~Uring() would try to unmap it.
        u.sq_map = nullptr;
        return Result::fail_errno(ifname + ": mapping the io_uring", errno);
    }
    u.cq_map = single ? u.sq_map
                      : mmap(nullptr, u.cq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                             u.fd, IORING_OFF_CQ_RING);
    if (u.cq_map == MAP_FAILED) {
        u.cq_map = nullptr;
        return Result::fail_errno(ifname + ": mapping the io_uring", errno);
    }
    u.sqe_len = p.sq_entries * sizeof(io_uring_sqe);
    u.sqe_map = mmap(nullptr, u.sqe_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, u.fd,
                     IORING_OFF_SQES);
    if (u.sqe_map == MAP_FAILED) {
        u.sqe_map = nullptr;
        return Result::fail_errno(ifname + ": mapping the io_uring", errno);
    }
    auto *sq = static_cast<uint8_t *>(u.sq_map);
    auto *cq = static_cast<uint8_t *>(u.cq_map);
    u.sq_head = reinterpret_cast<unsigned *>(sq + p.sq_off.head);
    u.sq_tail = reinterpret_cast<unsigned *>(sq + p.sq_off.tail);
    u.sq_mask = reinterpret_cast<unsigned *>(sq + p.sq_off.ring_mask);
    u.sq_array = reinterpret_cast<unsigned *>(sq + p.sq_off.array);
    u.cq_head = reinterpret_cast<unsigned *>(cq + p.cq_off.head);
    u.cq_tail = reinterpret_cast<unsigned *>(cq + p.cq_off.tail);
    u.cq_mask = reinterpret_cast<unsigned *>(cq + p.cq_off.ring_mask);
    u.sqes = static_cast<io_uring_sqe *>(u.sqe_map);
    u.cqes = reinterpret_cast<io_uring_cqe *>(cq + p.cq_off.cqes);
    if (p.sq_entries < batch)
        return Result::fail(ifname + ": the io_uring is smaller than a batch");
    return {};
}

// Returns the number of slots used up, whatever became of their frames. p must point to a TxLane.
VOK_FASTPATH unsigned TxLane::send(void *p)
{
    auto *lane = static_cast<TxLane *>(p);
    unsigned n = lane->ring_.ready();
    if (n > lane->msgs_.size())
        n = static_cast<unsigned>(lane->msgs_.size());
    if (n == 0)
        return 0;
    TxCounts c;
    switch (lane->primitive_) {
    case TxPrimitive::tx_ring:
        n = lane->send_tx_ring(n, c);
        break;
    case TxPrimitive::io_uring:
        n = lane->send_io_uring(n, c);
        break;
    // Covers af_xdp as well as sendmmsg: open() gives both the same plain socket.
    default:
        n = lane->send_mmsg(n, c);
        break;
    }
    // Must follow the primitive, whose iovecs or entries point into the slots. The TX ring may
    // take fewer than were ready; the rest wait for the next call.
    lane->ring_.release(n);
    lane->add(c);
    return n;
}

VOK_FASTPATH unsigned TxLane::send_mmsg(unsigned n, TxCounts &c)
{
    for (unsigned i = 0; i < n; ++i) {
        iov_[i].iov_base = const_cast<uint8_t *>(ring_.slot(i));
        iov_[i].iov_len = ring_.length(i);
    }
    send_mmsg_batch(fd_, msgs_.data(), iov_.data(), n, c);
    return n;
}

// Copies frames into the mapped ring until it meets a busy slot, then starts the kernel with one
// empty send for the whole batch. A frame is counted once it is marked in the ring.
VOK_FASTPATH unsigned TxLane::send_tx_ring(unsigned n, TxCounts &c)
{
    const unsigned data_at = TPACKET_ALIGN(sizeof(tpacket2_hdr));
    unsigned taken = 0;
    for (; taken < n; ++taken) {
        const unsigned f = next_frame_;
        // Goes by block first, because the end of a block may be unused: with 31 frames of 2080
        // bytes per block, frame 40 lies in block 1 at 9 * 2080 = 18720.
        uint8_t *frame = map_ + size_t{f / frames_per_block_} * block_size_ +
                         size_t{f % frames_per_block_} * frame_size_;
        auto *hdr = reinterpret_cast<tpacket2_hdr *>(frame);
        // A slot whose frame the kernel still holds: the ring is full.
        if (__atomic_load_n(&hdr->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_AVAILABLE)
            break;
        const uint32_t len = ring_.length(taken);
        std::memcpy(frame + data_at, ring_.slot(taken), len);
        hdr->tp_len = len;
        // Comes last, with release order: once the kernel sees this status it may read the length
        // and the data.
        __atomic_store_n(&hdr->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
        next_frame_ = (f + 1) % frame_count_;
        c.frames++;
        c.bytes += len;
    }
    // Frames the device refused stay requested and go with the next call.
    for (;;) {
        if (::send(fd_, nullptr, 0, MSG_DONTWAIT) >= 0 || errno != EINTR)
            break;
    }
    return taken;
}

VOK_FASTPATH unsigned TxLane::send_io_uring(unsigned n, TxCounts &c)
{
    Uring &u = *uring_;
    unsigned tail = *u.sq_tail;
    const unsigned mask = *u.sq_mask;
    for (unsigned i = 0; i < n; ++i, ++tail) {
        // The tail runs on without being reset and the mask turns it into an index: with 64
        // entries, tail 70 is entry 6.
        const unsigned at = tail & mask;
        io_uring_sqe &sqe = u.sqes[at];
        std::memset(&sqe, 0, sizeof sqe);
        sqe.opcode = IORING_OP_SEND;
        sqe.fd = fd_;
        sqe.addr = reinterpret_cast<uintptr_t>(ring_.slot(i));
        sqe.len = ring_.length(i);
        sqe.msg_flags = MSG_DONTWAIT;
        sqe.user_data = i;
        u.sq_array[at] = at;
    }
    __atomic_store_n(u.sq_tail, tail, __ATOMIC_RELEASE);
    for (;;) {
        // Submits n entries and asks for n completions in one call, because the entries hold
        // addresses of slots that send() releases next.
        const long rc = syscall(__NR_io_uring_enter, u.fd, n, n, IORING_ENTER_GETEVENTS, nullptr, 0);
        if (rc >= 0 || errno != EINTR)
            break;
    }
    unsigned head = *u.cq_head;
    const unsigned cq_tail = __atomic_load_n(u.cq_tail, __ATOMIC_ACQUIRE);
    for (; head != cq_tail; ++head) {
        const io_uring_cqe &cqe = u.cqes[head & *u.cq_mask];
        // res is the byte count of the send, or a negated errno.
        if (cqe.res >= 0) {
            c.frames++;
            c.bytes += static_cast<unsigned>(cqe.res);
        } else if (queue_full(-cqe.res)) {
            c.dropped++;
        } else {
            c.errors++;
        }
    }
    // Gives the completion entries back to the kernel, so it must follow the last read of them.
    __atomic_store_n(u.cq_head, head, __ATOMIC_RELEASE);
    return n;
}

// Runs once per batch, which keeps atomic operations out of the per-frame loops.
void TxLane::add(const TxCounts &c)
{
    frames_.fetch_add(c.frames, std::memory_order_relaxed);
    bytes_.fetch_add(c.bytes, std::memory_order_relaxed);
    dropped_.fetch_add(c.dropped, std::memory_order_relaxed);
    errors_.fetch_add(c.errors, std::memory_order_relaxed);
}

// The four values are not one snapshot: a call during add() may see the new frames with the old
// bytes.
TxCounts TxLane::counts() const
{
    return {frames_.load(std::memory_order_relaxed), bytes_.load(std::memory_order_relaxed),
            dropped_.load(std::memory_order_relaxed), errors_.load(std::memory_order_relaxed)};
}

} // namespace vok::live
