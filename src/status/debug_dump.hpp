// Print helpers for diagnosing the fast path through the kernel log.  Not
// called by the engine itself.  Dumps must not overlap: the hex dump
// assembles its lines in one shared buffer.  Each takes an optional prefix
// printed before its first line.  A null address pair, tuple or range (of
// non-zero length) prints nothing; a dump of 0 bytes prints one empty line.
// The dump's offsets and length print as unsigned decimals.
#pragma once

#include "vok/vok.h"

extern "C" {
void _vok_dbg_print_mac_couple(const char *prefix, const uint8_t *first, const uint8_t *second);
void _vok_dbg_print_tcpip_tuple(const char *prefix, uint32_t sip, uint32_t dip, uint32_t proto,
                                uint16_t sp, uint16_t dp);
void _vok_dbg_print_conn_tuple(const char *prefix, const vok_conn_tuple_t *tuple);
void _vok_dbg_hexdump(const char *prefix, const void *start, uint32_t length);
}
