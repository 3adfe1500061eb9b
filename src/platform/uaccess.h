/*
 * The writer's user address space, and page allocation.
 *
 * Only ranges mapped with uspace_map are in the user address space; a part
 * of a mapping can be made unreadable.  access_ok answers whether a whole
 * range lies in mapped memory; __copy_user copies until the first
 * unreadable byte and returns the number of bytes NOT copied.
 */
#ifndef VOK_PLATFORM_UACCESS_H
#define VOK_PLATFORM_UACCESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GFP_KERNEL 0xd0u
#ifndef PAGE_SIZE
#define PAGE_SIZE 4096u
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef EIO
#define EIO 5
#endif

/* Maps len bytes holding a copy of bytes (may be null: zeros) into the user
 * address space and returns the user address. */
char *uspace_map(const void *bytes, size_t len);
/* Makes [addr, addr + len) unreadable. */
void uspace_poison(const char *addr, size_t len);
/* Model: unmaps every range. */
void uspace_model_reset(void);

/* A range of length 0 is always accepted. */
int access_ok(const void *addr, unsigned long len);
/* Stops at the first unreadable or unmapped byte; the rest of `to` is left
 * as it was. */
unsigned long __copy_user(void *to, const void *from, unsigned long n);

/* One page of PAGE_SIZE bytes (order 0 only; other orders give 0), page
 * aligned, not zeroed; 0 when none is available. */
unsigned long __get_free_pages(unsigned int gfp_mask, unsigned int order);
/* Freeing 0 does nothing; freeing an address that is no outstanding page,
 * or with another order, is fatal. */
void free_pages(unsigned long addr, unsigned int order);
size_t pages_outstanding(void);
/* The nth next __get_free_pages fails; 0 disarms. */
void pages_fail_nth_alloc(unsigned n);
/* Model: frees every outstanding page. */
void pages_model_reset(void);

#ifdef __cplusplus
}
#endif

#endif
