// Engine instances: the kernel instance, the per-client list, and the
// filling of the operation table.
#pragma once

#include "vok/vok.h"

namespace vok {

// Fills every function member of the table (brc_lkup included).
void fill_operations(vok_fn_t *fn);
// Member `detach`.
void detach(vok_t *vi);

} // namespace vok
