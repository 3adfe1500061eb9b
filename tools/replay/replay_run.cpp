#include "replay/replay_run.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/jiffies.h"
#include "platform/log.h"
#include "platform/skbuff.h"
#include "replay/accounting.hpp"
#include "replay/frame_facts.hpp"
#include "replay/model_router.hpp"
#include "replay/out_manifest.hpp"
#include "replay/output_dir.hpp"
#include "replay/pcapng.hpp"
#include "replay/progress.hpp"
#include "replay/report_page.hpp"
#include "vok/counters.h"

namespace vok::tools {

namespace {

constexpr unsigned long ticks_per_second = 100;
constexpr uint64_t us_per_tick = 1000000 / ticks_per_second;
// Changed refusals are listed one by one up to this many, then counted.
constexpr size_t changed_refusals_listed = 5;

Counters read_counters()
{
    Counters c;
    std::copy(vok_hit_cnt, vok_hit_cnt + VOK_HIT_COUNTERS, c.begin());
    return c;
}

bool moved_any(const std::vector<unsigned> &moved, std::initializer_list<vok_hit_counter> which)
{
    return std::any_of(moved.begin(), moved.end(), [&](unsigned p) {
        return std::any_of(which.begin(), which.end(),
                           [&](vok_hit_counter h) { return unsigned{h} == p; });
    });
}

// A consumed frame went through a tunnel path when it moved the tunnel
// receive counter or a tunnel transmit counter.
bool took_tunnel_path(const std::vector<unsigned> &moved)
{
    return moved_any(moved, {VOK_HIT_pppox_forward, VOK_HIT_px_l2tp_xmited, VOK_HIT_px_l2tp_fail,
                             VOK_HIT_px_pptp_xmited, VOK_HIT_px_pptp_fail, VOK_HIT_px_pppoe_xmited,
                             VOK_HIT_px_pppoe_fail, VOK_HIT_px_unknown_proto});
}

// Everything the run writes, through the output directory: opened before
// anything runs, put in place by commit() once all of it was written.
class Outputs {
public:
    static constexpr const char *annotated_name = "replay.pcapng";
    static constexpr const char *report_name = "report.html";

    bool open(const std::filesystem::path &dir, const Scenario &scenario,
              const std::vector<ReadFile> &read_files, std::string &error)
    {
        if (!dir_.open(dir, error))
            return false;
        for (const ReadFile &f : read_files)
            dir_.keep_intact(f.path, f.what);
        devices_.resize(scenario.devices.size());
        for (size_t i = 0; i < scenario.devices.size(); i++)
            if (!scenario.devices[i].is_vlan &&
                !(devices_[i] = create(scenario.devices[i].name, error)))
                return false;
        if (!(slowpath_ = create("slowpath", error)))
            return false;
        if (!open_text("verdicts.tsv", verdicts_, error) || !open_text("log.txt", log_, error) ||
            !open_text(annotated_name, annotated_file_, error))
            return false;
        // The outputs written at the end, and the captures of VLAN devices
        // (made when first sent on): what stands in their way is found now,
        // before anything runs.
        for (const char *late : {"ipc", "pppox_stat", report_name, manifest_name})
            if (!dir_.can_place(late, error))
                return false;
        for (const NetDevice &d : scenario.devices)
            if (d.is_vlan && !dir_.can_place(d.name + ".pcap", error))
                return false;
        annotated_.emplace(annotated_file_, "vok replay");
        interface_of_.resize(scenario.devices.size());
        for (size_t i = 0; i < scenario.devices.size(); i++)
            if (!scenario.devices[i].is_vlan)
                interface_of_[i] = annotated_->add_interface(scenario.devices[i].name);
        return true;
    }

    // The annotated capture, and the interface of a receiving device in it.
    PcapngWriter *annotated() { return annotated_ ? &*annotated_ : nullptr; }
    uint32_t interface_of(size_t device) const { return interface_of_[device]; }

    // The names of the files written so far, for the manifest.
    const std::vector<std::string> &written() const { return written_; }

    bool active() const { return dir_.active(); }
    const OutputDir &dir() const { return dir_; }

    // The capture of a device; one for a VLAN device is made on first use.
    // One that cannot be made fails the run at close().
    CaptureWriter *device(size_t index, const Scenario &scenario)
    {
        if (!active())
            return nullptr;
        if (!devices_[index] && late_error_.empty())
            devices_[index] = create(scenario.devices[index].name, late_error_);
        return devices_[index].get();
    }
    CaptureWriter *slowpath() { return slowpath_.get(); }
    std::ofstream &verdicts() { return verdicts_; }
    std::ofstream &log() { return log_; }

    bool write_text(const std::string &name, const std::string &text, std::string &error)
    {
        if (name != manifest_name)
            written_.push_back(name);
        return dir_.write_file(name, text, error);
    }

    // Closes every output; false with `error` set when one could not be
    // written.  Frames that had to be cut in a capture are named in
    // `warnings`.
    bool close(std::string &error, std::vector<std::string> &warnings)
    {
        bool ok = late_error_.empty();
        if (!ok)
            error = late_error_;
        for (auto &w : devices_)
            if (w)
                ok = close_capture(*w, error, warnings) && ok;
        if (slowpath_)
            ok = close_capture(*slowpath_, error, warnings) && ok;
        for (auto *f : {&verdicts_, &log_, &annotated_file_}) {
            if (!f->is_open())
                continue;
            f->close();
            if (!*f) {
                error = dir_.path().string() + ": write error";
                ok = false;
            }
        }
        return ok;
    }

    // Puts the closed outputs in place: only a run that got to its end does.
    bool commit(std::string &error) { return dir_.commit(error); }

private:
    std::unique_ptr<CaptureWriter> create(const std::string &dev, std::string &error)
    {
        const std::string name = dev + ".pcap";
        written_.push_back(name);
        auto temp = dir_.add(name, error);
        if (!temp)
            return nullptr;
        return CaptureWriter::create(temp->string(), (dir_.path() / name).string(), error);
    }

    bool close_capture(CaptureWriter &w, std::string &error, std::vector<std::string> &warnings)
    {
        if (w.frames_cut())
            warnings.push_back(w.name() + ": " + std::to_string(w.frames_cut()) +
                               " frames longer than " + std::to_string(pcap_record_max) +
                               " bytes are written cut to that length (the most a pcap record "
                               "holds)");
        return w.close(error);
    }

    bool open_text(const std::string &name, std::ofstream &f, std::string &error)
    {
        written_.push_back(name);
        auto temp = dir_.add(name, error);
        if (!temp)
            return false;
        f.open(*temp, std::ios::binary | std::ios::trunc);
        if (!f) {
            error = (dir_.path() / name).string() + ": cannot create the file";
            return false;
        }
        return true;
    }

    OutputDir dir_;
    std::string late_error_;
    std::vector<std::unique_ptr<CaptureWriter>> devices_;
    std::unique_ptr<CaptureWriter> slowpath_;
    std::ofstream verdicts_;
    std::ofstream log_;
    std::ofstream annotated_file_;
    std::optional<PcapngWriter> annotated_;
    std::vector<uint32_t> interface_of_;
    std::vector<std::string> written_;
};

class Replay : public TransmitSink {
public:
    Replay(const Scenario &scenario, Summary &summary)
        : scenario_(scenario), summary_(summary), accounting_(scenario),
          transmitted_(scenario.devices.size(), 0), own_source_(scenario.devices.size(), 0),
          received_(scenario.devices.size(), 0), cut_(scenario.devices.size(), 0)
    {
        for (const NetDevice &d : scenario.devices)
            if (!d.is_vlan)
                summary.devices.push_back({d.name, 0, 0});
    }

    Outputs &outputs() { return outputs_; }

    void on_transmit(size_t device, const sk_buff *skb) override
    {
        line_.egress.push_back(scenario_.devices[device].name);
        transmitted_[device]++;
        if (CaptureWriter *w = outputs_.device(device, scenario_))
            w->write(ts_us_, {skb->data, skb->len});
    }

    void run(ModelRouter &router, FrameMerge &merge, const std::vector<ReplayInput> &inputs,
             Progress &progress)
    {
        if (outputs_.active())
            outputs_.verdicts() << verdict_header();
        FrameMerge::Frame f;
        uint64_t number = 0;
        while (merge.next(f)) {
            const ReplayInput &in = inputs[f.input];
            if (number == 0)
                first_ts_us_ = f.frame.ts_us;
            ts_us_ = f.frame.ts_us;
            line_ = VerdictLine{};
            line_.frame = ++number;
            line_.time_us = std::max(ts_us_, first_ts_us_) - first_ts_us_;
            line_.dev = scenario_.devices[in.dev].name;
            line_.source = in.label + "#" + std::to_string(f.frame.number);
            const FrameFacts facts = read_frame_facts(f.frame.bytes);
            line_.flow = describe_frame(facts);
            received_[in.dev]++;
            const bool own_source = facts.has_ethernet && facts.src == scenario_.devices[in.dev].mac;
            own_source_[in.dev] += own_source ? 1 : 0;
            if (f.frame.bytes.size() < f.frame.wire_len) {
                line_.verdict = Verdict::skipped;
                cut_[in.dev]++;
            } else {
                offer(router, in.dev, f.frame.bytes);
            }
            const auto entry = accounting_.entry_of(facts, line_);
            if (entry)
                line_.entry = accounting_.label(*entry);
            accounting_.count(facts, f.frame.bytes.size(), line_, entry, own_source);
            summary_.count(line_);
            if (outputs_.active()) {
                outputs_.verdicts() << verdict_line(line_);
                outputs_.annotated()->add_frame(outputs_.interface_of(in.dev), ts_us_, f.frame.bytes,
                                                f.frame.wire_len, frame_comment(line_));
            }
            drain_log();
            progress.tick(number);
        }
        progress.finish();
        if (changed_refusals_ > changed_refusals_listed)
            summary_.warnings.push_back(std::to_string(changed_refusals_) +
                                        " refused frames in all were changed by the engine");
        warn_of_own_frames();
        warn_of_cut_frames();
        accounting_.fill(summary_);
    }

    // Moves the engine's new log lines to log.txt.  A line still being
    // written stays in the log until it is complete.
    void drain_log()
    {
        size_t n = klog_line_count();
        for (; log_lines_done_ < n; log_lines_done_++)
            if (outputs_.active())
                outputs_.log() << klog_line(log_lines_done_) << '\n';
        if (klog_pending()[0] == '\0') {
            klog_clear();
            log_lines_done_ = 0;
        }
    }

    // Frames transmitted per device: every real device, and the VLAN
    // devices that were sent on.
    void fill_egress()
    {
        for (size_t i = 0; i < scenario_.devices.size(); i++)
            if (!scenario_.devices[i].is_vlan || transmitted_[i])
                summary_.egress.emplace_back(scenario_.devices[i].name, transmitted_[i]);
    }

private:
    // A port's capture that holds frames with the port's own source
    // address holds what it sent too: tcpdump captures both directions
    // unless told otherwise.
    void warn_of_own_frames()
    {
        for (size_t i = 0; i < scenario_.devices.size(); i++) {
            if (!own_source_[i])
                continue;
            const NetDevice &d = scenario_.devices[i];
            summary_.warnings.push_back(
                d.name + ": " + std::to_string(own_source_[i]) + " of its " +
                std::to_string(received_[i]) + " frames come from its own address " +
                format_mac(d.mac) +
                ": the capture holds what the device sent as well as what it received; capture "
                "each port inbound only, with `tcpdump -Q in -i PORT`");
        }
    }

    // Frames a capture holds only in part (taken with a short snap length,
    // tcpdump -s 96 say) say nothing about the fast path, and the entries
    // they would have reached look unused.
    void warn_of_cut_frames()
    {
        for (size_t i = 0; i < scenario_.devices.size(); i++)
            if (cut_[i])
                summary_.warnings.push_back(
                    scenario_.devices[i].name + ": " + std::to_string(cut_[i]) + " of its " +
                    std::to_string(received_[i]) +
                    " frames are cut in the capture (its snap length was shorter than the frame) and were "
                    "not replayed: capture whole frames (tcpdump keeps them unless given a short -s)");
    }

    void offer(ModelRouter &router, size_t dev, std::span<const uint8_t> bytes)
    {
        jiffies = ticks_ = ticks_at(ts_us_, first_ts_us_, ticks_);
        sk_buff *skb = skb_alloc_rx(bytes.data(), static_cast<unsigned>(bytes.size()), 0);
        if (!skb) {
            summary_.warnings.push_back("frame " + std::to_string(line_.frame) +
                                        ": no packet buffer; frame not offered");
            line_.verdict = Verdict::skipped;
            return;
        }
        Counters before = read_counters();
        int rc = router.forward(dev, skb);
        line_.counters = moved_counters(before, read_counters());
        if (rc == ZUTE_ERROR) {
            line_.verdict = Verdict::refused;
            take_refused(skb, bytes);
            return;
        }
        // Any other result hands the frame over to the engine for good.
        if (line_.egress.empty())
            line_.verdict = Verdict::discarded;
        else
            line_.verdict = took_tunnel_path(line_.counters) ? Verdict::tunnel : Verdict::forwarded;
    }

    // A refused frame goes up the normal stack, which is where the replay
    // lets go of it.
    void take_refused(sk_buff *skb, std::span<const uint8_t> original)
    {
        std::span<const uint8_t> now(skb->data, skb->len);
        if (!std::equal(now.begin(), now.end(), original.begin(), original.end())) {
            if (++changed_refusals_ <= changed_refusals_listed)
                summary_.warnings.push_back("frame " + std::to_string(line_.frame) + " (" +
                                            line_.source + ") was refused but changed");
        }
        if (CaptureWriter *w = outputs_.slowpath())
            w->write(ts_us_, now);
        kfree_skb(skb);
    }

    const Scenario &scenario_;
    Summary &summary_;
    Accounting accounting_;
    Outputs outputs_;
    VerdictLine line_;
    uint64_t ts_us_ = 0;
    uint64_t first_ts_us_ = 0;
    unsigned long ticks_ = 0;
    size_t log_lines_done_ = 0;
    size_t changed_refusals_ = 0;
    std::vector<uint64_t> transmitted_;
    std::vector<uint64_t> own_source_;
    std::vector<uint64_t> received_;
    std::vector<uint64_t> cut_; // frames cut in the capture, per receiving device
};

} // namespace

unsigned long ticks_at(uint64_t ts_us, uint64_t first_ts_us, unsigned long previous)
{
    uint64_t since = ts_us > first_ts_us ? ts_us - first_ts_us : 0;
    return std::max(previous, static_cast<unsigned long>(1 + since / us_per_tick));
}

int run_replay(const Scenario &scenario, std::vector<ReplayInput> inputs,
               const ReplayOptions &options, Summary &summary, std::string &error)
{
    Replay replay(scenario, summary);
    if (options.out_dir) {
        if (!replay.outputs().open(*options.out_dir, scenario, options.read_files, error))
            return exit_bad_input;
        summary.out_dir = options.out_dir->string();
    }
    std::unique_ptr<ModelRouter> router = ModelRouter::build(scenario, replay, error,
                                                             summary.warnings);
    if (!router)
        return exit_run_failed;
    replay.drain_log();

    FrameMerge merge;
    for (auto &in : inputs)
        merge.add(std::move(in.reader));
    Progress progress(options.progress);
    replay.run(*router, merge, inputs, progress);
    const std::vector<std::string> read_errors = merge.errors();
    for (const auto &e : read_errors)
        summary.warnings.push_back("incomplete replay: " + e +
                                   "; the rest of that capture was not replayed");

    summary.counters = read_counters();
    replay.fill_egress();
    bool written = true;
    Outputs &out = replay.outputs();
    if (out.active())
        written = out.write_text("ipc", router->read_status("ipc"), error) &&
                  out.write_text("pppox_stat", router->read_status("pppox_stat"), error);
    router->teardown(summary.warnings);
    replay.drain_log();
    std::string close_error;
    if (!out.close(close_error, summary.warnings) && written) {
        error = close_error;
        written = false;
    }
    if (!written)
        return exit_run_failed;
    if (out.active()) {
        // The page is written last, with everything the run found, the
        // tidying of the directory included.  The run's own temporary
        // files are no strangers there.
        std::vector<std::string> files = out.written();
        files.push_back(Outputs::report_name);
        std::vector<std::string> present = files;
        for (const auto &temp : out.dir().temporary_names())
            present.push_back(temp);
        OutputTidying tidying = plan_tidying(*options.out_dir, present);
        std::erase_if(tidying.stale, [&](const std::string &name) {
            return out.dir().is_kept(*options.out_dir / name);
        });
        for (auto &w : tidying_warnings(*options.out_dir, tidying))
            summary.warnings.push_back(std::move(w));
        if (!out.write_text(Outputs::report_name, report_page(summary), error) ||
            !out.write_text(manifest_name, manifest_text(files), error) || !out.commit(error))
            return exit_run_failed;
        remove_stale(*options.out_dir, tidying);
    }
    if (!read_errors.empty()) {
        error = "incomplete replay: " + read_errors.front() +
                "; the frames read before it were replayed and written";
        return exit_capture_unreadable;
    }
    return exit_ok;
}

} // namespace vok::tools
