/*
 * Builds small XDP programs instruction by instruction, loads them with the bpf system call and
 * attaches them to an interface. steer_program turns a SteerTarget into code, load_program passes
 * that to the kernel's verifier and link_program ties the result to the interface.
 * XdpSteer::attach runs this path with a socket map and keeps the three descriptors; add_socket
 * then fills the map queue by queue. attach_udp_drop and steer_test_run use the same builder with
 * a fixed verdict instead of a map.
 */
#include "platform/live/xdp_program.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/if_link.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vok::live {

namespace {

// Not yet in every distribution's headers.
constexpr uint32_t kProgDevBoundOnly = 1u << 6; // BPF_F_XDP_DEV_BOUND_ONLY
constexpr int kXdpPass = 2;
constexpr int kRedirectMapHelper = 51; // BPF_FUNC_redirect_map

// The kernel refuses a command when attr bytes it does not use are not zero, so callers start from
// a value-initialised attr and set only what the command needs.
long sys_bpf(int cmd, bpf_attr &attr) { return syscall(__NR_bpf, cmd, &attr, sizeof attr); }

uint64_t ptr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A small assembler: instructions, with jumps to named labels resolved at
// the end.
class Asm {
public:
    // By the BPF calling convention a call overwrites r0 to r5 and keeps r6, so what must outlive
    // a call goes into r6. r10 is the read-only frame pointer; stack slots lie at negative offsets
    // from it.
    enum Reg : uint8_t { r0, r1, r2, r3, r4, r5, r6, r10 = 10 };

    void mov(Reg dst, Reg src) { emit(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
    void mov(Reg dst, int32_t imm) { emit(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
    void add(Reg dst, int32_t imm) { emit(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
    void load(uint8_t size, Reg dst, Reg src, int16_t off)
    {
        emit(BPF_LDX | BPF_MEM | size, dst, src, off, 0);
    }
    void store_zero32(Reg dst, int16_t off) { emit(BPF_ST | BPF_MEM | BPF_W, dst, 0, off, 0); }
    // Loading a 64-bit immediate takes two instruction slots, the second one zero here. Both count
    // in jump distances, which comes out right because labels record positions in insns_. The
    // pseudo source register makes the kernel replace the descriptor with the map's address at
    // load time.
    void map_fd(Reg dst, int fd)
    {
        emit(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd);
        emit(0, 0, 0, 0, 0);
    }
    void call_helper(int32_t id) { emit(BPF_JMP | BPF_CALL, 0, 0, 0, id); }
    // The offset stays 0, which tells the kernel that the BTF id belongs to vmlinux itself and not
    // to a module; kernel_btf_func_id reads its ids from there.
    void call_kfunc(int32_t btf_id)
    {
        emit(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, btf_id);
    }
    void exit() { emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

    void jump(const char *label) { jump_to(BPF_JMP | BPF_JA, 0, 0, 0, label); }
    void jump_if_eq(Reg dst, int32_t imm, const char *label)
    {
        jump_to(BPF_JMP | BPF_JEQ | BPF_K, dst, 0, imm, label);
    }
    void jump_if_ne(Reg dst, int32_t imm, const char *label)
    {
        jump_to(BPF_JMP | BPF_JNE | BPF_K, dst, 0, imm, label);
    }
    void jump_if_gt(Reg dst, Reg src, const char *label)
    {
        jump_to(BPF_JMP | BPF_JGT | BPF_X, dst, src, 0, label);
    }
    void label(const char *name) { labels_.push_back({name, insns_.size()}); }

    // A BPF jump counts from the instruction after it: a jump at index 5 to a label at index 9
    // gets offset 3. Every label that is jumped to must have been placed by now, as an unmatched
    // jump keeps offset 0 and falls through.
    std::vector<BpfInsn> finish()
    {
        for (const Fixup &f : fixups_)
            for (const Label &l : labels_)
                if (std::strcmp(l.name, f.label) == 0)
                    insns_[f.at].off = static_cast<int16_t>(static_cast<long>(l.at) -
                                                            static_cast<long>(f.at) - 1);
        return insns_;
    }

private:
    // Only the pointer to the name is kept, so names must outlive the assembler; string literals
    // do.
    struct Label {
        const char *name;
        size_t at;
    };
    struct Fixup {
        size_t at;
        const char *label;
    };
    void emit(int code, int dst, int src, int16_t off, int32_t imm)
    {
        insns_.push_back(
            {static_cast<uint8_t>(code), static_cast<uint8_t>((src << 4) | dst), off, imm});
    }
    void jump_to(int code, int dst, int src, int32_t imm, const char *label)
    {
        fixups_.push_back({insns_.size(), label});
        emit(code, dst, src, 0, imm);
    }

    std::vector<BpfInsn> insns_;
    std::vector<Label> labels_;
    std::vector<Fixup> fixups_;
};

// Offsets in struct xdp_md.
constexpr int16_t kMdData = offsetof(xdp_md, data);
constexpr int16_t kMdDataEnd = offsetof(xdp_md, data_end);
constexpr int16_t kMdRxQueue = offsetof(xdp_md, rx_queue_index);

// Returns the program's descriptor, or a negative value with errno set and the verifier's text in
// `log`.
int load_program(const std::vector<BpfInsn> &insns, int ifindex, bool dev_bound, std::string &log)
{
    // The kernel reads the vector's memory as an array of bpf_insn, so the two layouts have to
    // agree.
    static_assert(sizeof(BpfInsn) == sizeof(bpf_insn));
    // One buffer serves all loads and holds the text of the latest, so loads must not overlap.
    static char verifier_log[16384];
    static const char license[] = "Dual BSD/GPL";
    bpf_attr attr{};
    attr.prog_type = BPF_PROG_TYPE_XDP;
    attr.expected_attach_type = BPF_XDP;
    attr.insn_cnt = static_cast<uint32_t>(insns.size());
    attr.insns = ptr(insns.data());
    attr.license = ptr(license);
    std::strncpy(attr.prog_name, "vok_steer", sizeof attr.prog_name - 1);
    // The kernel lets only a program bound to a device call the metadata kfuncs, so a target with
    // a vlan_kfunc_id has to be loaded this way.
    if (dev_bound) {
        attr.prog_ifindex = static_cast<uint32_t>(ifindex);
        attr.prog_flags = kProgDevBoundOnly;
    }
    // A load refused before the verifier runs writes no text; without this the log of an earlier
    // load would be reported.
    verifier_log[0] = 0;
    attr.log_buf = ptr(verifier_log);
    attr.log_size = sizeof verifier_log;
    attr.log_level = 1;
    int fd = static_cast<int>(sys_bpf(BPF_PROG_LOAD, attr));
    if (fd < 0) {
        // Copying the log may allocate and change errno, which the callers read after the return.
        int err = errno;
        log = verifier_log;
        errno = err;
    }
    return fd;
}

// Attaches through a BPF link: the program goes when the link's last file
// closes, also when the process dies.
Result link_program(const std::string &ifname, int ifindex, int prog_fd, bool native, int &link_fd)
{
    bpf_attr link{};
    link.link_create.prog_fd = static_cast<uint32_t>(prog_fd);
    link.link_create.target_ifindex = static_cast<uint32_t>(ifindex);
    link.link_create.attach_type = BPF_XDP;
    link.link_create.flags = native ? XDP_FLAGS_DRV_MODE : XDP_FLAGS_SKB_MODE;
    link_fd = static_cast<int>(sys_bpf(BPF_LINK_CREATE, link));
    if (link_fd >= 0)
        return {};
    int err = errno;
    if (err == EBUSY || err == EEXIST)
        return Result::fail(ifname + ": another XDP program is attached; it is left alone");
    return Result::fail_errno(ifname + std::string(": attaching the XDP program in ") +
                                  (native ? "driver" : "generic") + " mode",
                              err);
}

} // namespace

// Every path ends in the target's action or at "pass". r6 keeps the context, r2 the frame's start,
// r3 its end, and r5 first the EtherType, then the IP protocol.
std::vector<BpfInsn> steer_program(const SteerTarget &target)
{
    using R = Asm::Reg;
    // The program loads the EtherType as the two bytes lie in the frame, so the constants are in
    // network order too: on a little-endian machine 08 00 loads as 0x0008, which is htons(0x0800).
    const int32_t ipv4 = htons(0x0800), vlan = htons(0x8100);
    Asm a;
    a.mov(R::r6, R::r1);
    if (target.vlan_kfunc_id != 0) {
        // A tag the driver keeps beside the frame would be lost on the way
        // to the socket: such frames go to the kernel, which restores it.
        a.store_zero32(R::r10, -8);
        a.store_zero32(R::r10, -4);
        // r1 still holds the context, the kfunc's first argument; r2 and r3 point at the two
        // zeroed words it writes the tag to. Only its return code is used: 0 means there was a
        // tag.
        a.mov(R::r2, R::r10);
        a.add(R::r2, -8);
        a.mov(R::r3, R::r10);
        a.add(R::r3, -4);
        a.call_kfunc(target.vlan_kfunc_id);
        a.jump_if_eq(R::r0, 0, "pass");
    }
    a.load(BPF_W, R::r2, R::r6, kMdData);
    a.load(BPF_W, R::r3, R::r6, kMdDataEnd);
    a.mov(R::r4, R::r2);
    // The verifier accepts a load from the frame only after a comparison with its end. Ethernet
    // and the shortest IPv4 header take 34 bytes, so a frame of 33 bytes passes to the kernel.
    a.add(R::r4, 14 + 20);
    a.jump_if_gt(R::r4, R::r3, "pass");
    a.load(BPF_H, R::r5, R::r2, 12);
    a.jump_if_eq(R::r5, ipv4, "untagged");
    a.jump_if_ne(R::r5, vlan, "pass");
    a.mov(R::r4, R::r2);
    a.add(R::r4, 14 + 4 + 20);
    a.jump_if_gt(R::r4, R::r3, "pass");
    a.load(BPF_H, R::r5, R::r2, 16);
    a.jump_if_ne(R::r5, ipv4, "pass");
    // The protocol is byte 9 of the IPv4 header: offset 27 behind a tag, 23 without one. Both
    // branches leave it in r5 and meet at "protocol".
    a.load(BPF_B, R::r5, R::r2, 14 + 4 + 9);
    a.jump("protocol");
    a.label("untagged");
    a.load(BPF_B, R::r5, R::r2, 14 + 9);
    a.label("protocol");
    // With udp_only this jump is left out, so protocol 6 fails the UDP test below and passes.
    if (!target.udp_only)
        a.jump_if_eq(R::r5, 6, "take");
    a.jump_if_ne(R::r5, 17, "pass");
    a.label("take");
    if (target.xsk_map_fd >= 0) {
        a.load(BPF_W, R::r2, R::r6, kMdRxQueue);
        a.map_fd(R::r1, target.xsk_map_fd);
        a.mov(R::r3, kXdpPass); // a queue without a socket: to the kernel
        a.call_helper(kRedirectMapHelper);
        a.exit();
    } else {
        a.mov(R::r0, target.verdict);
        a.exit();
    }
    a.label("pass");
    a.mov(R::r0, kXdpPass);
    a.exit();
    return a.finish();
}

int32_t kernel_btf_func_id(const std::string &name)
{
    int fd = ::open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::vector<uint8_t> btf;
    uint8_t chunk[1 << 16];
    // A read error ends the loop as the end of the file does; the size checks below refuse
    // sections that were cut short.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        btf.insert(btf.end(), chunk, chunk + n);
    ::close(fd);

    auto u32_at = [&btf](size_t at) {
        uint32_t v;
        std::memcpy(&v, btf.data() + at, 4);
        return v;
    };
    if (btf.size() < 24 || u32_at(0) != 0x0001eb9fu /* magic, version 1, no flags */)
        return 0;
    // Section offsets in the header count from the header's end, hence hdr_len in both sums.
    const size_t hdr_len = u32_at(4);
    const size_t types = hdr_len + u32_at(8), types_end = types + u32_at(12);
    const size_t strings = hdr_len + u32_at(16), strings_end = strings + u32_at(20);
    if (types_end > btf.size() || strings_end > btf.size())
        return 0;
    size_t at = types;
    // A type's id is its place in the section, counted from 1 because 0 stands for void. The
    // records differ in length, so each one before the match has to be stepped over exactly.
    for (int32_t id = 1; at + 12 <= types_end; ++id) {
        const uint32_t name_off = u32_at(at), info = u32_at(at + 4);
        const uint32_t kind = (info >> 24) & 0x1f, vlen = info & 0xffff;
        const size_t name_at = strings + name_off;
        // The zero byte after the name must match too, or a longer name that begins with it would
        // be taken.
        if (kind == 12 /* FUNC */ && name_at + name.size() < strings_end &&
            std::memcmp(btf.data() + name_at, name.data(), name.size()) == 0 &&
            btf[name_at + name.size()] == 0)
            return id;
        size_t extra;
        switch (kind) {
        case 1:
        case 14:
        case 17:
            extra = 4;
            break; // INT, VAR, DECL_TAG
        case 3:
            extra = 12;
            break; // ARRAY
        case 4:
        case 5:
        case 15:
        case 19:
            extra = 12u * vlen;
            break; // STRUCT, UNION, DATASEC, ENUM64
        case 6:
        case 13:
            extra = 8u * vlen;
            break; // ENUM, FUNC_PROTO
        case 2:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 16:
        case 18:
            extra = 0;
            break;
        default:
            return 0; // a kind this reader does not know: no answer rather than a wrong one
        }
        // Each record has 12 common bytes and then what its kind adds: a struct with 3 members
        // takes 12 + 36 = 48.
        at += 12 + extra;
    }
    return 0;
}

XdpSteer::~XdpSteer() { close_all(); }

void XdpSteer::close_all()
{
    // Closing the link detaches the program.
    for (int *fd : {&link_fd_, &prog_fd_, &map_fd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

// The map comes first because the program embeds its descriptor, and the link last because it puts
// the program to work. Until add_socket fills a queue's entry, that queue's candidates pass to the
// kernel. After a failure, descriptors already opened stay in `out` until the next attach or its
// destruction.
Result XdpSteer::attach(const std::string &ifname, int ifindex, unsigned queues, bool native,
                        XdpSteer &out)
{
    out.close_all();
    bpf_attr map{};
    map.map_type = BPF_MAP_TYPE_XSKMAP;
    map.key_size = 4;
    map.value_size = 4;
    // The kernel refuses a map without entries, so zero queues still get one.
    map.max_entries = queues ? queues : 1;
    out.map_fd_ = static_cast<int>(sys_bpf(BPF_MAP_CREATE, map));
    if (out.map_fd_ < 0)
        return Result::fail_errno(ifname + ": AF_XDP socket map", errno);

    SteerTarget target;
    target.xsk_map_fd = out.map_fd_;
    target.vlan_kfunc_id = kernel_btf_func_id("bpf_xdp_metadata_rx_vlan_tag");
    // With id 0 steer_program would leave out the tag check, so the attach fails instead.
    if (target.vlan_kfunc_id == 0)
        return Result::fail(ifname +
                            ": the kernel cannot tell an XDP program about VLAN tags kept beside "
                            "the frame (no bpf_xdp_metadata_rx_vlan_tag)");
    std::string log;
    out.prog_fd_ = load_program(steer_program(target), ifindex, true, log);
    if (out.prog_fd_ < 0) {
        int err = errno;
        return Result::fail_errno(
            ifname + ": loading the XDP program" + (log.empty() ? "" : " (" + log + ")"), err);
    }

    if (Result r = link_program(ifname, ifindex, out.prog_fd_, native, out.link_fd_); !r)
        return r;
    out.native_ = native;
    return {};
}

// xsk_map_fd stays -1, so the verdict applies, and without the kfunc the program need not be bound
// to the device. On success the caller owns link_fd.
Result attach_udp_drop(const std::string &ifname, int ifindex, int &link_fd)
{
    SteerTarget target;
    target.verdict = 1; // XDP_DROP
    target.udp_only = true;
    std::string log;
    int prog = load_program(steer_program(target), ifindex, false, log);
    if (prog < 0)
        return Result::fail_errno(ifname + ": loading the XDP program", errno);
    Result r = link_program(ifname, ifindex, prog, true, link_fd);
    ::close(prog); // the link holds the program
    return r;
}

// Needs a successful attach, and a queue below the map's size. BPF_ANY lets a later socket replace
// an earlier one for the same queue.
Result XdpSteer::add_socket(unsigned queue, int xsk_fd)
{
    bpf_attr attr{};
    uint32_t key = queue, value = static_cast<uint32_t>(xsk_fd);
    attr.map_fd = static_cast<uint32_t>(map_fd_);
    attr.key = ptr(&key);
    attr.value = ptr(&value);
    attr.flags = BPF_ANY;
    if (sys_bpf(BPF_MAP_UPDATE_ELEM, attr) != 0)
        return Result::fail_errno("registering the AF_XDP socket", errno);
    return {};
}

// Verdicts are not negative, so the sign tells them from errors. The target must have no
// vlan_kfunc_id, since the load here is not bound to a device.
int steer_test_run(const SteerTarget &target, const uint8_t *frame, uint32_t len)
{
    std::string log;
    int fd = load_program(steer_program(target), 0, false, log);
    if (fd < 0)
        return -errno;
    std::vector<uint8_t> out(len + 256);
    bpf_attr attr{};
    attr.test.prog_fd = static_cast<uint32_t>(fd);
    attr.test.data_in = ptr(frame);
    attr.test.data_size_in = len;
    attr.test.data_out = ptr(out.data());
    attr.test.data_size_out = static_cast<uint32_t>(out.size());
    attr.test.repeat = 1;
    long rc = sys_bpf(BPF_PROG_TEST_RUN, attr);
    // Saved before the close, which may change errno.
    int err = errno;
    ::close(fd);
    return rc == 0 ? static_cast<int>(attr.test.retval) : -err;
}

} // namespace vok::live
