/*
 * The platform model of the vok SDK in one include: what a driver or a test
 * harness written in C needs around the engine's interface (vok/vok.h).
 *
 *   vok/model.h      kernel_model_reset: a freshly booted kernel
 *   vok/module.h     kmod_load(&vok_module), kmod_unload; kvih, vok_attach_fn
 *   vok/osl.h        OS-layer handles (osl_attach), memory and packet release
 *   vok/netdevice.h  network devices and 802.1Q VLAN devices, transmit entries
 *   vok/skbuff.h     packet buffers: receive buffers, push/pull, kfree_skb
 *   vok/atomic.h     the atomic user count of a packet buffer
 *   vok/log.h        printk and the captured kernel log; panic
 *   vok/jiffies.h    the tick counter
 *   vok/random.h     random bytes (the model's can be fixed for a run)
 *   vok/settings.h   the settings store ("vok_disable")
 *
 * Everything runs in the caller's thread: the model is single-threaded, as
 * the target is a uniprocessor.  Use it from one thread at a time.
 */
#ifndef VOK_PLATFORM_H
#define VOK_PLATFORM_H

#include "vok/atomic.h"
#include "vok/jiffies.h"
#include "vok/log.h"
#include "vok/model.h"
#include "vok/module.h"
#include "vok/netdevice.h"
#include "vok/osl.h"
#include "vok/random.h"
#include "vok/settings.h"
#include "vok/skbuff.h"
#include "vok/vok.h"

#endif /* VOK_PLATFORM_H */
