#include "wake_policy.hpp"

namespace vok::live {

bool WakePolicy::after_check(uint64_t dropped, int64_t now_ns)
{
    if (!enabled_)
        return false;
    if (checked_ && dropped - dropped_ >= kFloodDrops) {
        flooded_ = true;
        flood_until_ns_ = now_ns + kFloodHoldNs;
    } else if (flooded_ && now_ns >= flood_until_ns_) {
        flooded_ = false;
    }
    checked_ = true;
    dropped_ = dropped;
    next_check_ns_ = now_ns + kCheckNs;
    return !flooded_;
}

} // namespace vok::live
