// What a filter decaying into silence costs against a busy one. Each
// iteration runs one second of audio at 44.1 kHz in vectors of 64: either
// full-scale noise (busy), or one impulse of 1 and then silence (decay), in
// which the state falls through the subnormal range. The host sets
// flush-to-zero and denormals-are-zero around the perform routines; the
// "noflush" runs turn that off to show what it saves.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kv/runner.hpp"
#include "kv/runtime.hpp"

namespace {

struct Case {
    const char* box;
    int inlets;
};

const Case kCases[] = {
    {"kv.flatlow~ 1000", 2},
    {"kv.flathigh~ 1000", 2},
    {"kv.flatband~ 1000 10", 3},
    {"kv.flatnotch~ 1000 10", 3},
    {"kv.bandsplit~ low 1000", 2},
    {"kv.bandsplit~ high 1000", 2},
};

constexpr int kVs = 64;
constexpr int kTicks = 44100 / kVs;  // one second

enum Input { Busy = 0,
             Decay = 1 };

void BM_Filter(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const auto input = static_cast<Input>(state.range(1));
    const bool flush = state.range(2) != 0;
    auto made = kv::Host::get().newBox(c.box);
    if (!made) {
        state.SkipWithError((std::string(c.box) + ": " + made.error).c_str());
        return;
    }
    kv::Box& box = *made.value;
    std::vector<float> noise(static_cast<size_t>(kTicks) * kVs);
    unsigned seed = 1;
    for (float& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    kv::RunOptions how;
    how.vs = kVs;
    how.flushDenormals = flush;
    auto started = kv::Runner::start(box, {true}, how);
    if (!started) {
        state.SkipWithError(("chain refused: " + started.error).c_str());
        return;
    }
    kv::Runner& runner = *started.value;
    float* in0 = runner.in(0);
    for (auto _ : state) {
        box.send("clear");
        for (int t = 0; t < kTicks; ++t) {
            if (input == Busy) {
                std::copy_n(noise.begin() + static_cast<long>(t) * kVs, kVs, in0);
            } else {
                std::fill(in0, in0 + kVs, 0.0f);
                if (t == 0) in0[0] = 1.0f;
            }
            runner.tick();
            benchmark::DoNotOptimize(runner.out(0));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kTicks * kVs);
    state.SetLabel(std::string(c.box) + (input == Busy ? ", busy" : ", decay") + (flush ? "" : ", noflush"));
}

void Args(benchmark::internal::Benchmark* b) {
    for (int c = 0; c < static_cast<int>(std::size(kCases)); ++c)
        for (int flush : {1, 0})
            for (int input : {Busy, Decay}) b->Args({c, input, flush});
}

BENCHMARK(BM_Filter)->Apply(Args)->Unit(benchmark::kMicrosecond);

}  // namespace
