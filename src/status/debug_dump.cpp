// Print helpers for the kernel log: a MAC address pair, an IPv4 five-tuple,
// a connection tuple and a hex dump.  Lines carry no priority prefix.
#include "status/debug_dump.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "platform/byteorder.hpp"
#include "platform/log.h"
#include "platform/module.h"

namespace {

constexpr unsigned hexdump_bytes_per_line = 16;
// "%04u: " for the largest 32-bit offset (ten digits), 16 entries "%02x ",
// the terminating NUL.
constexpr size_t hexdump_line_size = 10 + 2 + hexdump_bytes_per_line * 3 + 1;

// The dump's one line buffer, shared by every call: dumps must not overlap.
MODULE_STATE char hexdump_line[hexdump_line_size];

const char *prefix_text(const char *prefix) { return prefix ? prefix : ""; }

// Appends to the line buffer behind its `used` bytes, never past its end.
__attribute__((format(printf, 2, 3))) void hexdump_line_add(size_t &used, const char *fmt, ...)
{
    if (used + 1 >= hexdump_line_size)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(hexdump_line + used, hexdump_line_size - used, fmt, ap);
    va_end(ap);
    if (n > 0)
        used = std::min(used + static_cast<size_t>(n), hexdump_line_size - 1);
}

void hexdump_line_print(size_t &used)
{
    hexdump_line[used] = '\0';
    printk("%s\n", hexdump_line);
    used = 0;
}

} // namespace

using namespace vok;

// A null address prints nothing.
extern "C" void _vok_dbg_print_mac_couple(const char *prefix, const uint8_t *first,
                                          const uint8_t *second)
{
    if (!first || !second)
        return;
    printk("%ssrc-dst:[%02x:%02x:%02x:%02x:%02x:%02x]-[%02x:%02x:%02x:%02x:%02x:%02x]\n",
           prefix_text(prefix), first[0], first[1], first[2], first[3], first[4], first[5],
           second[0], second[1], second[2], second[3], second[4], second[5]);
}

// Addresses print octet by octet in memory order, which for network order
// is the dotted order.
extern "C" void _vok_dbg_print_tcpip_tuple(const char *prefix, uint32_t sip, uint32_t dip,
                                           uint32_t proto, uint16_t sp, uint16_t dp)
{
    uint8_t s[4];
    uint8_t d[4];
    store_raw32(s, sip);
    store_raw32(d, dip);
    printk("%s[%u]-[%u.%u.%u.%u]:[%u]-[%u.%u.%u.%u]:[%u]\n", prefix_text(prefix), proto & 0xffu, s[0],
           s[1], s[2], s[3], unsigned{ntoh16(sp)}, d[0], d[1], d[2], d[3], unsigned{ntoh16(dp)});
}

// A null tuple prints nothing.
extern "C" void _vok_dbg_print_conn_tuple(const char *prefix, const vok_conn_tuple_t *tuple)
{
    if (!tuple)
        return;
    _vok_dbg_print_tcpip_tuple(prefix, tuple->sip, tuple->dip, tuple->proto, tuple->sp, tuple->dp);
}

// A range of up to 16 bytes gives one line without an offset; a longer one
// gives lines that each begin with the decimal offset of their first byte.
// Offsets and the length print unsigned.  A null start with a non-zero
// length prints nothing.
extern "C" void _vok_dbg_hexdump(const char *prefix, const void *start, uint32_t length)
{
    if (length == 0) {
        printk("\n");
        return;
    }
    if (!start)
        return;
    const uintptr_t address = reinterpret_cast<uintptr_t>(start);
    if (prefix)
        printk("%s buf 0x%08" PRIXPTR ", len %u\n", prefix, address, length);
    else
        printk("buf 0x%08" PRIXPTR ", len %u\n", address, length);

    const auto *bytes = static_cast<const uint8_t *>(start);
    size_t used = 0;
    for (uint32_t i = 0; i < length; i++) {
        if (i % hexdump_bytes_per_line == 0 && length > hexdump_bytes_per_line)
            hexdump_line_add(used, "%04" PRIu32 ": ", i);
        hexdump_line_add(used, "%02x ", bytes[i]);
        if (i % hexdump_bytes_per_line == hexdump_bytes_per_line - 1)
            hexdump_line_print(used);
    }
    if (length % hexdump_bytes_per_line != 0)
        hexdump_line_print(used);
}
