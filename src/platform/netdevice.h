/* The netdevice services of the platform model are public: include/vok/netdevice.h. */
#ifndef VOK_PLATFORM_NETDEVICE_H
#define VOK_PLATFORM_NETDEVICE_H

#include "vok/netdevice.h"

#endif
