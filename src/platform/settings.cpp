// The router's settings store (NVRAM model).
#include "platform/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> settings;

// A whole decimal number with an optional sign and nothing else: blanks,
// trailing text, an empty value or a value outside int do not count.
bool parse_int_strict(const std::string &text, int *out)
{
    const char *s = text.c_str();
    size_t digits_at = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (s[digits_at] < '0' || s[digits_at] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

extern "C" int getintvar(char *, const char *name)
{
    if (!name)
        return 0;
    auto it = settings.find(name);
    int value = 0;
    if (it == settings.end() || !parse_int_strict(it->second, &value))
        return 0;
    return value;
}

extern "C" void settings_set(const char *name, const char *value)
{
    if (!name)
        return;
    if (!value) {
        settings.erase(name);
        return;
    }
    settings[name] = value;
}

extern "C" void settings_unset(const char *name)
{
    if (name)
        settings.erase(name);
}

extern "C" void settings_clear(void) { settings.clear(); }
