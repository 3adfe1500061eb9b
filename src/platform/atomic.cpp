// Atomic counters of the platform model: the armable "interrupt".
#include "platform/atomic.h"

extern "C" {
struct atomic_model_state atomic_model = {nullptr, nullptr};
}

extern "C" void atomic_arm_interrupt(void (*fn)(void *), void *arg)
{
    atomic_model.armed_fn = fn;
    atomic_model.armed_arg = arg;
}

extern "C" void atomic_model_reset(void) { atomic_arm_interrupt(nullptr, nullptr); }

extern "C" void atomic_take_interrupt(void)
{
    void (*fn)(void *) = atomic_model.armed_fn;
    if (!fn)
        return;
    // Disarmed before the call, so one arming fires once and fn may arm the next interrupt without
    // having it wiped when it returns.
    atomic_model.armed_fn = nullptr;
    fn(atomic_model.armed_arg);
}
