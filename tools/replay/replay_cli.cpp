/*
 * Turns the options of the `replay` subcommand into one engine run. The scenario text comes from
 * the built-in copy, a file or standard input, and is loaded first because --in arguments are
 * checked against its devices. The captures are then listed as sources, opened and passed to
 * run_replay, and the summary goes to standard output. The helpers return false with `error` set,
 * which run_replay_command prints last; a failure before run_replay ends with exit_bad_input.
 */
#include "replay/replay_cli.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "replay/capture_inputs.hpp"
#include "replay/embedded.hpp"
#include "replay/progress.hpp"
#include "replay/replay_run.hpp"

namespace vok::tools {

namespace {

constexpr std::string_view stdin_scenario_name = "(standard input)";

// Every line of an error text starts with the command's name.
void print_error_lines(const std::string &text)
{
    // A last line without a newline is printed too, and a newline at the very end adds no empty
    // line. Empty text prints nothing.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::fprintf(stderr, "vok replay: %s\n", text.substr(at, end - at).c_str());
        at = end + 1;
    }
}

// `base_dir` stays empty for the built-in scenario, whose captures are found by name among the
// embedded files instead.
struct ScenarioSource {
    std::string origin; // for messages
    std::string text;
    std::filesystem::path base_dir; // where relative capture names are looked up
    bool embedded = false;
};

// On failure `error` holds the closing line for the caller to print; the details of an unreadable
// text have already been printed here.
bool read_scenario(const ReplayArgs &args, ScenarioSource &src, std::string &error)
{
    if (!args.scenario) {
        const EmbeddedFile *f = embedded_file("scenario.json");
        if (!f) {
            error = "this vok was built without the home-router example; give --scenario FILE";
            return false;
        }
        src.origin = std::string(embedded_scenario_name);
        src.text.assign(reinterpret_cast<const char *>(f->bytes), f->size);
        src.embedded = true;
        return true;
    }
    // "-" is standard input; its capture names are taken from the current directory.
    const bool from_stdin = *args.scenario == "-";
    src.origin = from_stdin ? std::string(stdin_scenario_name) : *args.scenario;
    // Declared outside the branch because `in` below may refer to it; for standard input it stays
    // unopened.
    std::ifstream file;
    if (!from_stdin) {
        file.open(*args.scenario, std::ios::binary);
        if (!file) {
            error = *args.scenario + ": cannot read the scenario";
            return false;
        }
    }
    std::istream &in = from_stdin ? std::cin : file;
    std::string what;
    if (!read_scenario_text(in, src.text, what)) {
        print_error_lines(format_problems(src.origin, {{"$", what}}));
        error = "the scenario was refused; nothing ran";
        return false;
    }
    // An empty directory leaves relative names to the current directory. A scenario a/b.json that
    // names c.pcap gives a/c.pcap.
    src.base_dir = from_stdin ? std::filesystem::path()
                              : std::filesystem::path(*args.scenario).parent_path();
    return true;
}

std::string device_names(const Scenario &s)
{
    std::string names;
    for (const auto &d : s.devices)
        if (!d.is_vlan)
            names += (names.empty() ? "" : ", ") + d.name;
    return names;
}

// The name of a capture in the verdicts' source column: its file name, with
// a control character (a tab or a newline, which would break the line of
// verdicts.tsv) written as \t, \n or \xNN.
std::string source_label(const std::string &file)
{
    std::string label;
    // The unsigned type matters: where char is signed, bytes from 0x80 up, as in UTF-8 names,
    // would be negative, compare below 0x20 and be escaped.
    for (unsigned char c : std::filesystem::path(file).filename().string()) {
        if (c == '\t') {
            label += "\\t";
        } else if (c == '\n') {
            label += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            label += hex;
        } else {
            label += static_cast<char>(c);
        }
    }
    return label;
}

// --in DEV=FILE: captures given on the command line, in place of the scenario's.
bool command_line_sources(const ReplayArgs &args, const Scenario &s,
                          std::vector<CaptureSource> &sources, std::string &error)
{
    for (const std::string &arg : args.inputs) {
        // The first = divides the argument, so a file name may hold more of them: eth0=a=b.pcap is
        // the file a=b.pcap on eth0. An empty half on either side is an error.
        auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
            error = "--in " + arg + ": expected DEV=FILE.pcap";
            return false;
        }
        std::string dev = arg.substr(0, eq), file = arg.substr(eq + 1);
        auto index = s.device_index(dev);
        if (!index) {
            error = "--in " + arg + ": unknown device \"" + dev +
                    "\" (devices: " + device_names(s) + ")";
            return false;
        }
        if (s.devices[*index].is_vlan) {
            error = "--in " + arg + ": \"" + dev +
                    "\" is a VLAN device; its frames are received on its real device";
            return false;
        }
        // The path is passed on as given, not joined with the scenario's directory.
        sources.push_back({*index, file, source_label(file), "--in " + arg, {}, false});
    }
    return true;
}

bool scenario_sources(const ScenarioSource &src, const Scenario &s,
                      std::vector<CaptureSource> &sources, std::string &error)
{
    for (const Capture &c : s.captures) {
        CaptureSource source{
            c.dev, c.file,      source_label(c.file), src.origin + ": " + c.path + ".file",
            {},    src.embedded};
        if (src.embedded) {
            const EmbeddedFile *f = embedded_file(c.file);
            if (!f) {
                error = source.where + ": no such capture in the built-in example";
                return false;
            }
            source.built_in = {f->bytes, f->size};
        } else if (!std::filesystem::path(c.file).is_absolute()) {
            source.path = (src.base_dir / c.file).string();
        }
        sources.push_back(std::move(source));
    }
    return true;
}

int fail(int code, const std::string &message)
{
    std::fprintf(stderr, "vok replay: %s\n", message.c_str());
    return code;
}

} // namespace

int run_replay_command(const ReplayArgs &args)
{
    ScenarioSource src;
    std::string error;
    if (!read_scenario(args, src, error))
        return fail(exit_bad_input, error);
    LoadResult loaded = load_scenario(src.text);
    if (!loaded.scenario) {
        print_error_lines(format_problems(src.origin, loaded.problems));
        return fail(exit_bad_input, "the scenario was refused; nothing ran");
    }
    const Scenario &scenario = *loaded.scenario;

    std::vector<CaptureSource> sources;
    std::vector<ReplayInput> inputs;
    bool listed = args.inputs.empty() ? scenario_sources(src, scenario, sources, error)
                                      : command_line_sources(args, scenario, sources, error);
    std::vector<std::string> capture_warnings;
    // A failed listing skips the opening, so `error` keeps the first cause.
    if (!listed || !open_captures(sources, scenario, inputs, capture_warnings, error))
        return fail(exit_bad_input, error);
    if (inputs.empty())
        return fail(exit_bad_input,
                    "nothing to replay: the scenario names no captures; give --in DEV=FILE.pcap");

    ReplayOptions options;
    if (args.out_dir)
        options.out_dir = *args.out_dir;
    // The files this run reads are registered with the output directory as ones to keep intact, in
    // case --out names a directory that holds them. Standard input and built-in captures have no
    // path to register.
    if (args.scenario && *args.scenario != "-")
        options.read_files.push_back({*args.scenario, "--scenario " + *args.scenario});
    for (const CaptureSource &s : sources)
        if (!s.is_built_in)
            options.read_files.push_back({s.path, s.where});
    options.progress = Progress::stderr_is_terminal();
    Summary summary;
    summary.scenario = scenario.name;
    summary.origin = src.origin;
    // Set before the run, which appends its own, so these warnings come first.
    summary.warnings = std::move(capture_warnings);
    int rc = run_replay(scenario, std::move(inputs), options, summary, error);
    // run_replay gives this code when the output directory cannot be opened, before the engine is
    // built, so there is no summary to print.
    if (rc == exit_bad_input)
        return fail(rc, error);
    // A set-up the engine refused fed no frame: there is nothing to sum up.
    if (rc == exit_ok || rc == exit_capture_unreadable || summary.frames_in > 0) {
        // The flush below makes a buffered write fail here rather than at exit, and ferror catches
        // one that failed while fputs was still writing.
        std::fputs((args.json ? summary_json(summary) : summary_text(summary)).c_str(), stdout);
        // A summary that did not reach its reader (a full disk, a closed
        // pipe) is a failed run for a script that reads it.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            // Called for its message only: a failure code already in `rc` is kept, and a run that
            // was fine until now becomes exit_run_failed.
            fail(rc,
                 std::string("standard output: cannot write the summary: ") + std::strerror(errno));
            if (rc == exit_ok)
                return exit_run_failed;
        }
    }
    if (rc != exit_ok)
        return fail(rc, error);
    return exit_ok;
}

void register_replay(CLI::App &app)
{
    // Shared because it is used after this function has returned: CLI11 keeps references to the
    // fields, and the callback's copy of the pointer keeps them alive.
    auto args = std::make_shared<ReplayArgs>();
    CLI::App *cmd = app.add_subcommand(
        "replay", "Feed captured frames to the engine on the platform model and report what it did");
    cmd->add_option(
           "--scenario", args->scenario,
           "Scenario file (JSON, see docs/replay.md), - for standard input; default: the built-in home-router example")
        ->type_name("FILE");
    // Without allow_extra_args(false), an option bound to a vector would take the arguments after
    // its value as further captures.
    cmd->add_option("--in", args->inputs,
                    "Frames received on device DEV (repeatable); default: the scenario's captures")
        ->type_name("DEV=FILE.pcap")
        ->allow_extra_args(false);
    cmd->add_option(
           "--out", args->out_dir,
           "Directory for the transmitted frames, slowpath.pcap, verdicts.tsv, replay.pcapng, report.html, ipc, pppox_stat and log.txt")
        ->type_name("DIR");
    cmd->add_flag("--json", args->json, "Print the summary as JSON");
    cmd->callback([args] {
        int rc = run_replay_command(*args);
        if (rc != exit_ok)
            throw CLI::RuntimeError(rc);
    });
}

} // namespace vok::tools
