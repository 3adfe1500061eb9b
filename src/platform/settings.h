/* The settings services of the platform model are public: include/vok/settings.h. */
#ifndef VOK_PLATFORM_SETTINGS_H
#define VOK_PLATFORM_SETTINGS_H

#include "vok/settings.h"

#endif
