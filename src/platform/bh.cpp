// Bottom-half exclusion and deferred softirq work of the platform model.
#include "platform/bh.h"

#include <deque>
#include <utility>

#include "platform/log.h"

namespace {

using Work = std::pair<void (*)(void *), void *>;

int depth = 0;
int max_depth = 0;
bool running = false;
std::deque<Work> pending;

// Work raised by work is run in the same pass, but only for this many
// rounds: what is left then waits for the next pass, as the kernel hands
// a softirq storm over to its thread instead of looping for ever.
constexpr int max_rounds = 10;

void run_work_batch(size_t count)
{
    for (size_t i = 0; i < count && !pending.empty(); i++) {
        Work w = pending.front();
        pending.pop_front();
        w.first(w.second);
        if (depth != 1)
            panic("softirq work returned with bottom-half depth %d", depth - 1);
    }
}

// Softirq work runs with bottom halves disabled (depth 1), so that it is
// excluded from itself and sees what a softirq handler sees.
void run_pending_work()
{
    if (depth != 0 || running)
        return;
    running = true;
    depth = 1;
    if (max_depth < 1)
        max_depth = 1;
    for (int round = 0; round < max_rounds && !pending.empty(); round++)
        run_work_batch(pending.size());
    depth = 0;
    running = false;
}

} // namespace

extern "C" void local_bh_disable(void)
{
    depth++;
    if (depth > max_depth)
        max_depth = depth;
}

extern "C" void local_bh_enable(void)
{
    if (depth == 0)
        panic("local_bh_enable: not disabled");
    depth--;
    if (depth == 0)
        run_pending_work();
}

extern "C" int bh_depth(void) { return depth; }

extern "C" int bh_max_depth(void) { return max_depth; }

extern "C" void softirq_raise(void (*fn)(void *), void *arg)
{
    if (fn)
        pending.emplace_back(fn, arg);
}

extern "C" void softirq_run_pending(void) { run_pending_work(); }

extern "C" size_t softirq_pending_count(void) { return pending.size(); }

extern "C" void bh_model_reset(void)
{
    depth = 0;
    max_depth = 0;
    running = false;
    pending.clear();
}
