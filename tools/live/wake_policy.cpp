/*
 * Turns the rings' running drop total into a yield-or-preempt answer by comparing it with the
 * previous check's total.
 */
#include "wake_policy.hpp"

namespace vok::live {

bool WakePolicy::after_check(uint64_t dropped, int64_t now_ns)
{
    if (!enabled_)
        return false;
    // The first check has no earlier total, so it only records one.
    if (checked_ && dropped - dropped_ >= kFloodDrops)
        flood_until_ns_ = now_ns + kFloodHoldNs;
    checked_ = true;
    dropped_ = dropped;
    next_check_ns_ = now_ns + kCheckNs;
    return now_ns >= flood_until_ns_;
}

} // namespace vok::live
