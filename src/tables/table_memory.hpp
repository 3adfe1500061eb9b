// Memory of cache entries.
//
// The two caches are shared by every instance and outlive the clients that
// fill them: an entry added through a driver's instance stays after that
// driver has detached and given back its OS-layer handle.  Entries are
// therefore obtained and released with the handle that the tables
// themselves belong to (the home's, see table_home.hpp), whichever instance
// an operation is called through; a release never names a handle other than
// the one the block came from.
#pragma once

#include "platform/osl.h"
#include "tables/table_home.hpp"

namespace vok {

inline osl_t *entry_osh() { return table_home.osh; }

template <class Entry> Entry *entry_obtain()
{
    return static_cast<Entry *>(osl_malloc(entry_osh(), sizeof(Entry)));
}

template <class Entry> void entry_release(Entry *e) { osl_mfree(entry_osh(), e, sizeof(Entry)); }

} // namespace vok
