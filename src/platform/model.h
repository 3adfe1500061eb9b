/* The model services of the platform model are public: include/vok/model.h. */
#ifndef VOK_PLATFORM_MODEL_H
#define VOK_PLATFORM_MODEL_H

#include "vok/model.h"

#endif
