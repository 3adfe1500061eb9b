/*
 * The router's settings store (NVRAM model).  getintvar answers the integer
 * value of a setting, 0 when it is absent or not a number.  The first
 * argument (a variables area) is ignored, as the engine passes none.
 * The engine reads "vok_disable" whenever it creates an instance: set to 1
 * before an attach, it gives that instance enabled 0.  settings_set copies
 * name and value; settings_clear (and kernel_model_reset) empty the store.
 */
#ifndef VOK_SETTINGS_H
#define VOK_SETTINGS_H

#include "vok/api.h"

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

int getintvar(char *vars, const char *name);
void settings_set(const char *name, const char *value);
void settings_unset(const char *name);
void settings_clear(void);

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif
