// The platform model's injected failures: a service armed with n fails its
// n-th next call, once; 0 disarms.  Each modelled service that can fail
// (allocations, proc entries, route lookups) keeps one of these.
#pragma once

namespace vok {

class NthFailure {
public:
    void arm(unsigned n) { countdown_ = n; }
    void disarm() { countdown_ = 0; }
    // Counts one call; true when it is the one armed to fail.
    bool strikes()
    {
        if (countdown_ == 0)
            return false;
        return --countdown_ == 0;
    }

private:
    unsigned countdown_ = 0;
};

} // namespace vok
