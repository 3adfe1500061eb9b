// When the forwarding thread yields its CPU to the kernel threads that fill
// its rings.
//
// With AF_XDP receive, a port's frames reach its rings from the device's
// NAPI thread.  Where that thread shares the forwarding thread's CPU, a
// forwarding thread that preempts it on every wake-up takes its rings a few
// dozen frames at a time, with two task switches for each, and a burst that
// arrives meanwhile overflows the device's own small ring: the sender sees
// a loss.  As a batch thread (SCHED_BATCH) its wake-ups do not preempt, so
// the NAPI thread finishes its round first and the loop takes the whole
// round at once.
//
// Under a flood that round has no end: the NAPI thread keeps receiving
// until the scheduler's tick, more than the buffers lent to the rings, and
// the rings drop frames the NAPI thread has already paid for.  Their drop
// counts, read every kCheckNs, show that: kFloodDrops or more in one period
// and the thread preempts again (a normal thread) until a whole kFloodHoldNs
// has passed without such a period.
#pragma once

#include <cstdint>

namespace vok::live {

class WakePolicy {
public:
    static constexpr int64_t kCheckNs = 10'000'000;
    static constexpr uint64_t kFloodDrops = 64;
    static constexpr int64_t kFloodHoldNs = 10'000'000'000;

    // enabled: the thread may yield at all (false: always a normal thread).
    explicit WakePolicy(bool enabled) : enabled_(enabled) {}

    // Whether the rings' drop counts are due to be read at `now_ns` (a
    // monotonic clock).
    bool check_due(int64_t now_ns) const { return enabled_ && now_ns >= next_check_ns_; }

    // With the total of the frames the rings dropped for want of room since
    // they were opened, read at `now_ns`: whether the thread should be a
    // batch thread from now on.
    bool after_check(uint64_t dropped, int64_t now_ns);

    // The policy never yields again (the system refused a change).
    void disable() { enabled_ = false; }

private:
    bool enabled_;
    bool checked_ = false;
    uint64_t dropped_ = 0;
    int64_t next_check_ns_ = 0;
    int64_t flood_until_ns_ = 0; // a normal thread until then
};

} // namespace vok::live
