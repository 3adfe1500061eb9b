// RAII section with bottom halves disabled.
#pragma once

#include "platform/bh.h"

namespace vok {

class BhGuard {
public:
    [[gnu::always_inline]] BhGuard() { local_bh_disable(); }
    [[gnu::always_inline]] ~BhGuard() { local_bh_enable(); }
    BhGuard(const BhGuard &) = delete;
    BhGuard &operator=(const BhGuard &) = delete;
};

} // namespace vok
