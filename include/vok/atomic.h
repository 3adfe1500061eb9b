/*
 * Atomic counters of the platform model.
 *
 * The target is a uniprocessor; the model is single-threaded.  An
 * "interrupt" can be armed to run at the next atomic access point, so that
 * tests can place a completion between two steps of a caller's sequence:
 * a sequence made of one atomic operation cannot be split that way, a
 * read followed by a separate decrement can.
 *
 * The operations are inline, as the kernel's are: each is one test of the
 * armed interrupt and the operation itself; only an armed interrupt leaves
 * the inline path.
 */
#ifndef VOK_ATOMIC_H
#define VOK_ATOMIC_H

#include "vok/api.h"

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

typedef struct {
    volatile int counter;
} atomic_t;

/* The armed interrupt, null when none is armed.  Written only through
 * atomic_arm_interrupt and atomic_model_reset. */
struct atomic_model_state {
    void (*armed_fn)(void *);
    void *armed_arg;
};
extern struct atomic_model_state atomic_model;

/* Runs fn(arg) once, at the start of the next atomic_* call below; it is
 * disarmed before it runs, so that atomic operations inside it run
 * plainly.  A null fn disarms. */
void atomic_arm_interrupt(void (*fn)(void *), void *arg);
void atomic_model_reset(void);
/* Disarms and runs the armed interrupt. */
void atomic_take_interrupt(void);

static inline __attribute__((always_inline)) void atomic_interrupt_point(void)
{
    if (atomic_model.armed_fn)
        atomic_take_interrupt();
}

static inline __attribute__((always_inline)) int atomic_read(const atomic_t *v)
{
    atomic_interrupt_point();
    return v->counter;
}

static inline __attribute__((always_inline)) void atomic_set(atomic_t *v, int i)
{
    atomic_interrupt_point();
    v->counter = i;
}

static inline __attribute__((always_inline)) void atomic_inc(atomic_t *v)
{
    atomic_interrupt_point();
    v->counter = v->counter + 1;
}

static inline __attribute__((always_inline)) void atomic_dec(atomic_t *v)
{
    atomic_interrupt_point();
    v->counter = v->counter - 1;
}

/* Decrements and answers whether the result is 0. */
static inline __attribute__((always_inline)) int atomic_dec_and_test(atomic_t *v)
{
    atomic_interrupt_point();
    const int left = v->counter - 1;
    v->counter = left;
    return left == 0;
}

/* Adds a to v unless v is u; answers non-zero when it added. */
static inline __attribute__((always_inline)) int atomic_add_unless(atomic_t *v, int a, int u)
{
    atomic_interrupt_point();
    const int old = v->counter;
    if (old == u)
        return 0;
    v->counter = old + a;
    return 1;
}

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif
