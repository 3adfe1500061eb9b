// The pcapng format, as far as the replay needs it beyond libpcap: writing
// an annotated capture (an interface per device, a comment per frame, which
// libpcap cannot write), and finding out which interface each frame of a
// pcapng file was captured on (which libpcap does not tell).
//
// Written files are little-endian, one section, microsecond time stamps.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vok::tools {

// Writes a pcapng file to a stream, block by block: the section header at
// once, then interface descriptions and packets in the order they are
// added.  Write errors show in the stream's state, which the owner of the
// stream checks.
class PcapngWriter {
public:
    PcapngWriter(std::ostream &out, std::string_view application);

    // Describes an Ethernet interface with its name; returns its id.
    uint32_t add_interface(std::string_view name);
    // An enhanced packet block on interface `id`: the captured bytes, the
    // length the frame had on the wire (at least bytes.size()), and a
    // comment (opt_comment).  The frame is marked as received (inbound).
    void add_frame(uint32_t id, uint64_t ts_us, std::span<const uint8_t> bytes, uint32_t wire_len,
                   std::string_view comment);

private:
    void put(const std::vector<uint8_t> &block);

    std::ostream &out_;
    uint32_t interfaces_ = 0;
};

// What a pcapng file says about its interfaces: their names (empty when an
// interface has none) in the order of their descriptions across all
// sections, and for every packet, in file order, the index of its
// interface in that list.
struct PcapngInterfaces {
    std::vector<std::string> names;
    std::vector<uint32_t> frame_interface;
};

// True when the bytes begin like a pcapng file (a section header block).
bool looks_like_pcapng(std::span<const uint8_t> head);

// Reads the interface list of a pcapng file.  Nothing (with `error` set)
// when the file is not pcapng or a block is malformed: a length that is not
// a multiple of 4, smaller than a block's header or running past the end of
// the file, or a packet on an interface that was never described.
std::optional<PcapngInterfaces> read_pcapng_interfaces(const std::string &path, std::string &error);

} // namespace vok::tools
