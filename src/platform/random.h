/* The random bytes of the platform model are public: include/vok/random.h. */
#ifndef VOK_PLATFORM_RANDOM_H
#define VOK_PLATFORM_RANDOM_H

#include "vok/random.h"

/* Back to the host's getrandom (kernel_model_reset calls it). */
void random_model_reset(void);

#endif
