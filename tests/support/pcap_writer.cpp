#include "support/pcap_writer.hpp"

namespace vok::test {

namespace {

constexpr uint32_t pcap_magic = 0xa1b2c3d4; // microsecond stamps
constexpr uint32_t linktype_ethernet = 1;
constexpr uint32_t snaplen = 65535;

// pcap fields are in the writer's byte order, which the magic tells the
// reader; they are written little-endian here on every host.
void put_le(std::vector<uint8_t> &out, uint32_t v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

PcapWriter::PcapWriter(const std::string &path) : file_(std::fopen(path.c_str(), "wb"))
{
    if (!file_)
        return;
    std::vector<uint8_t> hdr;
    put_le(hdr, pcap_magic, 4);
    put_le(hdr, 2, 2); // version 2.4
    put_le(hdr, 4, 2);
    put_le(hdr, 0, 4); // time zone
    put_le(hdr, 0, 4); // stamp accuracy
    put_le(hdr, snaplen, 4);
    put_le(hdr, linktype_ethernet, 4);
    failed_ = std::fwrite(hdr.data(), 1, hdr.size(), file_) != hdr.size();
}

PcapWriter::~PcapWriter() { close(); }

void PcapWriter::write(const std::vector<uint8_t> &frame)
{
    if (!file_)
        return;
    std::vector<uint8_t> rec;
    put_le(rec, 1700000000u + records_++, 4);
    put_le(rec, 0, 4);
    put_le(rec, static_cast<uint32_t>(frame.size()), 4);
    put_le(rec, static_cast<uint32_t>(frame.size()), 4);
    rec.insert(rec.end(), frame.begin(), frame.end());
    if (std::fwrite(rec.data(), 1, rec.size(), file_) != rec.size())
        failed_ = true;
}

bool PcapWriter::close()
{
    if (file_) {
        if (std::fclose(file_) != 0)
            failed_ = true;
        file_ = nullptr;
    }
    return !failed_;
}

} // namespace vok::test
