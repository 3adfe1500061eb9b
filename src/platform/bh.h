/*
 * Bottom-half (softirq) exclusion: the engine's only lock.
 *
 * local_bh_disable/local_bh_enable nest.  Work queued with softirq_raise
 * runs when bottom halves are enabled again to depth 0, or at once when
 * they are enabled already, as the kernel runs pending softirqs.  Enabling
 * more often than disabling is a fatal error (panic).
 */
#ifndef VOK_PLATFORM_BH_H
#define VOK_PLATFORM_BH_H

#ifdef __cplusplus
extern "C" {
#endif

void local_bh_disable(void);
void local_bh_enable(void);

/* Current nesting depth; 0 outside any section. */
int bh_depth(void);
/* Deepest nesting seen since the last reset. */
int bh_max_depth(void);
/* Queues fn(arg) as softirq work. */
void softirq_raise(void (*fn)(void *), void *arg);
/* Runs queued work now if bottom halves are enabled. */
void softirq_run_pending(void);
void bh_model_reset(void);

#ifdef __cplusplus
}
#endif

#endif
