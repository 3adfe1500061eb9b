// Bottom-half exclusion and deferred softirq work of the platform model.
#include "platform/bh.h"

#include <deque>
#include <utility>

#include "platform/log.h"

extern "C" {
struct bh_model_state bh_model = {0, 0, 0};
}

namespace {

using Work = std::pair<void (*)(void *), void *>;

bool running = false;
std::deque<Work> pending;

// Work raised by work is run in the same pass, but only for this many
// rounds: what is left then waits for the next pass, as the kernel hands
// a softirq storm over to its thread instead of looping for ever.
constexpr int max_rounds = 10;

// Keeps the flag that sends local_bh_enable to the slow path in step with
// the queue.
void note_queue() { bh_model.work_waiting = pending.empty() ? 0 : 1; }

void run_work_batch(size_t count)
{
    for (size_t i = 0; i < count && !pending.empty(); i++) {
        Work w = pending.front();
        pending.pop_front();
        note_queue();
        w.first(w.second);
        if (bh_model.depth != 1)
            panic("softirq work returned with bottom-half depth %d", bh_model.depth - 1);
    }
}

// Softirq work runs with bottom halves disabled (depth 1), so that it is
// excluded from itself and sees what a softirq handler sees.
void run_pending_work()
{
    if (bh_model.depth != 0 || running)
        return;
    running = true;
    bh_model.depth = 1;
    if (bh_model.max_depth < 1)
        bh_model.max_depth = 1;
    for (int round = 0; round < max_rounds && !pending.empty(); round++)
        run_work_batch(pending.size());
    bh_model.depth = 0;
    running = false;
}

} // namespace

extern "C" void local_bh_enable_slow(void)
{
    if (bh_model.depth == 0)
        panic("local_bh_enable: not disabled");
    bh_model.depth--;
    if (bh_model.depth == 0)
        run_pending_work();
}

extern "C" int bh_depth(void) { return bh_model.depth; }

extern "C" int bh_max_depth(void) { return bh_model.max_depth; }

extern "C" void softirq_raise(void (*fn)(void *), void *arg)
{
    if (!fn)
        return;
    pending.emplace_back(fn, arg);
    note_queue();
}

extern "C" void softirq_run_pending(void) { run_pending_work(); }

extern "C" size_t softirq_pending_count(void) { return pending.size(); }

extern "C" void bh_model_reset(void)
{
    bh_model = bh_model_state{0, 0, 0};
    running = false;
    pending.clear();
}
