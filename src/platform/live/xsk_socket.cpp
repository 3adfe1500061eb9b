#include "platform/live/xsk_socket.hpp"

#include <cerrno>
#include <cstring>
#include <linux/if_xdp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/section.hpp"

#ifndef AF_XDP
#define AF_XDP 44
#endif
#ifndef SOL_XDP
#define SOL_XDP 283
#endif

namespace vok::live {

namespace {

constexpr uint32_t kFrames = 4096;     // UMEM frames: half for receive, half for transmit
constexpr uint32_t kRingSize = 2048;   // entries of each of the four rings
constexpr unsigned kKicks = 64;        // sendto calls per flush at most
constexpr uint32_t kXdpHeadroom = 256; // XDP_PACKET_HEADROOM: the kernel writes a frame behind it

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

XskSocket::~XskSocket() { close_all(); }

void XskSocket::close_all()
{
    for (XskRing *r : {&rx_, &tx_, &fill_, &comp_})
        if (r->map) {
            munmap(r->map, r->map_len);
            *r = XskRing{};
        }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (umem_)
        munmap(umem_, umem_len_);
    umem_ = nullptr;
    delete[] free_tx_;
    free_tx_ = nullptr;
}

Result XskSocket::open(const std::string &ifname, int ifindex, unsigned queue, unsigned max_frame,
                       XskSocket &out)
{
    out.close_all();
    // Each frame sits behind the kernel's XDP head room in its buffer.
    out.frame_size_ = max_frame + kXdpHeadroom <= 2048 ? 2048 : 4096;
    if (max_frame + kXdpHeadroom > out.frame_size_)
        return Result::fail(ifname + ": frames of " + std::to_string(max_frame) +
                            " bytes are too long for an AF_XDP buffer");
    out.frames_ = kFrames;
    out.fd_ = socket(AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (out.fd_ < 0)
        return Result::fail_errno(ifname + ": AF_XDP socket", errno);

    out.umem_len_ = size_t{out.frames_} * out.frame_size_;
    void *umem = mmap(nullptr, out.umem_len_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (umem == MAP_FAILED)
        return Result::fail_errno(ifname + ": AF_XDP buffers", errno);
    out.umem_ = static_cast<uint8_t *>(umem);

    xdp_umem_reg reg{};
    reg.addr = reinterpret_cast<uintptr_t>(out.umem_);
    reg.len = out.umem_len_;
    reg.chunk_size = out.frame_size_;
    reg.headroom = 0;
    const int fd = out.fd_;
    const int ring_size = static_cast<int>(kRingSize);
    if (setsockopt(fd, SOL_XDP, XDP_UMEM_REG, &reg, sizeof reg) != 0 ||
        setsockopt(fd, SOL_XDP, XDP_UMEM_FILL_RING, &ring_size, sizeof ring_size) != 0 ||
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

    // Receive buffers: the first half, all in the fill ring from the start.
    const uint32_t half = out.frames_ / 2;
    for (uint32_t i = 0; i < half; ++i)
        *ring_slot<uint64_t>(out.fill_, i) = uint64_t{i} * out.frame_size_;
    out.fill_.head = half;
    store_release(out.fill_.producer, half);
    out.free_tx_ = new uint64_t[half];
    for (uint32_t i = 0; i < half; ++i)
        out.free_tx_[i] = uint64_t{half + i} * out.frame_size_;
    out.free_count_ = half;
    out.tx_.head = *out.tx_.producer;
    out.rx_.head = *out.rx_.consumer;
    out.comp_.head = *out.comp_.consumer;

    sockaddr_xdp sxdp{};
    sxdp.sxdp_family = AF_XDP;
    sxdp.sxdp_ifindex = static_cast<uint32_t>(ifindex);
    sxdp.sxdp_queue_id = queue;
    sxdp.sxdp_flags = XDP_COPY;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sxdp), sizeof sxdp) != 0)
        return Result::fail_errno(
            ifname + ": binding the AF_XDP socket to queue " + std::to_string(queue), errno);
    return {};
}

VOK_FASTPATH unsigned XskSocket::receive(FrameSink sink, void *ctx, unsigned budget)
{
    const uint32_t ready = load_acquire(rx_.producer) - rx_.head;
    const uint32_t n = ready < budget ? ready : budget;
    for (uint32_t i = 0; i < n; ++i) {
        const xdp_desc *d = ring_slot<xdp_desc>(rx_, rx_.head + i);
        sink(ctx, umem_ + d->addr, d->len);
        // The buffer's start: the kernel put the frame behind its head room.
        *ring_slot<uint64_t>(fill_, fill_.head + i) = d->addr - d->addr % frame_size_;
    }
    if (n == 0)
        return 0;
    rx_.head += n;
    store_release(rx_.consumer, rx_.head);
    fill_.head += n;
    store_release(fill_.producer, fill_.head);
    return n;
}

VOK_FASTPATH void XskSocket::reap_completions()
{
    const uint32_t done = load_acquire(comp_.producer) - comp_.head;
    for (uint32_t i = 0; i < done; ++i)
        free_tx_[free_count_++] = *ring_slot<uint64_t>(comp_, comp_.head + i);
    comp_.head += done;
    store_release(comp_.consumer, comp_.head);
}

VOK_FASTPATH bool XskSocket::queue(const uint8_t *frame, uint32_t len)
{
    if (free_count_ == 0)
        reap_completions();
    if (free_count_ == 0 || len > frame_size_ || tx_.head - load_acquire(tx_.consumer) >= kRingSize)
        return false;
    const uint64_t addr = free_tx_[--free_count_];
    std::memcpy(umem_ + addr, frame, len);
    xdp_desc *d = ring_slot<xdp_desc>(tx_, tx_.head);
    d->addr = addr;
    d->len = len;
    d->options = 0;
    tx_.head++;
    queued_++;
    return true;
}

VOK_FASTPATH unsigned XskSocket::flush()
{
    unsigned dropped = 0;
    store_release(tx_.producer, tx_.head);
    // In copy mode the kernel sends a bounded number of frames per call and
    // asks to be called again (EAGAIN) while some are left; a frame the
    // device's queue refused is dropped and reported as EBUSY.
    for (unsigned kick = 0; kick < kKicks; ++kick) {
        if (sendto(fd_, nullptr, 0, MSG_DONTWAIT, nullptr, 0) >= 0) {
            if (load_acquire(tx_.consumer) == tx_.head)
                break;
            continue;
        }
        if (errno == EBUSY)
            dropped++;
        else if (errno != EAGAIN && errno != EINTR)
            break;
        if (load_acquire(tx_.consumer) == tx_.head)
            break;
    }
    queued_ = 0;
    reap_completions();
    return dropped;
}

void XskSocket::read_stats(PortCounters &c) const
{
    xdp_statistics st{};
    socklen_t len = sizeof st;
    if (getsockopt(fd_, SOL_XDP, XDP_STATISTICS, &st, &len) != 0)
        return;
    // The kernel's counts are totals since the socket was bound.
    c.rx_xsk_ring_full = st.rx_ring_full;
    c.rx_xsk_fill_empty = st.rx_fill_ring_empty_descs;
    c.rx_xsk_dropped = st.rx_dropped;
}

} // namespace vok::live
