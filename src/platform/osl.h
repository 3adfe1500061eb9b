/* The osl services of the platform model are public: include/vok/osl.h. */
#ifndef VOK_PLATFORM_OSL_H
#define VOK_PLATFORM_OSL_H

#include "vok/osl.h"

#endif
