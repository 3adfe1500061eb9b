/*
 * Atomic counters of the platform model.
 *
 * The target is a uniprocessor; the model is single-threaded.  An
 * "interrupt" can be armed to run at the next atomic access point, so that
 * tests can place a completion between two steps of a caller's sequence:
 * a sequence made of one atomic operation cannot be split that way, a
 * read followed by a separate decrement can.
 */
#ifndef VOK_PLATFORM_ATOMIC_H
#define VOK_PLATFORM_ATOMIC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile int counter;
} atomic_t;

/* Runs fn(arg) once, at the start of the next atomic_* call below; it is
 * disarmed before it runs.  A null fn disarms. */
void atomic_arm_interrupt(void (*fn)(void *), void *arg);
void atomic_model_reset(void);

int atomic_read(const atomic_t *v);
void atomic_set(atomic_t *v, int i);
void atomic_inc(atomic_t *v);
void atomic_dec(atomic_t *v);
/* Decrements and answers whether the result is 0. */
int atomic_dec_and_test(atomic_t *v);
/* Adds a to v unless v is u; answers non-zero when it added. */
int atomic_add_unless(atomic_t *v, int a, int u);

#ifdef __cplusplus
}
#endif

#endif
