#include "platform/live/tx_ring.hpp"

#include <ctime>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/section.hpp"

namespace vok::live {

namespace {

// How long a sender that found its rings empty looks for more before it
// sleeps: long while it is busy (it sent at least kBusyFrames since it last
// slept), so that under load the forwarding thread seldom has to wake it;
// short under a light load, so that a trickle of frames does not keep it
// spinning.
constexpr long kBusySpinNanos = 200000;
constexpr long kIdleSpinNanos = 20000;
constexpr unsigned kBusyFrames = 256;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

} // namespace

TxRing::TxRing(unsigned slots, unsigned slot_size)
    : slots_(slots), slot_size_(slot_size), buf_(size_t{slots} * slot_size), len_(slots, 0),
      ref_(slots, nullptr), ref_done_(slots, nullptr)
{
}

VOK_FASTPATH uint8_t *TxRing::reserve()
{
    if (tail_ - head_cache_ == slots_) {
        head_cache_ = head_.load(std::memory_order_acquire);
        if (tail_ - head_cache_ == slots_)
            return nullptr;
    }
    return buf_.data() + size_t{index(tail_)} * slot_size_;
}

VOK_FASTPATH void TxRing::commit(uint32_t len)
{
    const unsigned i = index(tail_);
    len_[i] = len;
    ref_[i] = nullptr;
    ref_done_[i] = nullptr;
    tail_++;
}

VOK_FASTPATH void TxRing::commit_ref(const uint8_t *frame, uint32_t len, std::atomic<uint32_t> *done)
{
    const unsigned i = index(tail_);
    len_[i] = len;
    ref_[i] = frame;
    ref_done_[i] = done;
    tail_++;
}

VOK_FASTPATH void TxRing::publish()
{
    // Sequentially consistent, so that the producer's look at the sender's
    // sleeping flag that follows cannot pass this store (see SenderThread).
    published_tail_.store(tail_, std::memory_order_seq_cst);
    published_tail_cache_ = tail_;
}

VOK_FASTPATH unsigned TxRing::ready() const
{
    return published_tail_.load(std::memory_order_seq_cst) - head_.load(std::memory_order_relaxed);
}

VOK_FASTPATH const uint8_t *TxRing::slot(unsigned i) const
{
    const unsigned at = index(head_.load(std::memory_order_relaxed) + i);
    return ref_[at] ? ref_[at] : buf_.data() + size_t{at} * slot_size_;
}

VOK_FASTPATH uint32_t TxRing::length(unsigned i) const
{
    return len_[index(head_.load(std::memory_order_relaxed) + i)];
}

VOK_FASTPATH void TxRing::release(unsigned n)
{
    const uint32_t head = head_.load(std::memory_order_relaxed);
    // Neighbouring frames mostly share a counter (they came in one block):
    // one addition for each run.
    std::atomic<uint32_t> *run = nullptr;
    uint32_t run_len = 0;
    for (unsigned k = 0; k < n; ++k) {
        std::atomic<uint32_t> *done = ref_done_[index(head + k)];
        if (done != run) {
            if (run)
                run->fetch_add(run_len, std::memory_order_release);
            run = done;
            run_len = 0;
        }
        run_len++;
    }
    if (run)
        run->fetch_add(run_len, std::memory_order_release);
    head_.store(head + n, std::memory_order_release);
}

SenderThread::SenderThread() : event_fd_(eventfd(0, EFD_CLOEXEC)) {}

SenderThread::~SenderThread()
{
    stop();
    if (event_fd_ >= 0)
        close(event_fd_);
}

void SenderThread::add(void *port, SendRing send, const TxRing *ring)
{
    served_.push_back({port, send, ring});
}

bool SenderThread::start()
{
    if (served_.empty())
        return true; // nothing to send: no thread
    if (event_fd_ < 0)
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void SenderThread::stop()
{
    if (!thread_.joinable())
        return;
    stop_.store(true);
    const uint64_t one = 1;
    (void)!write(event_fd_, &one, sizeof one);
    thread_.join();
}

VOK_FASTPATH void SenderThread::wake()
{
    if (sleeping_.load(std::memory_order_seq_cst)) {
        const uint64_t one = 1;
        (void)!write(event_fd_, &one, sizeof one);
    }
}

bool SenderThread::any_ready() const
{
    for (const Served &s : served_)
        if (s.ring->ready() != 0)
            return true;
    return false;
}

bool SenderThread::spin_for_work(long nanos) const
{
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned i = 0;; ++i) {
        for (int k = 0; k < 64; ++k)
            cpu_relax();
        if (any_ready())
            return true;
        if ((i & 15) == 15) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > nanos)
                return false;
        }
    }
}

void SenderThread::run()
{
    uint64_t since_sleep = 0; // frames sent since the thread last slept
    while (!stop_.load(std::memory_order_relaxed)) {
        unsigned sent = 0;
        for (const Served &s : served_)
            sent += s.send(s.port);
        since_sleep += sent;
        if (sent != 0)
            continue;
        // Under a steady load the next batch comes within microseconds: a
        // wait on the rings saves the forwarding thread the eventfd write
        // that would wake a sleeping sender.
        if (spin_for_work(since_sleep >= kBusyFrames ? kBusySpinNanos : kIdleSpinNanos))
            continue;
        since_sleep = 0;
        // Announce the sleep, then look once more: a producer that
        // published before seeing the flag is caught here, one that
        // publishes after it writes the eventfd.
        sleeping_.store(true, std::memory_order_seq_cst);
        if (!any_ready() && !stop_.load()) {
            uint64_t v;
            (void)!read(event_fd_, &v, sizeof v);
        }
        sleeping_.store(false, std::memory_order_relaxed);
    }
    // What is left when the run stops is sent once more.
    for (const Served &s : served_)
        while (s.send(s.port) != 0) {
        }
}

} // namespace vok::live
