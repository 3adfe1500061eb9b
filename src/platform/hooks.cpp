// The kernel globals through which the hooks reach the engine.  They belong
// to the kernel, not to the module: loading the module does not zero them.
#include "platform/hooks.h"

extern "C" {
vok_t *kvih = nullptr;
vok_attach_fn_t vok_attach_fn = nullptr;
}
