/*
 * The kernel's tick counter.  The engine reads it to stamp the `live` field
 * of the entries a frame uses; it never advances it itself.  In the model
 * nothing advances it either: a harness sets it (it starts at 0, and
 * kernel_model_reset sets it back to 0).  Written and read without a lock
 * from the one thread that runs the engine.
 */
#ifndef VOK_JIFFIES_H
#define VOK_JIFFIES_H

#include "vok/api.h"

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

extern volatile unsigned long jiffies;

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif
