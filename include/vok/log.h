/*
 * Kernel log and panic.
 *
 * printk formats like printf and appends to the captured log; the log is
 * split into lines at each newline (a text without a final newline stays
 * pending until the next printk completes it).  No priority prefix is
 * added; klog_clear forgets the lines and the pending text.  panic records
 * its message (also as a log line), writes "Kernel panic - not syncing:
 * <message>" to standard error and ends the process (exit code 134 via
 * abort): tests check it with death tests.
 */
#ifndef VOK_LOG_H
#define VOK_LOG_H

#include "vok/api.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
__attribute__((noreturn)) void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

size_t klog_line_count(void);
/* Line i (0-based) without its newline; null past the end. */
const char *klog_line(size_t i);
void klog_clear(void);
/* Copies every printk line to standard error as well, when on is non-zero. */
void klog_echo(int on);
/* The text after the last newline (an unfinished line); "" when none. */
const char *klog_pending(void);

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif
