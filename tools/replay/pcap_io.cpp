/*
 * Wraps libpcap handles for reading and writing Ethernet captures, and merges several readers by
 * time stamp. Both ways of opening a capture end in checked(), which turns a raw handle into a
 * reader or an error. Frames flow from read_next() through the interface filter in next() to
 * FrameMerge, which holds one pending frame per input and hands out the earliest. Frame bytes are
 * not copied on the way: they stay in libpcap's buffer, so a reader is advanced only when its last
 * frame is done with.
 */
#include "replay/pcap_io.hpp"

#include <algorithm>
#include <cstdio>

#include <pcap/pcap.h>

namespace vok::tools {

namespace {

// The snap length of the captures written: libpcap's largest record, which
// readers (tcpdump, Wireshark, libpcap) refuse to exceed whatever a file's
// header says.
constexpr uint32_t snap_length = pcap_record_max;

// A record's time stamp in microseconds since the epoch.  A pcap record's
// seconds are 32 bits without sign, which libpcap hands over as signed (so
// that those past 2038 come negative); a pcapng time stamp of 64 bits may
// count more seconds than 64 bits of microseconds hold, and is held at the
// largest time stamp instead of wrapping round to an early one.
uint64_t micros_of(const struct timeval &ts)
{
    // The largest whole second count, less one, leaves room for the fraction: 18446744073708 s and
    // 999999 us still fit in 64 bits, while one second more with that fraction would overflow.
    constexpr uint64_t max_seconds = UINT64_MAX / 1000000u - 1;
    uint64_t seconds = 0;
    // A negative value within 32 bits is taken back to its unsigned form, so -1 becomes
    // 4294967295. Anything below INT32_MIN cannot come from such a field and stays 0.
    if (ts.tv_sec >= 0)
        seconds = std::min(static_cast<uint64_t>(ts.tv_sec), max_seconds);
    else if (ts.tv_sec >= INT32_MIN)
        seconds = static_cast<uint32_t>(ts.tv_sec);
    const uint64_t fraction = ts.tv_usec > 0
                                  ? std::min<uint64_t>(static_cast<uint64_t>(ts.tv_usec), 999999u)
                                  : 0;
    return seconds * 1000000u + fraction;
}

} // namespace

CaptureReader::CaptureReader(pcap *handle, std::string name)
    : handle_(handle), name_(std::move(name))
{
}

CaptureReader::~CaptureReader() { pcap_close(handle_); }

// Takes over `handle`: it ends up in the returned reader or is closed here. A null handle means
// the open failed and `errbuf` holds the reason.
std::unique_ptr<CaptureReader> CaptureReader::checked(pcap *handle, const std::string &name,
                                                      const char *errbuf, std::string &error)
{
    if (!handle) {
        // libpcap names the file itself in most of its messages.
        std::string reason = errbuf;
        error = reason.rfind(name, 0) == 0 ? reason : name + ": " + reason;
        return nullptr;
    }
    int link = pcap_datalink(handle);
    if (link != DLT_EN10MB) {
        const char *link_name = pcap_datalink_val_to_name(link);
        error = name + ": link type " + (link_name ? link_name : std::to_string(link)) +
                " is not Ethernet (capture on an Ethernet device, not \"any\")";
        pcap_close(handle);
        return nullptr;
    }
    return std::unique_ptr<CaptureReader>(new CaptureReader(handle, name));
}

std::unique_ptr<CaptureReader> CaptureReader::open_file(const std::string &path, std::string &error)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap *handle = pcap_open_offline_with_tstamp_precision(path.c_str(),
                                                           PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    return checked(handle, path, errbuf, error);
}

std::unique_ptr<CaptureReader> CaptureReader::open_memory(const std::string &name,
                                                          std::span<const uint8_t> bytes,
                                                          std::string &error)
{
    // fmemopen only reads through this pointer ("rb").
    FILE *fp = fmemopen(const_cast<uint8_t *>(bytes.data()), bytes.size(), "rb");
    if (!fp) {
        error = name + ": cannot open the built-in capture";
        return nullptr;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap *handle = pcap_fopen_offline_with_tstamp_precision(fp, PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    // Once the open succeeds the stream belongs to the handle and pcap_close() closes it; only
    // after a failure is it still ours to close.
    if (!handle)
        fclose(fp);
    return checked(handle, name, errbuf, error);
}

void CaptureReader::keep_interface(std::shared_ptr<const std::vector<uint32_t>> frame_interface,
                                   uint32_t wanted)
{
    frame_interface_ = std::move(frame_interface);
    wanted_interface_ = wanted;
}

bool CaptureReader::next(CapturedFrame &frame)
{
    // Frame numbers start at 1 and the table at 0, hence the - 1. With the table {0, 1, 0} and
    // interface 1 wanted, only frame 2 comes out, still numbered 2. Frames past the end of the
    // table are skipped.
    while (read_next(frame))
        if (!frame_interface_ || (frame.number <= frame_interface_->size() &&
                                  (*frame_interface_)[frame.number - 1] == wanted_interface_))
            return true;
    return false;
}

bool CaptureReader::read_next(CapturedFrame &frame)
{
    // An error is final: later calls return false without touching the handle again.
    if (!error_.empty())
        return false;
    struct pcap_pkthdr *hdr = nullptr;
    const u_char *data = nullptr;
    int rc = pcap_next_ex(handle_, &hdr, &data);
    if (rc == PCAP_ERROR_BREAK)
        return false;
    if (rc != 1) {
        error_ = name_ + ": read error after frame " + std::to_string(count_) + ": " +
                 pcap_geterr(handle_);
        return false;
    }
    count_++;
    frame.ts_us = micros_of(hdr->ts);
    // Points into libpcap's buffer, which the next read on this handle may overwrite.
    frame.bytes = std::span<const uint8_t>(data, hdr->caplen);
    frame.wire_len = hdr->len;
    frame.number = count_;
    return true;
}

CaptureWriter::CaptureWriter(pcap *handle, pcap_dumper *dumper, std::string name)
    : handle_(handle), dumper_(dumper), name_(std::move(name))
{
}

CaptureWriter::~CaptureWriter()
{
    // Both pointers are null after close(), so nothing is closed twice. A write failure met here
    // goes unreported, so call close() to learn of it.
    if (dumper_)
        pcap_dump_close(dumper_);
    if (handle_)
        pcap_close(handle_);
}

std::unique_ptr<CaptureWriter> CaptureWriter::create(const std::string &path, std::string &error)
{
    return create(path, path, error);
}

std::unique_ptr<CaptureWriter> CaptureWriter::create(const std::string &path,
                                                     const std::string &name, std::string &error)
{
    pcap *handle = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, static_cast<int>(snap_length),
                                                        PCAP_TSTAMP_PRECISION_MICRO);
    if (!handle) {
        error = name + ": cannot set up a capture";
        return nullptr;
    }
    pcap_dumper *dumper = pcap_dump_open(handle, path.c_str());
    if (!dumper) {
        error = name + ": " + pcap_geterr(handle);
        pcap_close(handle);
        return nullptr;
    }
    return std::unique_ptr<CaptureWriter>(new CaptureWriter(handle, dumper, name));
}

void CaptureWriter::write(uint64_t ts_us, std::span<const uint8_t> bytes)
{
    struct pcap_pkthdr hdr {};
    hdr.ts.tv_sec = static_cast<time_t>(ts_us / 1000000u);
    hdr.ts.tv_usec = static_cast<suseconds_t>(ts_us % 1000000u);
    hdr.len = static_cast<bpf_u_int32>(bytes.size());
    // A frame of 262148 bytes is stored as 262144 with len still 262148, and counts in
    // frames_cut_.
    hdr.caplen = std::min<bpf_u_int32>(hdr.len, snap_length);
    // pcap_dump() returns no result; a failed write shows up in close(). The dumper must still be
    // open.
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &hdr, bytes.data());
    frames_++;
    if (hdr.caplen < hdr.len)
        frames_cut_++;
}

bool CaptureWriter::close(std::string &error)
{
    bool ok = true;
    if (dumper_) {
        // The stream belongs to the dumper, so its error flag has to be read before
        // pcap_dump_close(). A second close() finds null pointers and returns true.
        FILE *fp = pcap_dump_file(dumper_);
        if (pcap_dump_flush(dumper_) != 0 || ferror(fp)) {
            error = name_ + ": write error";
            ok = false;
        }
        pcap_dump_close(dumper_);
        dumper_ = nullptr;
    }
    if (handle_) {
        pcap_close(handle_);
        handle_ = nullptr;
    }
    return ok;
}

// Add all readers before the first next(): that call alone loads the first frames, and a reader
// added later would never be advanced.
void FrameMerge::add(std::unique_ptr<CaptureReader> reader)
{
    inputs_.push_back({std::move(reader), std::nullopt});
}

void FrameMerge::advance(Input &in)
{
    CapturedFrame f;
    if (in.reader->next(f))
        in.head = f;
    else
        in.head.reset();
}

bool FrameMerge::next(Frame &out)
{
    if (!started_) {
        started_ = true;
        for (auto &in : inputs_)
            advance(in);
    } else if (consumed_) {
        // Only now may the reader reuse the buffer of the frame handed out last.
        advance(inputs_[*consumed_]);
    }
    consumed_.reset();
    // Here consumed_ serves as the best input so far. The strict < lets the earlier input win a
    // tie: heads at 10, 7 and 7 give input 1.
    for (size_t i = 0; i < inputs_.size(); i++) {
        const auto &head = inputs_[i].head;
        if (head && (!consumed_ || head->ts_us < inputs_[*consumed_].head->ts_us))
            consumed_ = i;
    }
    if (!consumed_)
        return false;
    out.frame = *inputs_[*consumed_].head;
    out.input = *consumed_;
    return true;
}

// A failed input just stops supplying frames while the others go on, so the list is complete only
// once next() has returned false.
std::vector<std::string> FrameMerge::errors() const
{
    std::vector<std::string> errors;
    for (const auto &in : inputs_)
        if (!in.reader->error().empty())
            errors.push_back(in.reader->error());
    return errors;
}

} // namespace vok::tools
