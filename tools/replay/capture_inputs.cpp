/*
 * Turns the list of capture sources into open readers, each tied to the device that is to receive
 * its frames. open_captures first refuses repeated captures, then looks into each pcapng file to
 * see which interfaces its frames came from: several interfaces are split into one reader each,
 * and a single one only has its name compared with the device. Last, it checks all inputs together
 * for devices fed more than once. Failures end the work with false and a text in error, while
 * doubtful cases only add warnings.
 */
#include "replay/capture_inputs.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include <sys/stat.h>

#include "replay/pcapng.hpp"

namespace vok::tools {

namespace {

// Device and inode together tell whether two paths lead to one file; size and regular decide
// whether a comparison of contents is possible and worthwhile.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    bool regular = false; // a file that can be read twice (not a pipe, <(...) say)
};

// stat follows symbolic links, so a link and its target get the same identity. On failure id is
// left as it was.
bool identify(const std::string &path, FileIdentity &id)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino, st.st_size, S_ISREG(st.st_mode)};
    return true;
}

// Two files of the same size compared block by block.
bool same_bytes(const std::string &a, const std::string &b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(64 * 1024), bb(64 * 1024);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // The counts are compared first because a last block is usually short, and the buffers
        // hold bytes of the block before it beyond that count.
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
        // A short read ends a stream. For files of exactly 64 KiB the first pass finds both
        // streams still good, and the second reads nothing from either and ends here with true.
        if (!fa || !fb)
            return !fa && !fb;
    }
}

bool refuse_repeated_files(const std::vector<CaptureSource> &sources, std::string &error)
{
    // Holds the identity of each file accepted so far with its index in sources, which the
    // messages need to say where the other one was given.
    std::vector<std::pair<FileIdentity, size_t>> seen;
    for (size_t i = 0; i < sources.size(); i++) {
        const CaptureSource &s = sources[i];
        // Built-in captures have no file to identify, so they are compared by path, and only with
        // each other.
        for (size_t j = 0; j < i && s.is_built_in; j++)
            if (sources[j].is_built_in && sources[j].path == s.path) {
                error = s.where + ": " + s.path + " is given twice (also " + sources[j].where +
                        "): a capture holds what one device received";
                return false;
            }
        FileIdentity id;
        if (s.is_built_in || !identify(s.path, id))
            continue; // opening it reports what is wrong
        for (const auto &[other, j] : seen) {
            const bool same_file = other.device == id.device && other.inode == id.inode;
            // Reading a pipe would use up its contents before the replay, so only regular files
            // are compared by bytes, and only when their sizes match. Two empty files count as
            // holding the same bytes.
            const bool comparable = other.regular && id.regular && other.size == id.size;
            // The identity test comes first, which spares reading a file against itself and also
            // catches a pipe given twice.
            if (same_file || (comparable && same_bytes(sources[j].path, s.path))) {
                const std::string what = sources[j].path == s.path ? " is given twice"
                                         : same_file ? " is the same file as " + sources[j].path
                                                     : " holds the same bytes as " + sources[j].path;
                error = s.where + ": " + s.path + what + " (" + sources[j].where +
                        "): a capture holds what one device received; give each capture once";
                return false;
            }
        }
        seen.emplace_back(id, i);
    }
    return true;
}

// Names for a message: the first ten, then how many more (a pcapng file
// may describe thousands of interfaces).
std::string joined(const std::vector<std::string> &names)
{
    constexpr size_t listed = 10;
    std::string out;
    for (size_t i = 0; i < names.size() && i < listed; i++)
        out += (out.empty() ? "" : ", ") + (names[i].empty() ? std::string("(no name)") : names[i]);
    if (names.size() > listed)
        out += " and " + std::to_string(names.size() - listed) + " more";
    return out;
}

std::string real_device_names(const Scenario &s)
{
    std::vector<std::string> names;
    for (const auto &d : s.devices)
        if (!d.is_vlan)
            names.push_back(d.name);
    return joined(names);
}

// Only a regular file is looked into before libpcap reads it: what is read
// from a pipe is gone.
bool starts_like_pcapng(const std::string &path)
{
    FileIdentity id;
    if (!identify(path, id) || !id.regular)
        return false;
    std::ifstream in(path, std::ios::binary);
    uint8_t head[4] = {};
    in.read(reinterpret_cast<char *>(head), sizeof head);
    // A file shorter than four bytes is not taken for pcapng and is left to the ordinary reader to
    // judge.
    return in.gcount() == sizeof head && looks_like_pcapng(head);
}

std::unique_ptr<CaptureReader> open_reader(const CaptureSource &s, std::string &error)
{
    std::string reason;
    auto reader = s.is_built_in ? CaptureReader::open_memory(s.path, s.built_in, reason)
                                : CaptureReader::open_file(s.path, reason);
    // A null result always comes with error set, so callers only pass the failure on.
    if (!reader)
        error = s.where + ": " + reason;
    return reader;
}

// A pcapng file whose frames come from several interfaces: one reader per
// interface, fed to the device of its name.
bool open_by_interface(const CaptureSource &s, const PcapngInterfaces &found,
                       const Scenario &scenario, std::vector<ReplayInput> &inputs, std::string &error)
{
    std::vector<std::string> names;
    std::vector<uint32_t> carrying;
    // The set reduces one number per frame to the distinct interfaces in ascending order: frames
    // from 2, 0, 2 give 0 and 2. carrying, names and devices are filled in this order and share
    // the index k.
    for (uint32_t id :
         std::set<uint32_t>(found.frame_interface.begin(), found.frame_interface.end())) {
        carrying.push_back(id);
        names.push_back(found.names[id]);
    }
    std::vector<size_t> devices;
    for (const auto &name : names) {
        // Every name is resolved before a reader is opened, so a file with one unknown interface
        // adds no inputs at all.
        auto dev = scenario.device_index(name);
        if (!dev || scenario.devices[*dev].is_vlan) {
            error = s.where + ": " + s.path + " holds the frames of " +
                    std::to_string(names.size()) + " interfaces (" + joined(names) +
                    ") whose names are not all devices of the scenario (devices: " +
                    real_device_names(scenario) +
                    "); give each interface's frames as a capture of their own, e.g. "
                    "tshark -r FILE -Y 'frame.interface_id == 0' -w PART.pcapng";
            return false;
        }
        devices.push_back(*dev);
    }
    // The names may all be devices and still leave out the one this capture was given for, which
    // would then get no frames from it.
    if (std::find(devices.begin(), devices.end(), s.dev) == devices.end()) {
        error = s.where + ": " + s.path + " holds the frames of the interfaces " + joined(names) +
                ", none of them " + scenario.devices[s.dev].name;
        return false;
    }
    // One copy of the per-frame interface numbers is shared by all readers of the file, since it
    // can be as long as the capture.
    auto frame_interface = std::make_shared<const std::vector<uint32_t>>(found.frame_interface);
    for (size_t k = 0; k < carrying.size(); k++) {
        // Each interface gets a reader of its own on the same file, so that every device has its
        // own position in it. Starting several is possible because only regular files get this
        // far.
        auto reader = open_reader(s, error);
        if (!reader)
            return false;
        reader->keep_interface(frame_interface, carrying[k]);
        inputs.push_back({devices[k], s.label, std::move(reader)});
    }
    return true;
}

// A capture of one interface whose name is another device of the scenario
// than the one it is given for: the captures may have been swapped.
void warn_of_another_device(const CaptureSource &s, const std::string &interface,
                            const Scenario &scenario, std::vector<std::string> &warnings)
{
    auto dev = scenario.device_index(interface);
    // A name the scenario does not know proves nothing, as captures are often taken on another
    // machine, so it passes without a warning.
    if (!dev || *dev == s.dev || scenario.devices[*dev].is_vlan)
        return;
    warnings.push_back(s.where + ": " + s.path + " was captured on interface " + interface +
                       ", which is another device of the scenario than " +
                       scenario.devices[s.dev].name +
                       ", the one it is given for: are the captures swapped?");
}

// A device fed by several captures gets their frames merged in time
// order, which is right for the parts of one capture; when two of them hold
// the same traffic (a pcapng of several interfaces given for one device as
// well as another device's own capture, say), each frame comes twice.
void warn_of_devices_fed_twice(const std::vector<ReplayInput> &inputs, const Scenario &scenario,
                               std::vector<std::string> &warnings)
{
    // Works on the finished inputs, so it also sees devices fed by a split pcapng file, which the
    // list of sources alone would not show.
    for (size_t dev = 0; dev < scenario.devices.size(); dev++) {
        std::vector<std::string> labels;
        for (const ReplayInput &in : inputs)
            if (in.dev == dev)
                labels.push_back(in.label);
        if (labels.size() > 1)
            warnings.push_back(
                scenario.devices[dev].name + " receives the frames of " +
                std::to_string(labels.size()) + " captures (" + joined(labels) +
                "), merged in time order: when two of them hold the same traffic, it is replayed twice");
    }
}

} // namespace

bool open_captures(const std::vector<CaptureSource> &sources, const Scenario &scenario,
                   std::vector<ReplayInput> &inputs, std::vector<std::string> &warnings,
                   std::string &error)
{
    // Runs before any reader is opened, so a repeated capture leaves inputs as it was. A later
    // failure can leave readers already added to inputs.
    if (!refuse_repeated_files(sources, error))
        return false;
    for (const CaptureSource &s : sources) {
        if (!s.is_built_in && starts_like_pcapng(s.path)) {
            std::string reason;
            auto found = read_pcapng_interfaces(s.path, reason);
            if (!found) {
                error = s.where + ": " + reason;
                return false;
            }
            // Only interfaces with frames count: a file that describes five but holds frames of
            // one is treated as a capture of one.
            const std::set<uint32_t> carrying(found->frame_interface.begin(),
                                              found->frame_interface.end());
            if (carrying.size() > 1) {
                if (!open_by_interface(s, *found, scenario, inputs, error))
                    return false;
                // The readers of this file have been added already; going on would add its frames
                // a second time.
                continue;
            }
            // A file without frames has no interface to compare and is simply opened below.
            if (carrying.size() == 1)
                warn_of_another_device(s, found->names[*carrying.begin()], scenario, warnings);
        }
        auto reader = open_reader(s, error);
        if (!reader)
            return false;
        inputs.push_back({s.dev, s.label, std::move(reader)});
    }
    warn_of_devices_fed_twice(inputs, scenario, warnings);
    return true;
}

} // namespace vok::tools
