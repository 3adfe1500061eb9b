// The home of the shared tables: what the tables, the status files and the
// tunnel code need of the instance that holds them (the kernel instance),
// handed down by the engine, which fills this record when it makes the
// kernel instance and publishes or withdraws the connection cache in the
// same bottom-half section in which it does so in the kernel instance.
// Read with bottom halves disabled, or from softirq.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

struct TableHome {
    vok_ipc_t **ipc_tbl;  // the published connection cache; null before the
                          // first attach and after the teardown
    int32_t *ipc_entries; // the entry count that every instance's changes
                          // update (the kernel instance's ipc_entries)
    osl_t *osh;           // the handle cache entries are obtained and
                          // released with (the kernel instance's)
};

// Zero at every load (module state); filled by the engine.
extern TableHome table_home;

// The number of connection entries; 0 before the engine has filled the home.
inline int32_t ipc_home_count() { return table_home.ipc_entries ? *table_home.ipc_entries : 0; }

} // namespace vok
