// The TAP twin of a port: a kernel interface with the port's MAC address
// and MTU that carries the kernel's IP configuration for the port.
//
// Frames written here reach the kernel's stack as if they had arrived on
// the port; frames the kernel sends on the twin are read back and leave on
// the port.  The twin exists as long as this object holds its file: it is
// created non-persistent, so that the kernel removes it when the process
// ends, however it ends.
#pragma once

#include <cstdint>
#include <string>

#include "platform/live/live_result.hpp"

namespace vok::live {

struct TwinCounters {
    uint64_t to_kernel = 0;         // frames written to the twin
    uint64_t to_kernel_dropped = 0; // the kernel's queue was full
    uint64_t from_kernel = 0;       // frames the kernel sent on the twin
};

class TapTwin {
public:
    ~TapTwin();
    TapTwin(const TapTwin &) = delete;
    TapTwin &operator=(const TapTwin &) = delete;
    TapTwin(TapTwin &&other) noexcept;
    TapTwin &operator=(TapTwin &&other) noexcept;

    // Creates the TAP interface `name` (which must not exist yet), gives it
    // the MAC address and MTU, and brings it up.
    static Result create(const std::string &name, const uint8_t mac[6], unsigned mtu, TapTwin &out);
    TapTwin() = default;

    int fd() const { return fd_; }
    int kernel_ifindex() const { return ifindex_; }
    const std::string &name() const { return name_; }
    const TwinCounters &counters() const { return counters_; }

    // Hands frame[0..len) to the kernel's stack.
    void write_frame(const uint8_t *frame, uint32_t len);
    // Reads at most `budget` frames the kernel sent and passes each to
    // sink(ctx, frame, len).  Returns the number read.
    template <typename Sink> unsigned read_frames(unsigned budget, Sink &&sink);
    // Tells the kernel whether the twin has a link (it follows its port).
    void set_carrier(bool on);

private:
    int read_one(uint8_t *buf, unsigned cap);

    int fd_ = -1;
    int ifindex_ = 0;
    std::string name_;
    TwinCounters counters_;
};

template <typename Sink> unsigned TapTwin::read_frames(unsigned budget, Sink &&sink)
{
    // The largest frame a TAP gives out is bounded by its 16-bit length.
    static uint8_t buf[65536 + 64];
    unsigned n = 0;
    while (n < budget) {
        int len = read_one(buf, sizeof buf);
        if (len <= 0)
            break;
        counters_.from_kernel++;
        n++;
        sink(buf, static_cast<uint32_t>(len));
    }
    return n;
}

} // namespace vok::live
