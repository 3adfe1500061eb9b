// Atomic counters of the platform model, with an armable "interrupt".
#include "platform/atomic.h"

namespace {

void (*armed_fn)(void *) = nullptr;
void *armed_arg = nullptr;

// Runs the armed interrupt once.  It is disarmed before it runs, so that
// atomic operations inside the interrupt run plainly.
void take_interrupt()
{
    void (*fn)(void *) = armed_fn;
    if (!fn)
        return;
    armed_fn = nullptr;
    fn(armed_arg);
}

} // namespace

extern "C" void atomic_arm_interrupt(void (*fn)(void *), void *arg)
{
    armed_fn = fn;
    armed_arg = arg;
}

extern "C" void atomic_model_reset(void) { atomic_arm_interrupt(nullptr, nullptr); }

extern "C" int atomic_read(const atomic_t *v)
{
    take_interrupt();
    return v->counter;
}

extern "C" void atomic_set(atomic_t *v, int i)
{
    take_interrupt();
    v->counter = i;
}

extern "C" void atomic_inc(atomic_t *v)
{
    take_interrupt();
    v->counter = v->counter + 1;
}

extern "C" void atomic_dec(atomic_t *v)
{
    take_interrupt();
    v->counter = v->counter - 1;
}

extern "C" int atomic_dec_and_test(atomic_t *v)
{
    take_interrupt();
    v->counter = v->counter - 1;
    return v->counter == 0;
}

extern "C" int atomic_add_unless(atomic_t *v, int a, int u)
{
    take_interrupt();
    if (v->counter == u)
        return 0;
    v->counter = v->counter + a;
    return 1;
}
