/*
 * Writes pcapng captures block by block, and reads from an existing one which interface each
 * packet belongs to. On the writing side BlockBuilder assembles a block in memory and put() sends
 * it to the stream; the constructor writes the section header, and an interface has to be added
 * before frames that use its id. On the reading side read_pcapng_interfaces() walks the blocks
 * without loading packet data and builds a table with one entry per packet in file order, the form
 * CaptureReader::keep_interface() takes.
 */
#include "replay/pcapng.hpp"

#include <algorithm>
#include <fstream>

namespace vok::tools {

namespace {

constexpr uint32_t block_section_header = 0x0A0D0D0A;
constexpr uint32_t block_interface = 0x00000001;
constexpr uint32_t block_packet_obsolete = 0x00000002;
constexpr uint32_t block_simple_packet = 0x00000003;
constexpr uint32_t block_enhanced_packet = 0x00000006;
constexpr uint32_t byte_order_magic = 0x1A2B3C4D;
constexpr uint32_t byte_order_magic_swapped = 0x4D3C2B1A;

constexpr uint16_t opt_endofopt = 0;
constexpr uint16_t opt_comment = 1;
constexpr uint16_t shb_userappl = 4;
constexpr uint16_t if_name = 2;
// Option codes are counted separately for each block type, so this and if_name can share the value
// 2.
constexpr uint16_t epb_flags = 2;
constexpr uint32_t epb_flag_inbound = 0x1;
constexpr uint16_t linktype_ethernet = 1;
constexpr uint32_t snap_length = 262144;

// An interface description's body is its link type, snap length and
// options; anything larger than this is not a description we can use.
constexpr uint32_t interface_block_max = 64 * 1024;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

class BlockBuilder {
public:
    explicit BlockBuilder(uint32_t type) { u32(type).u32(0); }

    BlockBuilder &u16(uint16_t v)
    {
        // Low byte first whatever the host's order; the byte-order magic goes through the same
        // path, so readers can tell.
        b_.push_back(static_cast<uint8_t>(v));
        b_.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    BlockBuilder &u32(uint32_t v)
    {
        return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
    }
    BlockBuilder &raw(std::span<const uint8_t> bytes)
    {
        b_.insert(b_.end(), bytes.begin(), bytes.end());
        // Pads the whole buffer, which equals padding the value as long as the fields before it
        // end on a multiple of 4.
        b_.resize(padded(b_.size()), 0);
        return *this;
    }
    BlockBuilder &option(uint16_t code, std::span<const uint8_t> value)
    {
        // An option's length field is 16 bits; longer values are cut.
        const size_t n = std::min<size_t>(value.size(), 0xFFFC);
        return u16(code).u16(static_cast<uint16_t>(n)).raw(value.first(n));
    }
    BlockBuilder &option(uint16_t code, std::string_view text)
    {
        return option(code, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    }
    BlockBuilder &option_u32(uint16_t code, uint32_t v) { return u16(code).u16(4).u32(v); }
    BlockBuilder &end_of_options() { return u16(opt_endofopt).u16(0); }

    // Fills in the total length at both ends.
    const std::vector<uint8_t> &finished()
    {
        // b_ already holds the type and the leading length, so only the trailing 4 bytes are
        // added: an empty body gives 12. Call this once per block, since it appends.
        const uint32_t total = static_cast<uint32_t>(b_.size() + 4);
        u32(total);
        for (int i = 0; i < 4; i++)
            b_[4 + i] = static_cast<uint8_t>(total >> (8 * i));
        return b_;
    }

private:
    std::vector<uint8_t> b_;
};

} // namespace

PcapngWriter::PcapngWriter(std::ostream &out, std::string_view application) : out_(out)
{
    BlockBuilder shb(block_section_header);
    shb.u32(byte_order_magic).u16(1).u16(0);
    shb.u32(0xFFFFFFFF).u32(0xFFFFFFFF); // section length not given
    shb.option(shb_userappl, application).end_of_options();
    put(shb.finished());
}

uint32_t PcapngWriter::add_interface(std::string_view name)
{
    BlockBuilder idb(block_interface);
    // No time stamp resolution option is written, so readers assume the format's default of
    // microseconds, which is what add_frame() supplies.
    idb.u16(linktype_ethernet).u16(0).u32(snap_length);
    idb.option(if_name, name).end_of_options();
    put(idb.finished());
    return interfaces_++;
}

void PcapngWriter::add_frame(uint32_t id, uint64_t ts_us, std::span<const uint8_t> bytes,
                             uint32_t wire_len, std::string_view comment)
{
    BlockBuilder epb(block_enhanced_packet);
    // The time stamp goes out as two halves, high one first: 0x100000005 is written as 1, then 5.
    epb.u32(id).u32(static_cast<uint32_t>(ts_us >> 32)).u32(static_cast<uint32_t>(ts_us));
    // The captured length excludes padding. A wire length below it is raised to it, so a frame
    // never claims to have been shorter than its bytes.
    epb.u32(static_cast<uint32_t>(bytes.size()))
        .u32(std::max<uint32_t>(wire_len, static_cast<uint32_t>(bytes.size())));
    epb.raw(bytes);
    epb.option(opt_comment, comment).option_u32(epb_flags, epb_flag_inbound).end_of_options();
    put(epb.finished());
}

// Returns nothing: a failed write shows only in the state of the stream given to the constructor.
void PcapngWriter::put(const std::vector<uint8_t> &block)
{
    out_.write(reinterpret_cast<const char *>(block.data()),
               static_cast<std::streamsize>(block.size()));
}

bool looks_like_pcapng(std::span<const uint8_t> head)
{
    return head.size() >= 4 && head[0] == 0x0A && head[1] == 0x0D && head[2] == 0x0D &&
           head[3] == 0x0A;
}

namespace {

class SectionOrder {
public:
    // False means little-endian, not the host's order. The bytes 01 02 03 04 read as 0x04030201,
    // or as 0x01020304 when this is set.
    bool swapped = false;

    uint16_t u16(const uint8_t *p) const
    {
        return swapped ? static_cast<uint16_t>(p[0] << 8 | p[1])
                       : static_cast<uint16_t>(p[1] << 8 | p[0]);
    }
    uint32_t u32(const uint8_t *p) const
    {
        uint32_t le = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                      uint32_t{p[3]} << 24;
        return swapped ? __builtin_bswap32(le) : le;
    }
};

// The if_name option of an interface description body (link type, snap
// length, options), or "" without one.
std::string interface_name(const std::vector<uint8_t> &body, const SectionOrder &order)
{
    // Skips the 8 fixed bytes before the options: link type, a reserved field and snap length. A
    // shorter body never enters the loop and gives "".
    size_t at = 8;
    while (at + 4 <= body.size()) {
        uint16_t code = order.u16(&body[at]);
        uint16_t len = order.u16(&body[at + 2]);
        at += 4;
        if (code == opt_endofopt || at + len > body.size())
            break;
        if (code == if_name) {
            std::string name(reinterpret_cast<const char *>(&body[at]), len);
            // A name may be NUL-padded.
            return name.substr(0, name.find('\0'));
        }
        // The stored length leaves out the padding, so a 5-byte value moves on by 8.
        at += padded(len);
    }
    return "";
}

} // namespace

std::optional<PcapngInterfaces> read_pcapng_interfaces(const std::string &path, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read the capture";
        return std::nullopt;
    }
    auto read_fully = [&](uint8_t *to, size_t n) {
        in.read(reinterpret_cast<char *>(to), static_cast<std::streamsize>(n));
        return in.gcount() == static_cast<std::streamsize>(n);
    };
    PcapngInterfaces result;
    SectionOrder order;
    size_t section_base = 0; // index of the section's first interface
    bool in_section = false;
    uint64_t offset = 0;
    auto fail = [&](const std::string &what) {
        error = path + ": pcapng block at byte " + std::to_string(offset) + ": " + what;
        return std::nullopt;
    };
    // A block cut at the end of the file ends the capture, as it ends
    // libpcap's reading of it: the loop stops without an error.
    for (;;) {
        uint8_t head[8];
        if (!read_fully(head, sizeof head))
            break;
        // A section header's type reads the same in both byte orders, so it is recognised even
        // under the previous section's order. The length has to wait until the magic below has set
        // the order for this section.
        uint32_t type = order.u32(head);
        // The body: read in full for the blocks whose contents matter here,
        // up to the interface id for packets, skipped for the rest.
        std::vector<uint8_t> body;
        if (type == block_section_header) {
            uint8_t magic[4];
            if (!read_fully(magic, sizeof magic))
                break;
            const uint32_t m = SectionOrder{}.u32(magic);
            if (m != byte_order_magic && m != byte_order_magic_swapped)
                return fail("section header without the byte-order magic");
            order.swapped = m == byte_order_magic_swapped;
            // Packets number interfaces from 0 within their section, while the result numbers them
            // across the file. After a first section with two interfaces, interface 0 of the next
            // one becomes 2.
            section_base = result.names.size();
            in_section = true;
            body.assign(magic, magic + 4);
        } else if (!in_section) {
            return fail("not a pcapng file (no section header first)");
        }
        const uint32_t length = order.u32(head + 4);
        // The 12 bytes are the type and the two lengths. A section header needs at least 16,
        // because its magic has been read already; without this check the subtractions below could
        // wrap round.
        if (length < 12 + body.size() || length % 4 != 0)
            return fail("block length " + std::to_string(length) +
                        " is not a multiple of 4 or too short for its block");
        const size_t body_length = length - 12;
        bool counted_packet = false;
        if (type == block_interface) {
            // Checked before the resize, so a corrupt length cannot ask for gigabytes of memory.
            if (body_length > interface_block_max)
                return fail("interface description of " + std::to_string(length) + " bytes");
            body.resize(body_length);
            if (!read_fully(body.data(), body.size()))
                break;
            result.names.push_back(interface_name(body, order));
        } else if (type == block_enhanced_packet || type == block_simple_packet ||
                   type == block_packet_obsolete) {
            const size_t id_bytes = type == block_simple_packet ? 0 : 4;
            if (body_length < id_bytes)
                return fail("packet block too short for its interface id");
            uint8_t id[4] = {};
            if (!read_fully(id, id_bytes))
                break;
            // An enhanced packet has a 32-bit interface id and the obsolete one a 16-bit id in the
            // first two of the four bytes read. A simple packet has none and belongs to the
            // section's first interface.
            const uint32_t local = type == block_enhanced_packet   ? order.u32(id)
                                   : type == block_packet_obsolete ? order.u16(id)
                                                                   : 0;
            if (section_base + local >= result.names.size())
                return fail("a packet on interface " + std::to_string(local) +
                            ", which its section does not describe");
            result.frame_interface.push_back(static_cast<uint32_t>(section_base + local));
            counted_packet = true;
            // Seeking past the end of a file does not fail by itself. A cut block is noticed when
            // its trailer cannot be read, and the entry just added is then taken back.
            in.seekg(static_cast<std::streamoff>(body_length - id_bytes), std::ios::cur);
        } else {
            in.seekg(static_cast<std::streamoff>(body_length - body.size()), std::ios::cur);
        }
        uint8_t trailer[4];
        if (!read_fully(trailer, sizeof trailer)) {
            // libpcap does not deliver a packet whose block is cut.
            if (counted_packet)
                result.frame_interface.pop_back();
            break;
        }
        if (order.u32(trailer) != length)
            return fail("the length at the end of the block differs from the one at its start");
        offset += length;
    }
    return result;
}

} // namespace vok::tools
