// The tick counter of the platform model.
#include "platform/jiffies.h"

extern "C" {
volatile unsigned long jiffies = 0;
}
