/*
 * The router's settings store (NVRAM model).  getintvar answers the integer
 * value of a setting, 0 when it is absent or not a number.  The first
 * argument (a variables area) is ignored, as the engine passes none.
 */
#ifndef VOK_PLATFORM_SETTINGS_H
#define VOK_PLATFORM_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

int getintvar(char *vars, const char *name);
void settings_set(const char *name, const char *value);
void settings_unset(const char *name);
void settings_clear(void);

#ifdef __cplusplus
}
#endif

#endif
