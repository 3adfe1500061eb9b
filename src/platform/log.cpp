// Kernel log and panic of the platform model.
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Formats kernel messages and keeps them in memory as whole lines. printk and panic both pass
// their text to log_append, which cuts it at newlines and holds back an unfinished tail until
// later text ends it. The klog functions read, clear or echo this state, which is global and has
// no lock.
std::vector<std::string> log_lines;
std::string log_pending; // text after the last newline, waiting for its end
bool log_echo = false;
char panic_message[512];

// printf formatting into a string of any length.
std::string format_text(const char *fmt, va_list ap)
{
    char small[256];
    va_list again;
    // The first vsnprintf uses up ap, so the second pass for long text needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string text;
    if (n < 0) {
        va_end(again);
        return text;
    }
    // n leaves out the terminating null: 255 characters fit in small, while 256 take the second
    // pass with a 257-byte buffer.
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), fmt, again);
        text.assign(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

// With "x" pending, "ab\ncd" stores the line "xab" and leaves "cd" pending.
void log_append(const std::string &text)
{
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        log_pending.append(text, from, nl - from);
        if (log_echo)
            fprintf(stderr, "%s\n", log_pending.c_str());
        log_lines.push_back(std::move(log_pending));
        // A moved-from string has unspecified content; clearing it makes sure the next line starts
        // empty.
        log_pending.clear();
        from = nl + 1;
    }
    log_pending.append(text, from, std::string::npos);
}

} // namespace

extern "C" int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = format_text(fmt, ap);
    va_end(ap);
    log_append(text);
    return static_cast<int>(text.size());
}

extern "C" void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = format_text(fmt, ap);
    va_end(ap);
    snprintf(panic_message, sizeof panic_message, "%s", text.c_str());
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // An unfinished line is ended first, so the panic stands on its own line.
    if (!log_pending.empty())
        log_append("\n");
    log_append("Kernel panic - not syncing: " + text + "\n");
    fprintf(stderr, "Kernel panic - not syncing: %s\n", text.c_str());
    fflush(stderr);
    abort();
}

extern "C" size_t klog_line_count(void) { return log_lines.size(); }

// The pointer leads into the stored string, so a later printk or klog_clear can invalidate it.
extern "C" const char *klog_line(size_t i)
{
    return i < log_lines.size() ? log_lines[i].c_str() : nullptr;
}

extern "C" void klog_clear(void)
{
    log_lines.clear();
    log_pending.clear();
}

extern "C" void klog_echo(int on) { log_echo = on != 0; }

extern "C" const char *klog_pending(void) { return log_pending.c_str(); }
