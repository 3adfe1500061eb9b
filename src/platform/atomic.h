/* The atomic services of the platform model are public: include/vok/atomic.h. */
#ifndef VOK_PLATFORM_ATOMIC_H
#define VOK_PLATFORM_ATOMIC_H

#include "vok/atomic.h"

#endif
