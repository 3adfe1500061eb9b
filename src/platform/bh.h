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
 */
#ifndef VOK_PLATFORM_BH_H
#define VOK_PLATFORM_BH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void local_bh_disable(void);
void local_bh_enable(void);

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
