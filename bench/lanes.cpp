// Channels side by side in the lanes of one vector, through the section's
// own sample step (sos::tick on a vector type): 8 lowpass channels in one
// 256-bit AVX vector, each with its own set and its own input, against one
// channel in plain floats. No plug-in runs its channels this way yet; the
// figure is the throughput the sample step reaches in lanes.
//
// The summary's ratio is of time per iteration, so mono's iteration runs
// its one channel over as many samples as the lanes' iteration runs
// channel-samples (8 × 512, the same bytes in and out): the ratio is then
// the time per channel-sample over mono's time per sample. 512 samples a
// channel keep every buffer in the first-level cache, as a driver running
// 8 channels a vector at a time would; at 4096 the figure is the memory's.
//
// The lane code alone is built for AVX (target attribute), the rest of the
// suite stays with the build's instruction set; the lane figure runs only
// on a CPU that has AVX. Multiply-adds stay uncontracted (-ffp-contract=off),
// so each lane is the scalar run of its channel bit for bit, and that is
// checked before the timing.
#include <cstring>
#include <string>
#include <vector>

#include "kvbench.hpp"
#include "kvref/sos.hpp"
#include "sos.h"

namespace kvbench {

namespace {

constexpr float kSr = 44100.0f;
constexpr int kLanes = 8;
constexpr long kSamples = 512;                    // samples a channel per iteration of the lanes
constexpr long kMonoSamples = kSamples * kLanes;  // samples per iteration of mono
constexpr double kLaneTarget = 1 / 7.85;          // 7.85× mono's channel-samples per second

typedef float Lanes __attribute__((vector_size(32)));

struct Set {
    float a0, a1, a2, b1, b2;
};
struct LaneSet {
    Lanes a0, a1, a2, b1, b2;
};

// channel l: a lowpass at 50·2^l Hz (50 Hz .. 6.4 kHz), noise of seed 40 + l
Set channelSet(int l) {
    const kvref::Sos s = kvref::sosSet(kvref::Sos2::Lowpass, 50.0f * static_cast<float>(1 << l), 0, kSr);
    return Set{s.a0, s.a1, s.a2, s.b1, s.b2};
}
std::vector<float> channelInput(int l, long n = kSamples) {
    return noise(static_cast<size_t>(n), 40 + static_cast<uint32_t>(l));
}

__attribute__((noinline, aligned(64))) void runMono(const Set& set, sos::StateOf<float>& state, const float* in, float* out,
                                                    long n) {
    const Set k = set;
    sos::StateOf<float> s = state;
    for (long i = 0; i < n; i++) out[i] = sos::tick(k, in[i], s);
    state = s;
}

// in and out interleaved by lane: sample i of channel l at [i·8 + l]
__attribute__((noinline, aligned(64), target("avx"))) void runLanes(const LaneSet& set, sos::StateOf<Lanes>& state,
                                                                    const float* in, float* out, long n) {
    const LaneSet k = set;
    sos::StateOf<Lanes> s = state;
    for (long i = 0; i < n; i++) {
        Lanes x;
        std::memcpy(&x, in + i * kLanes, sizeof x);
        const Lanes y = sos::tick(k, x, s);
        std::memcpy(out + i * kLanes, &y, sizeof y);
    }
    state = s;
}

struct LaneRig {
    LaneSet set;
    std::vector<float> in, out;  // interleaved by lane

    LaneRig() : in(kSamples * kLanes), out(kSamples * kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            const Set k = channelSet(l);
            setLane(set.a0, l, k.a0), setLane(set.a1, l, k.a1), setLane(set.a2, l, k.a2);
            setLane(set.b1, l, k.b1), setLane(set.b2, l, k.b2);
            const std::vector<float> x = channelInput(l);
            for (long i = 0; i < kSamples; ++i) in[static_cast<size_t>(i * kLanes + l)] = x[static_cast<size_t>(i)];
        }
    }

    // through memory: no vector value in the code built without AVX
    static void setLane(Lanes& v, int l, float x) { std::memcpy(reinterpret_cast<float*>(&v) + l, &x, sizeof x); }
};

// Each lane against the scalar run of its channel over the buffer, from
// zero state; a lane that differs is noted, since the ratio would then not
// be the same work.
void checkLanes(const std::string& what, LaneRig& rig) {
    FlushDenormals fd;
    sos::StateOf<Lanes> wide{};
    runLanes(rig.set, wide, rig.in.data(), rig.out.data(), kSamples);
    std::vector<float> want(kSamples);
    for (int l = 0; l < kLanes; ++l) {
        sos::StateOf<float> s{};
        const std::vector<float> x = channelInput(l);
        runMono(channelSet(l), s, x.data(), want.data(), kSamples);
        for (long i = 0; i < kSamples; ++i) {
            const float got = rig.out[static_cast<size_t>(i * kLanes + l)];
            if (sos::bits_of(got) != sos::bits_of(want[static_cast<size_t>(i)])) {
                note(what + ": lane " + std::to_string(l) + " differs from its channel's scalar run (sample " +
                     std::to_string(i) + ")");
                return;
            }
        }
    }
}

const char* const kSection = "Channels in vector lanes (lowpass sample step, 512 samples a channel)";

}  // namespace

void registerLanes() {
    const std::string mono = "lanes/mono/" + std::to_string(kMonoSamples);
    const std::string avx = "lanes/avx8/" + std::to_string(kSamples);
    add({mono, "", "", (double)kMonoSamples, "sample", 0, kSection, true}, [](benchmark::State& state) {
        const Set k = channelSet(0);
        const std::vector<float> in = channelInput(0, kMonoSamples);
        std::vector<float> out(kMonoSamples);
        sos::StateOf<float> s{};
        FlushDenormals fd;
        long a = allocations();
        for (auto _ : state) {
            runMono(k, s, in.data(), out.data(), kMonoSamples);
            benchmark::ClobberMemory();
        }
        report(state, kMonoSamples, a);
    });

    if (!__builtin_cpu_supports("avx")) {
        skip(avx, "the CPU has no AVX");
        return;
    }
    {
        LaneRig rig;
        checkLanes(avx, rig);
    }
    const double units = (double)kSamples * kLanes;
    add({avx, mono, "", units, "channel-sample", kLaneTarget, kSection, true}, [units](benchmark::State& state) {
        LaneRig rig;
        sos::StateOf<Lanes> s{};
        FlushDenormals fd;
        long a = allocations();
        for (auto _ : state) {
            runLanes(rig.set, s, rig.in.data(), rig.out.data(), kSamples);
            benchmark::ClobberMemory();
        }
        report(state, units, a);
    });
}

}  // namespace kvbench
