/* The log services of the platform model are public: include/vok/log.h. */
#ifndef VOK_PLATFORM_LOG_H
#define VOK_PLATFORM_LOG_H

#include "vok/log.h"

#endif
