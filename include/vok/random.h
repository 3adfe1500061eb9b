/*
 * Random bytes, as the kernel's get_random_bytes gives them: the engine
 * draws the secret of its lookup hashes at every load, so that a remote
 * sender, who chooses its own addresses and ports, cannot tell which of
 * its flows share a bucket of an index.
 *
 * get_random_bytes fills `nbytes` bytes at `buf` (nothing for a null
 * buffer or a count of 0 or less) and never fails.  In the model the
 * bytes come from the host's getrandom(2).  A harness that needs the same
 * tables in every run (a test that looks at where entries land, a
 * benchmark that counts instructions) calls random_model_fix first: from
 * then on the bytes are a fixed sequence determined by the seed, the same
 * in every run and on every host, until kernel_model_reset returns the
 * model to getrandom.  Called from the one thread that runs the engine.
 */
#ifndef VOK_RANDOM_H
#define VOK_RANDOM_H

#include "vok/api.h"

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

void get_random_bytes(void *buf, int nbytes);
void random_model_fix(unsigned long long seed);

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif
