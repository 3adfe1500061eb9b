/*
 * What the shared library exports: every function and object declared
 * between VOK_API_BEGIN and VOK_API_END in the public headers, and nothing
 * else.  The shared library is built with hidden visibility, so that the
 * engine's internal functions and the platform model's private services
 * stay inside it; for a static build and for callers the markers do
 * nothing.
 */
#ifndef VOK_API_H
#define VOK_API_H

#if defined(__GNUC__)
#define VOK_API_BEGIN _Pragma("GCC visibility push(default)")
#define VOK_API_END _Pragma("GCC visibility pop")
#else
#define VOK_API_BEGIN
#define VOK_API_END
#endif

#endif /* VOK_API_H */
