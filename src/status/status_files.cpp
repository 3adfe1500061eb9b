// The status files /proc/net/vok/ipc and /proc/net/vok/pppox_stat.
//
// Both read handlers produce their whole text from the first byte of the
// page on every call (the proc layer serves the reader's position out of
// it).  The listings end with a truncation message once the text comes
// within 300 bytes of the length asked for; no entry line is ever cut.
#include "status/status_files.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/bh_guard.hpp"
#include "platform/byteorder.hpp"
#include "platform/log.h"
#include "platform/module.h"
#include "platform/uaccess.h"
#include "status/counters.hpp"
#include "tables/conn_cache.hpp"
#include "tables/table_home.hpp"

namespace vok {

MODULE_STATE struct proc_dir_entry *proc_net_vok;

namespace {

// Owner recorded on both files: the address identifies this module.
const char status_files_owner = 0;

constexpr int truncation_margin = 300;
constexpr char truncation_message[] = "\n Buffer too short, truncate output.\n";

// Text assembled in the page handed to a read handler.  Every piece is
// formatted behind what is there already and never past the page's end.
// The texts formatted here stay well inside the page (see
// truncation_limit); should a piece not fit, it is cut at the page's end
// and the count stops there.
class PageText {
public:
    explicit PageText(char *page) : page_(page) {}

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
    {
        const int room = static_cast<int>(PAGE_SIZE) - count_;
        if (room <= 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(page_ + count_, static_cast<size_t>(room), fmt, ap);
        va_end(ap);
        if (n > 0)
            count_ += std::min(n, room - 1);
    }

    int count() const { return count_; }

private:
    char *page_;
    int count_ = 0;
};

// The bound of the truncation rule for a request of `length` bytes.  The
// proc layer asks for at most PROC_BLOCK_SIZE; a larger request is treated
// as one page, so that the text (which stops at most one entry line and the
// truncation message past the bound) always fits the page.  For every
// length up to a page, and for every negative length, the text is the one
// the unclamped rule gives.
int truncation_limit(int length)
{
    return std::clamp(length, 0, static_cast<int>(PAGE_SIZE)) - truncation_margin;
}

const char *proto_text(uint8_t proto) { return proto == 6 ? "tcp" : "udp"; }

// Appends one line per connection with `add_line`, applying the truncation
// rule after each.  Before the first client has attached there is no cache
// and nothing is listed.
template <typename AddLine> void list_connections(PageText &text, int length, AddLine add_line)
{
    const int limit = truncation_limit(length);
    BhGuard bh;
    ipc_for_each(table_home.ipc_tbl, [&](const vok_ipc_t &e) {
        add_line(text, e);
        if (text.count() <= limit)
            return true;
        text.add("%s", truncation_message);
        return false;
    });
}

void add_ipc_line(PageText &text, const vok_ipc_t &e)
{
    text.add("%08x\t%08x\t%s\t\t%04x\t\t%04x\n", ntoh32(e.sip), ntoh32(e.dip), proto_text(e.proto),
             ntoh16(e.sp), ntoh16(e.dp));
}

void add_pppox_line(PageText &text, const vok_ipc_t &e)
{
    text.add("%08x\t%08x\t%s\t%04x\t%04x\t%08d\t%08d\n", ntoh32(e.sip), ntoh32(e.dip),
             proto_text(e.proto), ntoh16(e.sp), ntoh16(e.dp), static_cast<int>(e.towan),
             static_cast<int>(e.tolan));
}

void pppox_counts_reset()
{
    printk("Reset PPPoX IP Conn Cache statistics\n");
    BhGuard bh;
    ipc_for_each(table_home.ipc_tbl, [](vok_ipc_t &e) {
        e.towan = 0;
        e.tolan = 0;
        return true;
    });
}

// The ipc file's command resets nothing of its own: the forwarding counters
// are reset by each client attach, the tunnel counts through pppox_stat.
void ipc_stats_reset() { printk("Resetting IP Cache statistics\n"); }

// Copies the written bytes to the page and terminates them: 0, -EFAULT for
// a range that cannot be read in full, -EINVAL for a full page of text
// without its own NUL byte.
int text_take(char *page, const char *ubuf, unsigned long count)
{
    if (!access_ok(ubuf, count) || __copy_user(page, ubuf, count) != 0)
        return -EFAULT;
    if (count < PAGE_SIZE) {
        page[count] = '\0';
        return 0;
    }
    return page[PAGE_SIZE - 1] == '\0' ? 0 : -EINVAL;
}

// Both write handlers: logs the text under the handler's name and runs
// `reset` for the exact command "reset_stat".  The page is taken (and the
// copy, which may sleep, done) before any bottom-half section.
int status_write(const char *handler, const char *ubuf, unsigned long count, void (*reset)())
{
    if (!ubuf || count > PAGE_SIZE)
        return -EINVAL;
    const unsigned long page = __get_free_pages(GFP_KERNEL, 0);
    if (!page)
        return -ENOMEM;
    char *text = reinterpret_cast<char *>(page);
    int result = text_take(text, ubuf, count);
    if (result == 0) {
        printk("%s: %s\n", handler, text);
        if (std::strcmp(text, "reset_stat") == 0)
            reset();
        result = static_cast<int>(count);
    }
    free_pages(page, 0);
    return result;
}

struct StatusFile {
    const char *name;
    get_info_t *read;
    write_proc_t *write;
    const char *failure;
};

const StatusFile status_files[] = {
    {"ipc", proc_net_vok_ipc_read, proc_net_vok_ipc_write, "cannot create ipc file"},
    {"pppox_stat", proc_net_vok_pppox_stat_read, proc_net_vok_pppox_stat_write,
     "cannot create pppox_stat file"},
};

} // namespace

int vok_proc_create_files()
{
    for (const StatusFile &f : status_files) {
        struct proc_dir_entry *e = create_proc_entry(f.name, 0, proc_net_vok);
        if (!e)
            panic("%s", f.failure);
        e->get_info = f.read;
        e->write_proc = f.write;
        e->owner = const_cast<char *>(&status_files_owner);
    }
    return 0;
}

int vok_proc_remove_files()
{
    for (const StatusFile &f : status_files)
        remove_proc_entry(f.name, proc_net_vok);
    return 0;
}

// The counters and the entry count are read before bottom halves are disabled:
// a counter may move while the text is made, and the count may differ from
// the number of lines listed.
int proc_net_vok_ipc_read(char *buffer, char ** /*start*/, off_t /*offset*/, int length)
{
    if (!buffer)
        return 0;
    PageText text(buffer);
    text.add("\n VOK Forwarding counters\n");
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++)
        text.add("\t%s : %d\n", vok_hit_names[i], static_cast<int>(vok_hit_cnt[i]));
    text.add("IP connection cache: %d entries\n", static_cast<int>(ipc_home_count()));
    text.add("SrcIP\t\tDestIP\t\tProto\t\tSrcPort\t\tDstPort\n");
    list_connections(text, length, add_ipc_line);
    return text.count();
}

int proc_net_vok_pppox_stat_read(char *buffer, char ** /*start*/, off_t /*offset*/, int length)
{
    if (!buffer)
        return 0;
    PageText text(buffer);
    text.add("PPPoX IP Conn Cache\n");
    text.add("SrcIP\t\tDestIP\t\tProto\tSrcPort\tDstPort\tToWAN\t\tToLAN\n");
    list_connections(text, length, add_pppox_line);
    return text.count();
}

int proc_net_vok_ipc_write(struct file * /*file*/, const char *buffer, unsigned long count,
                           void * /*data*/)
{
    return status_write(__func__, buffer, count, ipc_stats_reset);
}

int proc_net_vok_pppox_stat_write(struct file * /*file*/, const char *buffer, unsigned long count,
                                  void * /*data*/)
{
    return status_write(__func__, buffer, count, pppox_counts_reset);
}

} // namespace vok
