// Cost of one frame through `forward`, the floors it is measured against,
// and the cost of filling and emptying a large connection cache.
//
// The frame cases and their worlds are in forward_world.hpp; each frame
// case runs at the sizes it names.  Table cases (time only): ipc_add of
// 1000000 entries into an empty cache, ipc_delete of them all again, and
// brc_delete and brc_add of one bridge entry beside 1 or 1000000
// connection entries.
//
// Without arguments, or with Google Benchmark's own flags, runs the timed
// benchmarks.  With --case=<name> --entries=<n> --frames=<k> it sends k
// frames of one case and nothing else, for bench/callgrind.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "forward_world.hpp"

namespace {

using namespace vok::bench;

void run_case(benchmark::State &state, Case c)
{
    World world(c, static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(world.send());
    state.SetItemsProcessed(state.iterations());
}

// A loaded module with one client and an empty cache, and the records of
// n distinct connections.
class FillWorld {
public:
    explicit FillWorld(int n)
    {
        kernel_model_reset();
        random_model_fix(1); // the same index layout, so the same count, in every run
        if (kmod_load(&vok_module) != 0)
            exit(1);
        osh_ = osl_attach("bench");
        vi_ = vok_attach_fn(osh_, "eth0", nullptr, nullptr, nullptr);
        recs_.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            vok_ipc_t &r = recs_[static_cast<size_t>(i)];
            r.sip = wire32(ip4(198, 18, static_cast<uint8_t>(i >> 16), 1));
            r.dip = wire32(ip4(198, 19, 0, 20));
            r.sp = wire16(static_cast<uint16_t>(i));
            r.dp = wire16(443);
            r.proto = 6;
        }
    }
    ~FillWorld()
    {
        kmod_unload(&vok_module);
        osl_detach(osh_);
        kernel_model_reset();
    }
    FillWorld(const FillWorld &) = delete;
    FillWorld &operator=(const FillWorld &) = delete;

    void add_all()
    {
        for (const vok_ipc_t &r : recs_)
            if (vi_->fn.ipc_add(vi_, &r) != 0)
                exit(1);
    }
    void delete_all()
    {
        for (const vok_ipc_t &r : recs_)
            if (vi_->fn.ipc_delete(vi_, r.sip, r.dip, r.proto, r.sp, r.dp) != 0)
                exit(1);
    }
    // Deletes a bridge entry that no connection names and adds it again.
    void bridge_cycle()
    {
        vok_brc_t b{};
        const uint8_t ea[6] = {0x02, 0x10, 0, 0, 0, 1};
        std::memcpy(b.ea, ea, sizeof ea);
        vi_->fn.brc_delete(vi_, ea);
        if (vi_->fn.brc_add(vi_, &b) != 0)
            exit(1);
    }

private:
    osl_t *osh_ = nullptr;
    vok_t *vi_ = nullptr;
    std::vector<vok_ipc_t> recs_;
};

// Only `timed` is measured; the world is built and torn down around it.
template <class Prepare, class Timed>
void run_table_case(benchmark::State &state, Prepare prepare, Timed timed)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto w = std::make_unique<FillWorld>(static_cast<int>(state.range(0)));
        prepare(*w);
        state.ResumeTiming();
        timed(*w);
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
}

void run_add_all(benchmark::State &state)
{
    run_table_case(
        state, [](FillWorld &) {}, [](FillWorld &w) { w.add_all(); });
}

void run_delete_all(benchmark::State &state)
{
    run_table_case(
        state, [](FillWorld &w) { w.add_all(); }, [](FillWorld &w) { w.delete_all(); });
}

// brc_delete and brc_add of one bridge entry beside n connection entries.
void run_bridge_cycle(benchmark::State &state)
{
    FillWorld w(static_cast<int>(state.range(0)));
    w.add_all();
    for (auto _ : state)
        w.bridge_cycle();
    state.SetItemsProcessed(state.iterations());
}

constexpr int64_t conn_sizes[] = {1, 1000, 10000, 100000, 1000000};
constexpr int64_t bridge_sizes[] = {2, 1000, 65536};

void register_benchmarks()
{
    for (Case c : {Case::routed_nat_tcp, Case::routed_nat_tcp_retag, Case::bridged,
                   Case::refused_not_found}) {
        auto *b = benchmark::RegisterBenchmark(case_names[static_cast<int>(c)],
                                               [c](benchmark::State &s) { run_case(s, c); });
        if (c == Case::bridged)
            for (int64_t n : bridge_sizes)
                b->Arg(n);
        else
            for (int64_t n : conn_sizes)
                b->Arg(n);
    }
    for (Case c : {Case::floor, Case::floor_nat})
        benchmark::RegisterBenchmark(case_names[static_cast<int>(c)], [c](benchmark::State &s) {
            run_case(s, c);
        })->Arg(1);
    benchmark::RegisterBenchmark("ipc_add_all", run_add_all)
        ->Arg(1000000)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ipc_delete_all", run_delete_all)
        ->Arg(1000000)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("brc_delete_add", run_bridge_cycle)->Arg(1)->Arg(1000000);
}

// --case=<name> --entries=<n> --frames=<k>: k frames of one case, untimed.
bool run_frames_if_asked(int argc, char **argv)
{
    std::string name;
    long entries = 1, frames = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--case=", 0) == 0)
            name = a.substr(7);
        else if (a.rfind("--entries=", 0) == 0)
            entries = std::atol(a.c_str() + 10);
        else if (a.rfind("--frames=", 0) == 0)
            frames = std::atol(a.c_str() + 9);
    }
    if (name.empty())
        return false;
    for (int c = 0; c < static_cast<int>(Case::count); c++) {
        if (name != case_names[c])
            continue;
        World world(static_cast<Case>(c), static_cast<int>(entries));
        for (long i = 0; i < frames; i++)
            world.send();
        return true;
    }
    fprintf(stderr, "bench_forward: unknown case %s\n", name.c_str());
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (run_frames_if_asked(argc, argv))
        return 0;
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
