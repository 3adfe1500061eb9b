/*
 * Bottom-half (softirq) exclusion: the engine's only lock.
 *
 * local_bh_disable/local_bh_enable nest.  Work queued with softirq_raise
 * is never run inside softirq_raise itself, whatever the depth: it runs
 * when a local_bh_enable brings the depth back to 0, or at
 * softirq_run_pending when the depth is 0 already.  So a test can raise
 * work at depth 0 and choose the moment it runs.  Work runs in order, with
 * bottom halves disabled (depth 1), as a softirq handler does; work that
 * returns with another depth is a fatal error.  Work raised by work runs
 * in the same pass, for at most 10 rounds; the rest waits for the next
 * pass.  Enabling more often than disabling is a fatal error (panic
 * "local_bh_enable: not disabled").
 *
 * Both calls are inline, as the kernel's are: a section costs a few
 * instructions, and only an enable that has queued work to run or finds
 * bottom halves enabled already leaves the inline path.
 */
#ifndef VOK_PLATFORM_BH_H
#define VOK_PLATFORM_BH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* State of the model, read and written by the inline calls below.  Nothing
 * else may write it; tests read it through bh_depth and bh_max_depth. */
struct bh_model_state {
    int depth;        /* current nesting depth */
    int max_depth;    /* deepest nesting since the last reset */
    int work_waiting; /* 1 while softirq work is queued, else 0 */
};
extern struct bh_model_state bh_model;

/* The enable that the inline path does not finish: one that brings the
 * depth to 0 with work queued (the work runs), or one without a matching
 * disable (panic). */
void local_bh_enable_slow(void);

static inline __attribute__((always_inline)) void local_bh_disable(void)
{
    const int depth = ++bh_model.depth;
    if (depth > bh_model.max_depth)
        bh_model.max_depth = depth;
}

/* The inline half of local_bh_enable: steps the depth down and answers 1
 * when that is all the enable has to do; answers 0, having changed
 * nothing, when the enable has work to run or finds bottom halves enabled
 * (the caller then calls local_bh_enable, out of its own hot path). */
static inline __attribute__((always_inline)) int local_bh_enable_inline(void)
{
    /* work_waiting is 0 or 1: with nothing queued any depth above 0 just
     * steps down; with work queued, the step from 1 to 0 must run it. */
    if (bh_model.depth > bh_model.work_waiting) {
        bh_model.depth--;
        return 1;
    }
    return 0;
}

static inline __attribute__((always_inline)) void local_bh_enable(void)
{
    if (!local_bh_enable_inline())
        local_bh_enable_slow();
}

/* Current nesting depth; 0 outside any section. */
int bh_depth(void);
/* Deepest nesting seen since the last reset. */
int bh_max_depth(void);
/* Queues fn(arg) as softirq work (a null fn is ignored). */
void softirq_raise(void (*fn)(void *), void *arg);
/* Runs queued work now if bottom halves are enabled. */
void softirq_run_pending(void);
/* Queued work not yet run. */
size_t softirq_pending_count(void);
void bh_model_reset(void);

#ifdef __cplusplus
}
#endif

#endif
