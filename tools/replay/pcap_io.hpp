// Reading and writing Ethernet captures (libpcap), and merging several
// captures into one stream in time order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace vok::tools {

struct CapturedFrame {
    uint64_t ts_us = 0;             // capture time stamp, microseconds since the epoch
    std::span<const uint8_t> bytes; // the captured bytes; valid until the next read
    uint32_t wire_len = 0;          // length on the wire (more than bytes.size() when cut)
    uint64_t number = 0;            // 1 for the first frame of the capture
};

// A capture opened for reading: pcap or pcapng, link type Ethernet, time
// stamps in microseconds whatever the file's precision.
class CaptureReader {
public:
    // Null with `error` set when the file cannot be read as an Ethernet capture.
    static std::unique_ptr<CaptureReader> open_file(const std::string &path, std::string &error);
    // The same for a capture held in memory (the bytes must outlive the reader).
    static std::unique_ptr<CaptureReader>
    open_memory(const std::string &name, std::span<const uint8_t> bytes, std::string &error);
    ~CaptureReader();
    CaptureReader(const CaptureReader &) = delete;
    CaptureReader &operator=(const CaptureReader &) = delete;

    // The next frame; false at the end of the capture, or after a read
    // error (then error() tells it).
    bool next(CapturedFrame &frame);
    const std::string &error() const { return error_; }
    const std::string &name() const { return name_; }

    // From now on delivers only the frames of interface `wanted` of a
    // pcapng file, given the interface of every frame in file order
    // (pcapng.hpp).  Frame numbers still count every frame of the file.
    void keep_interface(std::shared_ptr<const std::vector<uint32_t>> frame_interface,
                        uint32_t wanted);

private:
    CaptureReader(pcap *handle, std::string name);
    bool read_next(CapturedFrame &frame);
    static std::unique_ptr<CaptureReader> checked(pcap *handle, const std::string &name,
                                                  const char *errbuf, std::string &error);

    pcap *handle_;
    std::string name_;
    std::string error_;
    uint64_t count_ = 0;
    std::shared_ptr<const std::vector<uint32_t>> frame_interface_;
    uint32_t wanted_interface_ = 0;
};

// The largest record a pcap file can hold that libpcap, tcpdump and
// Wireshark still read (their snap length limit).
constexpr uint32_t pcap_record_max = 262144;

// A pcap file of Ethernet frames being written, microsecond time stamps.
// Its snap length is pcap_record_max: a longer frame (a frame of that size
// that gained a tag, say) is written cut to it, with its full length as the
// length on the wire, as a capture cuts a frame beyond its snap length.
class CaptureWriter {
public:
    static std::unique_ptr<CaptureWriter> create(const std::string &path, std::string &error);
    // The same, with messages naming the file `name` (the output a
    // temporary file stands for).
    static std::unique_ptr<CaptureWriter> create(const std::string &path, const std::string &name,
                                                 std::string &error);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    void write(uint64_t ts_us, std::span<const uint8_t> bytes);
    // Flushes and closes; false with `error` set when the data could not be written.
    bool close(std::string &error);
    uint64_t frames() const { return frames_; }
    // Frames written cut to pcap_record_max.
    uint64_t frames_cut() const { return frames_cut_; }
    const std::string &name() const { return name_; }

private:
    CaptureWriter(pcap *handle, pcap_dumper *dumper, std::string name);

    pcap *handle_;
    pcap_dumper *dumper_;
    std::string name_;
    uint64_t frames_ = 0;
    uint64_t frames_cut_ = 0;
};

// Several captures read as one stream in time stamp order.  Frames with
// equal time stamps come in the order of the inputs, and within one input
// in file order; a capture that is itself out of order is read as it is.
class FrameMerge {
public:
    struct Frame {
        CapturedFrame frame;
        size_t input = 0; // index of the input it came from
    };

    void add(std::unique_ptr<CaptureReader> reader);
    // The next frame of the stream; false when every input is exhausted.
    // The frame's bytes stay valid until the next call.
    bool next(Frame &out);
    // Read errors met so far, one per failed input.
    std::vector<std::string> errors() const;

private:
    struct Input {
        std::unique_ptr<CaptureReader> reader;
        std::optional<CapturedFrame> head;
    };
    void advance(Input &in);

    std::vector<Input> inputs_;
    std::optional<size_t> consumed_; // input whose head was handed out last
    bool started_ = false;
};

} // namespace vok::tools
