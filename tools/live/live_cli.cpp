// The live subcommands: `vok run` and `vok status`.
#include "live/live_cli.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "live_run.hpp"
#include "status_server.hpp"

namespace vok::tools {

namespace {

struct RunArgs {
    std::vector<std::string> ports;
    std::string name = "vok";
    bool keep_config = false;
};

struct StatusArgs {
    std::string name = "vok";
    bool reset = false;
};

void add_run(CLI::App &app)
{
    auto args = std::make_shared<RunArgs>();
    CLI::App *run = app.add_subcommand(
        "run", "Forward between real interfaces with the engine; the kernel's stack works on TAP twins");
    run->add_option("ports", args->ports, "ports to own, each PORT or PORT=TWIN (default twin vt-PORT)")
        ->required();
    run->add_option("--name", args->name, "instance name: status socket /run/vok/NAME.sock, nft table netdev NAME")
        ->capture_default_str();
    run->add_flag("--keep-config", args->keep_config,
                  "leave the ports' IPv4 addresses and routes where they are (the twins get none)");
    run->callback([args] {
        live::RunOptions opt;
        opt.name = args->name;
        opt.move_config = !args->keep_config;
        for (const std::string &text : args->ports) {
            live::PortSpec port_spec;
            if (!live::parse_port_spec(text, port_spec)) {
                std::fprintf(stderr, "vok run: \"%s\" is not PORT or PORT=TWIN\n", text.c_str());
                throw CLI::RuntimeError(2);
            }
            opt.ports.push_back(port_spec);
        }
        int rc = live::live_run(opt);
        if (rc != 0)
            throw CLI::RuntimeError(rc);
    });
}

void add_status(CLI::App &app)
{
    auto args = std::make_shared<StatusArgs>();
    CLI::App *status = app.add_subcommand("status", "Show the status texts of a running vok run");
    status->add_option("--name", args->name, "instance name given to vok run")->capture_default_str();
    status->add_flag("--reset", args->reset, "write \"reset_stat\" to both status files");
    status->callback([args] {
        std::string reply;
        live::Result r = live::status_request(live::status_socket_path(args->name),
                                              args->reset ? "reset" : "status", reply);
        if (!r) {
            std::fprintf(stderr, "vok status: %s\n", r.message().c_str());
            throw CLI::RuntimeError(1);
        }
        std::fwrite(reply.data(), 1, reply.size(), stdout);
    });
}

} // namespace

void register_live(CLI::App &app)
{
    add_run(app);
    add_status(app);
}

} // namespace vok::tools
