/* The skbuff services of the platform model are public: include/vok/skbuff.h. */
#ifndef VOK_PLATFORM_SKBUFF_H
#define VOK_PLATFORM_SKBUFF_H

#include "vok/skbuff.h"

#endif
