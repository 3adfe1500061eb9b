// A freshly booted kernel: every part of the platform model reset at once.
#include "platform/model.h"

#include "platform/atomic.h"
#include "platform/bh.h"
#include "platform/hooks.h"
#include "platform/jiffies.h"
#include "platform/log.h"
#include "platform/module.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/proc.h"
#include "platform/random.h"
#include "platform/route.h"
#include "platform/settings.h"
#include "platform/skbuff.h"
#include "platform/uaccess.h"

// Returns the platform model to its boot state by resetting its parts one after another; the log
// is emptied first, so whatever a later reset prints stays readable.
extern "C" void kernel_model_reset(void)
{
    klog_clear();
    klog_echo(0);
    jiffies = 0;
    settings_clear();
    proc_model_reset();
    uspace_model_reset();
    pages_model_reset();
    skb_model_reset();
    route_model_reset();
    netdev_model_reset();
    osl_model_reset();
    bh_model_reset();
    atomic_model_reset();
    random_model_reset();
    kvih = nullptr;
    vok_attach_fn = nullptr;
    // This only forgets which modules were loaded: their exit routines do not run.
    kmod_model_reset();
}
