/* The tick counter; settable by tests and tools. */
#ifndef VOK_PLATFORM_JIFFIES_H
#define VOK_PLATFORM_JIFFIES_H

#ifdef __cplusplus
extern "C" {
#endif

extern volatile unsigned long jiffies;

#ifdef __cplusplus
}
#endif

#endif
