// The home record of the shared tables.
#include "tables/table_home.hpp"

#include "platform/module.h"

namespace vok {

MODULE_STATE TableHome table_home;

} // namespace vok
