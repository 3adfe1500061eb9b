/* The jiffies services of the platform model are public: include/vok/jiffies.h. */
#ifndef VOK_PLATFORM_JIFFIES_H
#define VOK_PLATFORM_JIFFIES_H

#include "vok/jiffies.h"

#endif
