// Bottom-half nesting, deferred softirq work and the armable interrupt of
// the atomic operations.
#include <vector>

#include "fresh_kernel.hpp"
#include "platform/atomic.h"
#include "platform/bh.h"
#include "platform/bh_guard.hpp"

namespace vok::test {
namespace {

using BhTest = FreshKernel;
using BhDeathTest = FreshKernel;

// Raises small work functions and arms small interrupts, then checks when they ran from what they
// recorded. Work functions append to the vectors here or count their runs, so a test clears or
// zeroes what it uses before raising anything. Deferred work runs either from softirq_run_pending
// at depth 0 or from the local_bh_enable that brings the depth back to 0. The later tests arm an
// interrupt that overwrites a counter, and the counter's final value shows which came first, the
// interrupt or the operation.
std::vector<int> ran_at_depth;

void record_depth(void *) { ran_at_depth.push_back(bh_depth()); }

TEST_F(BhTest, sections_nest_and_the_deepest_level_is_kept)
{
    EXPECT_EQ(bh_depth(), 0);
    {
        BhGuard outer;
        EXPECT_EQ(bh_depth(), 1);
        {
            BhGuard inner;
            EXPECT_EQ(bh_depth(), 2);
        }
        EXPECT_EQ(bh_depth(), 1);
    }
    EXPECT_EQ(bh_depth(), 0);
    EXPECT_EQ(bh_max_depth(), 2);
}

TEST_F(BhTest, work_raised_in_a_section_runs_when_the_outermost_section_ends)
{
    ran_at_depth.clear();
    local_bh_disable();
    local_bh_disable();
    softirq_raise(record_depth, nullptr);
    // At depth 2 this must leave the queue alone; the work stays pending until the second enable
    // brings the depth to 0.
    softirq_run_pending();
    local_bh_enable();
    EXPECT_TRUE(ran_at_depth.empty()) << "must wait while bottom halves are disabled";
    local_bh_enable();
    EXPECT_EQ(ran_at_depth, std::vector<int>{1}) << "runs once, as a softirq with bh disabled";
    EXPECT_EQ(softirq_pending_count(), 0u);
}

TEST_F(BhTest, work_raised_outside_any_section_waits_for_the_next_run)
{
    ran_at_depth.clear();
    softirq_raise(record_depth, nullptr);
    softirq_raise(record_depth, nullptr);
    EXPECT_TRUE(ran_at_depth.empty());
    EXPECT_EQ(softirq_pending_count(), 2u);
    softirq_run_pending();
    EXPECT_EQ(ran_at_depth, (std::vector<int>{1, 1}));
}

int reraise_count;
void reraise_self(void *)
{
    reraise_count++;
    softirq_raise(reraise_self, nullptr);
}

TEST_F(BhTest, work_that_raises_itself_forever_is_bounded_per_run)
{
    reraise_count = 0;
    softirq_raise(reraise_self, nullptr);
    softirq_run_pending();
    // A run stops after ten items. One raised at first plus ten raised by the work, less ten run,
    // leaves one pending.
    EXPECT_EQ(reraise_count, 10);
    EXPECT_EQ(softirq_pending_count(), 1u);
    EXPECT_EQ(bh_depth(), 0);
}

TEST_F(BhTest, work_left_by_a_bounded_pass_runs_at_the_next_outermost_enable)
{
    reraise_count = 0;
    softirq_raise(reraise_self, nullptr);
    softirq_run_pending();
    ASSERT_EQ(reraise_count, 10);
    local_bh_disable();
    local_bh_disable();
    local_bh_enable();
    EXPECT_EQ(reraise_count, 10) << "still disabled";
    local_bh_enable();
    // Reaching depth 0 starts a run of its own with a fresh limit of ten: 10 + 10 = 20.
    EXPECT_EQ(reraise_count, 20);
    EXPECT_EQ(softirq_pending_count(), 1u);
    EXPECT_EQ(bh_depth(), 0);
}

std::vector<int> work_order;
void second_work(void *) { work_order.push_back(2); }
void work_with_a_section(void *)
{
    // Depth is 2 here: one level from the softirq run and one from this guard. The guard ends
    // after the raise below, so the section closes with work pending.
    BhGuard inner;
    work_order.push_back(bh_depth());
    softirq_raise(second_work, nullptr);
}

// Ending a section inside softirq work returns to depth 1, which must not
// start the queue again from inside the work.
TEST_F(BhTest, work_that_opens_a_section_and_raises_more_is_not_reentered)
{
    work_order.clear();
    softirq_raise(work_with_a_section, nullptr);
    local_bh_disable();
    local_bh_enable();
    // The first 2 is the depth work_with_a_section saw, the second the fixed mark of second_work.
    EXPECT_EQ(work_order, (std::vector<int>{2, 2})) << "depth 2 inside, then the raised work";
    EXPECT_EQ(softirq_pending_count(), 0u);
    EXPECT_EQ(bh_max_depth(), 2);
}

TEST_F(BhDeathTest, enabling_without_disabling_is_fatal)
{
    EXPECT_DEATH(local_bh_enable(), "Kernel panic - not syncing: local_bh_enable: not disabled");
}

void leave_disabled(void *) { local_bh_disable(); }

TEST_F(BhDeathTest, work_that_leaves_bottom_halves_disabled_is_fatal)
{
    softirq_raise(leave_disabled, nullptr);
    EXPECT_DEATH(softirq_run_pending(), "softirq work returned with bottom-half depth 1");
}

struct InterruptProbe {
    atomic_t *target;
    int runs;
};

void interrupt_sets_five(void *arg)
{
    auto *probe = static_cast<InterruptProbe *>(arg);
    probe->runs++;
    atomic_set(probe->target, 5); // an atomic inside the interrupt does not re-trigger it
}

TEST_F(BhTest, armed_interrupt_runs_once_before_the_next_atomic_operation)
{
    atomic_t v{1};
    InterruptProbe probe{&v, 0};
    atomic_arm_interrupt(interrupt_sets_five, &probe);
    EXPECT_EQ(probe.runs, 0) << "arming alone runs nothing";
    atomic_inc(&v);
    EXPECT_EQ(probe.runs, 1);
    // 1 becomes 5, then 6. Without the interrupt it would be 2, and with the interrupt after the
    // increment 5.
    EXPECT_EQ(atomic_read(&v), 6) << "the interrupt ran before the increment";
    EXPECT_EQ(probe.runs, 1);
}

void interrupt_sets_one(void *arg)
{
    auto *probe = static_cast<InterruptProbe *>(arg);
    probe->runs++;
    atomic_set(probe->target, 1);
}

// Every operation takes the interrupt first and then works on the value the
// interrupt left (1; the counter starts at 9).
struct AtomicCase {
    const char *name;
    int (*op)(atomic_t *);
    int result;
    int counter_after;
};

// The results tell the order: dec_and_test returns 1 because 1 drops to 0, where 9 would give 8
// and return 0. add_unless finds the excluded value 1 and adds nothing, where 9 would have become
// 12.
const AtomicCase atomic_cases[] = {
    {"read", [](atomic_t *v) { return atomic_read(v); }, 1, 1},
    {"set",
     [](atomic_t *v) {
         atomic_set(v, 7);
         return 0;
     },
     0, 7},
    {"inc",
     [](atomic_t *v) {
         atomic_inc(v);
         return 0;
     },
     0, 2},
    {"dec",
     [](atomic_t *v) {
         atomic_dec(v);
         return 0;
     },
     0, 0},
    {"dec_and_test", [](atomic_t *v) { return atomic_dec_and_test(v); }, 1, 0},
    {"add_unless", [](atomic_t *v) { return atomic_add_unless(v, 3, 1); }, 0, 1},
};

TEST_F(BhTest, every_atomic_operation_takes_the_armed_interrupt_before_its_effect)
{
    for (const AtomicCase &c : atomic_cases) {
        SCOPED_TRACE(c.name);
        atomic_t v{9};
        InterruptProbe probe{&v, 0};
        atomic_arm_interrupt(interrupt_sets_one, &probe);
        EXPECT_EQ(c.op(&v), c.result);
        EXPECT_EQ(probe.runs, 1);
        // Reads the field directly, so the check is not itself an atomic operation that could take
        // the interrupt.
        EXPECT_EQ(v.counter, c.counter_after);
        c.op(&v);
        EXPECT_EQ(probe.runs, 1) << "disarmed once taken";
    }
}

// A read followed by a separate decrement can be split by an interrupt; a
// single decrement-and-test cannot.
TEST_F(BhTest, armed_interrupt_splits_a_read_from_a_later_decrement)
{
    atomic_t v{2};
    InterruptProbe probe{&v, 0};
    int seen = atomic_read(&v);
    // Armed after the read, so the decrement takes it: 2 becomes 5 and then 4, although the value
    // seen suggested 1.
    atomic_arm_interrupt(interrupt_sets_five, &probe);
    atomic_dec(&v);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(atomic_read(&v), 4);

    atomic_set(&v, 1);
    EXPECT_TRUE(atomic_dec_and_test(&v));
    // The counter is 0, the excluded value, so nothing is added; the next call excludes 1, and 0
    // becomes 3.
    EXPECT_FALSE(atomic_add_unless(&v, 1, 0));
    EXPECT_TRUE(atomic_add_unless(&v, 3, 1));
    EXPECT_EQ(atomic_read(&v), 3);
}

} // namespace
} // namespace vok::test
