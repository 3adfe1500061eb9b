// A writer of classic pcap files (Ethernet link type, microsecond stamps),
// so that frames the engine builds can be handed to an outside decoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vok::test {

class PcapWriter {
public:
    // Creates (or truncates) the file; ok() tells whether that worked.
    explicit PcapWriter(const std::string &path);
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    bool ok() const { return file_ != nullptr; }
    // Appends one frame; the records are stamped one second apart.
    void write(const std::vector<uint8_t> &frame);
    // Closes the file; further writes are ignored.  False when a write failed.
    bool close();

private:
    std::FILE *file_ = nullptr;
    uint32_t records_ = 0;
    bool failed_ = false;
};

} // namespace vok::test
