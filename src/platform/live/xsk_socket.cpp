#include "platform/live/xsk_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_xdp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/section.hpp"
#include "platform/skbuff.h"

#ifndef AF_XDP
#define AF_XDP 44
#endif
#ifndef SOL_XDP
#define SOL_XDP 283
#endif
#ifndef XDP_MAX_TX_SKB_BUDGET
#define XDP_MAX_TX_SKB_BUDGET 9
#endif

namespace vok::live {

namespace {

constexpr uint32_t kFrames = 8192;   // UMEM buffers, shared by every port's socket
constexpr uint32_t kRingSize = 2048; // entries of each of a socket's four rings
constexpr unsigned kKicks = 64;      // sendto calls per flush at most
// Frames a copy-mode send takes per call at most: the kernel's default, 32,
// is less than a receive batch, so that every flush took two or more calls
// (each a system call on the forwarding CPU).  At most the ring's size.
constexpr uint32_t kTxBudget = 256;
constexpr uint32_t kXdpHeadroom = 256; // XDP_PACKET_HEADROOM: the kernel writes a frame behind it
// In front of the kernel's head room: the frame starts two bytes past a
// word boundary, so that the IPv4 header behind the Ethernet header is
// aligned, as in any receive buffer (NET_IP_ALIGN).
constexpr uint32_t kUmemHeadroom = 2;

uint32_t load_acquire(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_release(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

Result map_ring(int fd, const xdp_ring_offset &off, uint64_t pgoff, size_t desc_size, XskRing &ring)
{
    ring.map_len = off.desc + size_t{kRingSize} * desc_size;
    void *m = mmap(nullptr, ring.map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                   static_cast<off_t>(pgoff));
    if (m == MAP_FAILED) {
        ring.map = nullptr;
        return Result::fail_errno("mapping an AF_XDP ring", errno);
    }
    auto *base = static_cast<uint8_t *>(m);
    ring.map = m;
    ring.producer = reinterpret_cast<uint32_t *>(base + off.producer);
    ring.consumer = reinterpret_cast<uint32_t *>(base + off.consumer);
    ring.descs = base + off.desc;
    ring.mask = kRingSize - 1;
    return {};
}

template <typename T> T *ring_slot(const XskRing &r, uint32_t index)
{
    return static_cast<T *>(r.descs) + (index & r.mask);
}

} // namespace

XskUmem::~XskUmem()
{
    if (base_)
        munmap(base_, length());
}

Result XskUmem::create(uint32_t frame_size, uint32_t frames, std::shared_ptr<XskUmem> &out)
{
    std::shared_ptr<XskUmem> u(new XskUmem());
    u->frame_size_ = frame_size;
    u->frames_ = frames;
    void *mem = mmap(nullptr, u->length(), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mem == MAP_FAILED)
        return Result::fail_errno("AF_XDP buffers", errno);
    u->base_ = static_cast<uint8_t *>(mem);
    u->free_ = std::make_unique<uint64_t[]>(frames);
    u->holds_ = std::make_unique<uint32_t[]>(frames);
    for (uint32_t i = 0; i < frames; ++i)
        u->free_[i] = uint64_t{frames - 1 - i} * frame_size;
    u->free_count_ = frames;
    out = std::move(u);
    return {};
}

VOK_FASTPATH bool XskUmem::take(uint64_t &addr)
{
    if (free_count_ == 0)
        return false;
    addr = free_[--free_count_];
    return true;
}

VOK_FASTPATH void XskUmem::give(uint64_t addr) { free_[free_count_++] = buffer_of(addr); }

VOK_FASTPATH void XskUmem::release_block(void *ctx, unsigned char *buf)
{
    auto *u = static_cast<XskUmem *>(ctx);
    u->drop(static_cast<uint64_t>(buf - u->base_));
}

XskSocket::~XskSocket() { close_all(); }

void XskSocket::close_all()
{
    for (XskRing *r : {&rx_, &tx_, &fill_, &comp_})
        if (r->map) {
            munmap(r->map, r->map_len);
            *r = XskRing{};
        }
    if (umem_ && umem_->registered_fd == fd_)
        umem_->registered_fd = -1;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // The UMEM goes with its last socket.
    umem_.reset();
    lent_ = 0;
    queued_ = 0;
}

Result XskSocket::open(const std::string &ifname, int ifindex, unsigned queue, unsigned max_frame,
                       std::shared_ptr<XskUmem> &umem, XskSocket &out, uint32_t lend)
{
    out.lend_ = std::clamp<uint32_t>(lend, 1, kMaxLend);
    out.close_all();
    // Each frame sits behind the kernel's XDP head room in its buffer.
    const uint32_t room = max_frame + kXdpHeadroom + kUmemHeadroom;
    const uint32_t frame_size = umem ? umem->frame_size() : room <= 2048 ? 2048 : 4096;
    if (room > frame_size)
        return Result::fail(ifname + ": frames of " + std::to_string(max_frame) +
                            " bytes are too long for " + (umem ? "the shared " : "an ") +
                            "AF_XDP buffer");
    out.fd_ = socket(AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (out.fd_ < 0)
        return Result::fail_errno(ifname + ": AF_XDP socket", errno);
    const int fd = out.fd_;
    // A copy-mode send is charged to the socket until the receiver frees
    // the kernel's copy: with the default send buffer a few hundred frames in
    // flight would stall the sends.
    const int sndbuf = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::shared_ptr<XskUmem> u = umem;
    if (!u) {
        if (Result r = XskUmem::create(frame_size, kFrames, u); !r)
            return Result::fail(ifname + ": " + r.message());
        xdp_umem_reg reg{};
        reg.addr = reinterpret_cast<uintptr_t>(u->base());
        reg.len = u->length();
        reg.chunk_size = frame_size;
        reg.headroom = kUmemHeadroom;
        if (setsockopt(fd, SOL_XDP, XDP_UMEM_REG, &reg, sizeof reg) != 0)
            return Result::fail_errno(ifname + ": AF_XDP buffers", errno);
    }
    out.umem_ = u;

    // A socket that shares the UMEM with another interface or queue has
    // fill and completion rings of its own.
    const int ring_size = static_cast<int>(kRingSize);
    if (setsockopt(fd, SOL_XDP, XDP_UMEM_FILL_RING, &ring_size, sizeof ring_size) != 0 ||
        setsockopt(fd, SOL_XDP, XDP_UMEM_COMPLETION_RING, &ring_size, sizeof ring_size) != 0 ||
        setsockopt(fd, SOL_XDP, XDP_RX_RING, &ring_size, sizeof ring_size) != 0 ||
        setsockopt(fd, SOL_XDP, XDP_TX_RING, &ring_size, sizeof ring_size) != 0)
        return Result::fail_errno(ifname + ": AF_XDP rings", errno);

    xdp_mmap_offsets off{};
    socklen_t len = sizeof off;
    if (getsockopt(fd, SOL_XDP, XDP_MMAP_OFFSETS, &off, &len) != 0)
        return Result::fail_errno(ifname + ": AF_XDP ring offsets", errno);
    for (Result r :
         {map_ring(fd, off.rx, XDP_PGOFF_RX_RING, sizeof(xdp_desc), out.rx_),
          map_ring(fd, off.tx, XDP_PGOFF_TX_RING, sizeof(xdp_desc), out.tx_),
          map_ring(fd, off.fr, XDP_UMEM_PGOFF_FILL_RING, sizeof(uint64_t), out.fill_),
          map_ring(fd, off.cr, XDP_UMEM_PGOFF_COMPLETION_RING, sizeof(uint64_t), out.comp_)})
        if (!r)
            return Result::fail(ifname + ": " + r.message());
    // Kernels before 6.17 do not know the option and send 32 frames per
    // call; the flush asks again until the ring is empty either way.
    const uint32_t budget = kTxBudget;
    (void)setsockopt(fd, SOL_XDP, XDP_MAX_TX_SKB_BUDGET, &budget, sizeof budget);
    out.tx_.head = *out.tx_.producer;
    out.rx_.head = *out.rx_.consumer;
    out.comp_.head = *out.comp_.consumer;
    out.fill_.head = *out.fill_.producer;

    sockaddr_xdp sxdp{};
    sxdp.sxdp_family = AF_XDP;
    sxdp.sxdp_ifindex = static_cast<uint32_t>(ifindex);
    sxdp.sxdp_queue_id = queue;
    if (umem) {
        // A shared socket takes the mode of the one that registered the UMEM.
        sxdp.sxdp_flags = XDP_SHARED_UMEM;
        sxdp.sxdp_shared_umem_fd = static_cast<uint32_t>(umem->registered_fd);
    } else {
        sxdp.sxdp_flags = XDP_COPY;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&sxdp), sizeof sxdp) != 0)
        return Result::fail_errno(
            ifname + ": binding the AF_XDP socket to queue " + std::to_string(queue), errno);
    if (!umem) {
        u->registered_fd = fd;
        umem = u;
    }
    out.refill();
    return {};
}

VOK_FASTPATH void XskSocket::refill()
{
    const uint32_t head = fill_.head;
    uint64_t addr;
    while (lent_ < lend_ && umem_->take(addr)) {
        *ring_slot<uint64_t>(fill_, fill_.head++) = addr;
        lent_++;
    }
    if (fill_.head != head)
        store_release(fill_.producer, fill_.head);
}

VOK_FASTPATH unsigned XskSocket::receive(FrameSink sink, void *ctx, unsigned budget)
{
    refill();
    const uint32_t ready = load_acquire(rx_.producer) - rx_.head;
    const uint32_t n = ready < budget ? ready : budget;
    if (n == 0)
        return 0;
    XskUmem &u = *umem_;
    // The kernel wrote the frames on another CPU: their headers are fetched
    // a few frames ahead, so that the sink does not wait for each in turn.
    constexpr uint32_t kAhead = 4;
    for (uint32_t i = 0; i < n && i < kAhead; ++i)
        __builtin_prefetch(u.base() + ring_slot<xdp_desc>(rx_, rx_.head + i)->addr);
    for (uint32_t i = 0; i < n; ++i) {
        const xdp_desc *d = ring_slot<xdp_desc>(rx_, rx_.head + i);
        if (i + kAhead < n)
            __builtin_prefetch(u.base() + ring_slot<xdp_desc>(rx_, rx_.head + i + kAhead)->addr);
        delivering_ = u.buffer_of(d->addr);
        delivering_frame_ = u.base() + d->addr;
        taken_ = false;
        sink(ctx, u.base() + d->addr, d->len);
        if (!taken_)
            u.give(delivering_);
    }
    delivering_frame_ = nullptr;
    rx_.head += n;
    store_release(rx_.consumer, rx_.head);
    lent_ -= n;
    refill();
    return n;
}

VOK_FASTPATH struct sk_buff *XskSocket::build_packet(uint8_t *frame, uint32_t len)
{
    if (frame != delivering_frame_ || taken_)
        return nullptr;
    XskUmem &u = *umem_;
    uint8_t *buf = u.base() + delivering_;
    sk_buff *skb = skb_build(buf, u.frame_size(), static_cast<unsigned>(frame - buf), len,
                             &XskUmem::release_block, &u);
    taken_ = skb != nullptr;
    if (taken_)
        u.hold(delivering_);
    return skb;
}

VOK_FASTPATH void XskSocket::reap_completions()
{
    const uint32_t done = load_acquire(comp_.producer) - comp_.head;
    XskUmem &u = *umem_;
    for (uint32_t i = 0; i < done; ++i) {
        const uint64_t addr = *ring_slot<uint64_t>(comp_, comp_.head + i);
        u.drop(addr);
    }
    comp_.head += done;
    store_release(comp_.consumer, comp_.head);
}

VOK_FASTPATH bool XskSocket::tx_ring_full() const
{
    return tx_.head - load_acquire(tx_.consumer) >= kRingSize;
}

VOK_FASTPATH void XskSocket::describe(uint64_t addr, uint32_t len)
{
    umem_->hold(addr);
    xdp_desc *d = ring_slot<xdp_desc>(tx_, tx_.head);
    d->addr = addr;
    d->len = len;
    d->options = 0;
    tx_.head++;
    queued_++;
}

VOK_FASTPATH bool XskSocket::send_packet(const struct sk_buff *skb)
{
    XskUmem &u = *umem_;
    if (skb_block_owner(skb, &XskUmem::release_block) != &u || tx_ring_full())
        return false;
    describe(static_cast<uint64_t>(skb->data - u.base()), skb->len);
    return true;
}

VOK_FASTPATH bool XskSocket::queue(const uint8_t *frame, uint32_t len)
{
    XskUmem &u = *umem_;
    if (u.free_count() == 0)
        reap_completions();
    uint64_t addr;
    if (len > u.frame_size() || tx_ring_full() || !u.take(addr))
        return false;
    std::memcpy(u.base() + addr, frame, len);
    describe(addr, len);
    return true;
}

VOK_FASTPATH unsigned XskSocket::flush()
{
    unsigned dropped = 0;
    store_release(tx_.producer, tx_.head);
    // In copy mode the kernel sends a bounded number of frames per call and
    // asks to be called again (EAGAIN) while some are left; a frame the
    // device's queue refused is dropped and reported as EBUSY.  The device
    // is full then: the rest waits in the ring for the next flush, which
    // gives its receiver time to take what it holds, instead of each being
    // dropped in turn.
    for (unsigned kick = 0; kick < kKicks; ++kick) {
        if (sendto(fd_, nullptr, 0, MSG_DONTWAIT, nullptr, 0) >= 0) {
            if (load_acquire(tx_.consumer) == tx_.head)
                break;
            continue;
        }
        if (errno == EBUSY) {
            dropped++;
            break;
        }
        if (errno != EAGAIN && errno != EINTR)
            break;
        if (load_acquire(tx_.consumer) == tx_.head)
            break;
    }
    queued_ = tx_.head - load_acquire(tx_.consumer);
    reap_completions();
    return dropped;
}

void XskSocket::read_stats(PortCounters &c) const
{
    xdp_statistics st{};
    socklen_t len = sizeof st;
    if (getsockopt(fd_, SOL_XDP, XDP_STATISTICS, &st, &len) != 0)
        return;
    c.rx_xsk_ring_full += st.rx_ring_full;
    c.rx_xsk_fill_empty += st.rx_fill_ring_empty_descs;
    c.rx_xsk_dropped += st.rx_dropped;
}

} // namespace vok::live
