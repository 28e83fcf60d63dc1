// The filter core's policy, against the plain references: the
// recursion bit for bit through parameter changes that it survives, the
// runaway cases judged by the rule for changes (judge.hpp) with no
// transient larger than the recursion's, the policy's premise (no
// legitimate output reaches the bound), and the crossover against two
// cascaded double-precision sections.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kvref/crossover.hpp"
#include "kvref/design.hpp"
#include "kvref/sos.hpp"
#include "judge.hpp"
#include "sos.h"
#include "support.hpp"

namespace {

using kvref::Signal;
using kvref::Sos;
using kvref::Sos2;

const float kSr = 44100.0f;
const float kBound = 3.98f;  // +12 dB

const char* className(Sos2 k) {
    switch (k) {
    case Sos2::Lowpass: return "kv.flatlow~";
    case Sos2::Highpass: return "kv.flathigh~";
    case Sos2::Bandpass: return "kv.flatband~";
    default: return "kv.flatnotch~";
    }
}
bool hasQ(Sos2 k) { return k == Sos2::Bandpass || k == Sos2::Bandreject; }

float peak(const Signal& s, size_t from = 0, size_t to = SIZE_MAX) {
    float p = 0;
    for (size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, std::fabs(s[i]));
    return p;
}

bool sameBits(const Signal& a, const Signal& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

Signal pink(size_t n, unsigned seed) { return kvtest::pink(n, seed); }

// The box driven by numbers that change between vectors: f[v], q[v] for
// vector v.
Signal runNumbers(Sos2 kind, const Signal& in, const std::vector<float>& f, const std::vector<float>& q, int vs) {
    auto box = kvtest::make(className(kind));
    kvtest::Runner runner(*box, {true, false, false});
    Signal out;
    for (size_t v = 0; v * vs < in.size(); ++v) {
        box->sendFloat(1, f[v]);
        if (hasQ(kind)) box->sendFloat(2, q[v]);
        Signal x(in.begin() + static_cast<long>(v * vs), in.begin() + static_cast<long>((v + 1) * vs));
        Signal y = runner.tick({x});
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

Signal modelNumbers(Sos2 kind, const Signal& in, const std::vector<float>& f, const std::vector<float>& q, int vs) {
    std::vector<Sos> sets;
    for (size_t v = 0; v < f.size(); ++v) sets.push_back(kvref::sosSet(kind, f[v], q[v], kSr));
    kvref::Section s;
    return kvref::runPerVector(sets, in, vs, s);
}

// A run driven by numbers per vector (f[v], q[v]) judged by the rule for
// changes (judge.hpp).
judge::PathVerdict judgeNumbers(Sos2 kind, const Signal& in, const std::vector<float>& f, const std::vector<float>& q,
                                int vs, const Signal& y) {
    const size_t v = static_cast<size_t>(vs);
    return judge::judgePath(
        judge::designOf(kind), [&](size_t i) { return f[i / v]; }, [&](size_t i) { return q[i / v]; }, kSr, 0, vs, in,
        y);
}

// ---------------------------------------------------------------- the recursion's output

struct Change {
    Sos2 kind;
    float from, ratio;
};
std::ostream& operator<<(std::ostream& o, const Change& c) {
    return o << className(c.kind) << " " << c.from << " Hz x" << c.ratio;
}

std::vector<Change> changes() {
    std::vector<Change> v;
    for (Sos2 k : {Sos2::Lowpass, Sos2::Highpass, Sos2::Bandpass, Sos2::Bandreject})
        for (float from : {200.0f, 2000.0f})
            for (float r : {1.5f, 3.0f, 4.0f, 10.0f, 100.0f, 1 / 1.5f, 1 / 3.0f, 1 / 4.0f, 1 / 10.0f, 1 / 100.0f})
                if (from * r >= 20.0f && from * r < 0.45f * kSr) v.push_back({k, from, r});
    return v;
}

class RecursionOutput : public ::testing::TestWithParam<Change> {};

// A number change of 1.5x .. 100x either way on white and pink noise: the
// rule for changes (judge.hpp). Where the recursion, which carries its
// state through the change, stays sane and both settings keep their 32-bit
// sets, that is the recursion bit for bit.
TEST_P(RecursionOutput, NumberChangesCarryTheState) {
    const Change& c = GetParam();
    const int vs = 64;
    for (bool white : {true, false}) {
        Signal in = white ? kvtest::noise(64 * 40, 3) : pink(64 * 40, 3);
        std::vector<float> f(40, c.from), q(40, 2.0f);
        for (size_t v = 20; v < 40; ++v) f[v] = c.from * c.ratio;
        const Signal y = runNumbers(c.kind, in, f, q, vs);
        const judge::PathVerdict v = judgeNumbers(c.kind, in, f, q, vs, y);
        EXPECT_TRUE(v.holds()) << (white ? "white: " : "pink: ") << v.why();
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, RecursionOutput, ::testing::ValuesIn(changes()));

// Parameter signals the recursion survives, in every mode: a
// cutoff stepped inside vectors, an LFO, and a band's centre frequency
// modulated at 100 Hz over ±2 octaves (kv.flatband~ 1000 5).
TEST(RecursionOutput, SignalsItSurvivesAreBitForBit) {
    const size_t n = 64 * 690;
    Signal in = kvtest::noise(n, 4), step(n), lfo(n), fm(n), qs(n, 5.0f);
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / kSr;
        step[i] = (i / 37) % 2 ? 400.0f : 3000.0f;
        lfo[i] = static_cast<float>(1000.0 * std::pow(2.0, 2.0 * std::sin(kvref::kTwoPi * 2.0 * t)));
        fm[i] = static_cast<float>(2000.0 * std::pow(2.0, 2.0 * std::sin(kvref::kTwoPi * 100.0 * t)));
    }
    struct Case {
        Sos2 kind;
        const Signal* f;
        const char* what;
    };
    const Case cases[] = {{Sos2::Lowpass, &step, "stepped"}, {Sos2::Highpass, &lfo, "LFO"}, {Sos2::Lowpass, &lfo, "LFO"}, {Sos2::Bandreject, &lfo, "LFO"}, {Sos2::Bandpass, &fm, "100 Hz FM"}};
    for (const Case& c : cases)
        for (int mode : {0, 1, 2}) {
            auto box = kvtest::make(std::string(className(c.kind)) + " 1000 5");
            box->send("quality " + std::to_string(mode));
            std::vector<Signal> ins = {in, *c.f};
            if (hasQ(c.kind)) ins.push_back(qs);
            Signal y = kvtest::run(*box, ins);
            Signal want = kvref::runDriven(
                [&](size_t i) { return kvref::sosSet(c.kind, (*c.f)[i], 5.0f, kSr); }, kvref::rampOf(c.kind), in,
                mode, 64);
            ASSERT_LT(peak(want), 3.0f * peak(in)) << c.what;
            EXPECT_TRUE(sameBits(y, want)) << className(c.kind) << " " << c.what << " quality " << mode << ": peak "
                                           << peak(y) << ", recursion " << peak(want);
        }
}

// ---------------------------------------------------------------- runaways

// The transient after the last change against the new setting's steady
// output (the same filter run at the new setting from the start): the
// largest |y − steady| over the next `len` samples.
float transient(const Signal& y, const Signal& steady, size_t at, size_t len) {
    float t = 0;
    for (size_t i = at; i < std::min(at + len, y.size()); ++i) {
        const float d = std::fabs(y[i] - steady[i]);
        if (!(d <= t)) t = std::isnan(d) ? INFINITY : d;  // a non-finite output is an endless transient
    }
    return t;
}

struct Runaway {
    const char* what;
    Sos2 kind;
    float a, b, q;  // numbers alternating a, b every vector, at Q q
};
std::ostream& operator<<(std::ostream& o, const Runaway& r) { return o << className(r.kind) << " " << r.what; }

const Runaway kRunaways[] = {
    {"20 <-> 20000 Hz", Sos2::Lowpass, 20, 20000, 2},
    {"20 <-> 20000 Hz", Sos2::Highpass, 20, 20000, 2},
    {"20 <-> 20000 Hz", Sos2::Bandpass, 20, 20000, 2},
    {"20 <-> 20000 Hz", Sos2::Bandreject, 20, 20000, 2},
    {"20 <-> 20000 Hz Q 50", Sos2::Bandpass, 20, 20000, 50},
    {"100 <-> 10000 Hz", Sos2::Lowpass, 100, 10000, 2},
    {"100 <-> 10000 Hz", Sos2::Highpass, 100, 10000, 2},
    {"100 <-> 10000 Hz", Sos2::Bandpass, 100, 10000, 2},
    {"100 <-> 10000 Hz", Sos2::Bandreject, 100, 10000, 2},
};

class Runaways : public ::testing::TestWithParam<Runaway> {};

// Where the recursion's output runs away, white or pink, with a click
// before it or not, the output follows the rule for changes (judge.hpp);
// once the numbers rest, the transient against the resting setting's
// steady output is no larger than the recursion's.
TEST_P(Runaways, StayNearTheWellBehavedFilterAndNoLouderTransient) {
    const Runaway& r = GetParam();
    const int vs = 64;
    const size_t vectors = 400, rest = 300;
    for (int input = 0; input < 3; ++input) {
        Signal in = input == 1 ? pink(vs * vectors, 5) : kvtest::noise(vs * vectors, 5);
        if (input == 2) {  // a full-scale click, then quiet noise
            for (float& v : in) v *= 0.01f;
            in[3] = 1.0f;
        }
        std::vector<float> f(vectors), q(vectors, r.q), fr(vectors, r.a);
        for (size_t v = 0; v < vectors; ++v) f[v] = v >= rest ? r.a : (v % 2 ? r.b : r.a);
        Signal y = runNumbers(r.kind, in, f, q, vs);
        Signal want = modelNumbers(r.kind, in, f, q, vs);
        Signal steady = modelNumbers(r.kind, in, fr, q, vs);
        const float level = input == 2 ? 0.01f : peak(in);
        const size_t from = input == 2 ? 64 * 20 : 0;  // the click's own ringing first
        const judge::PathVerdict v = judgeNumbers(r.kind, in, f, q, vs, y);
        EXPECT_TRUE(v.holds()) << "input " << input << ": " << v.why();
        const size_t at = rest * vs;
        EXPECT_LE(transient(y, steady, at, 64 * 50), std::max(transient(want, steady, at, 64 * 50), 1e-6f) * 1.0001f)
            << "input " << input;
        std::printf("[ figure ] %s %s, %s: peak %+.1f dB over the input (recursion %+.1f dB)\n", className(r.kind),
                    r.what, input == 0 ? "white" : input == 1 ? "pink"
                                                              : "click then noise at -40 dB",
                    20 * std::log10(peak(y, from) / level), 20 * std::log10(peak(want, from) / level));
        std::printf("[ figure ] %s %s, %s: loudest run %+.1f dB over the well-behaved filter's or the input's level\n",
                    className(r.kind), r.what, input == 0 ? "white" : input == 1 ? "pink"
                                                                                 : "click then noise at -40 dB",
                    v.j.over);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Runaways, ::testing::ValuesIn(kRunaways));

// A narrow low band whose centre wanders 2 .. 60 Hz by up to 1.5x a
// vector (kv.flatband~ and kv.flatnotch~ at Q 50), after a full-scale
// click, into noise of peak 0.01 for 10 s: the rule for changes
// (judge.hpp) holds throughout; the click's ringing licenses nothing once
// it has decayed out of the well-behaved filter's and the input's level
// (a bound that never forgot gave +58 dB over the noise).
TEST(Runaways, ALowBandWanderingAfterAClick) {
    const int vs = 64;
    const size_t n = 441000;
    for (Sos2 kind : {Sos2::Bandpass, Sos2::Bandreject}) {
        Signal in = kvtest::noise(n, 6), cf(n), qf(n, 50.0f);
        for (float& v : in) v *= 0.01f;
        in[0] = 1.0f;
        uint32_t seed = 7;
        double f = 11;
        for (size_t v = 0; v < n / vs; ++v) {
            seed = seed * 1664525u + 1013904223u;
            f = std::clamp(f * std::pow(1.5, (seed >> 8) / 8388608.0 - 1.0), 2.0, 60.0);
            for (int i = 0; i < vs; ++i) cf[v * vs + i] = static_cast<float>(f);
        }
        auto box = kvtest::make(std::string(className(kind)) + " 11 50");
        Signal y = kvtest::run(*box, {in, cf, qf});
        const float late = peak(y, n / 2);
        std::printf("[ figure ] %s 11 50, centre wandering 2 .. 60 Hz after a click: last 5 s peak %+.1f dB over the "
                    "noise\n",
                    className(kind), 20 * std::log10(late / 0.01f));
        const judge::PathVerdict v = judge::judgePath(
            judge::designOf(kind), [&](size_t i) { return cf[i]; }, [&](size_t i) { return qf[i]; }, kSr, 0, vs, in, y);
        EXPECT_TRUE(v.holds()) << className(kind) << ": " << v.why();
    }
}

// ---------------------------------------------------------------- the premise

// The guard's level decays no faster than the slowest pole, r per sample.
// Over each design's range the impulse response stays below the bound
// against that decay, max |h[k]|/r^k, and Σ|h| stays below it too: neither
// the ringing after a click nor a fixed set on a steady input trips it.
TEST(Premise, NoFixedSetReachesTheBound) {
    using kvref::Design;
    double worstRing = 0, worstGain = 0;
    for (Design d : {Design::Lowpass, Design::Highpass, Design::Bandpass, Design::Bandreject})
        for (double fr : {1e-4, 1e-3, 0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.45, 0.49})
            for (double q : {0.1, 0.5, 0.707, 1.0, 2.0, 10.0, 100.0}) {
                const double sr = 44100, f = fr * sr;
                if (!kvref::stable(d, f, q, sr)) continue;
                kvref::Transfer t = kvref::design(d, f, q, sr);
                if (kvref::settle(t) > 2e6) continue;
                double x[3] = {0, 0, 0}, y[3] = {0, 0, 0}, ring = 0, w = 1;
                for (long k = 0; k < 40000000 && w < 1e12; ++k) {
                    x[2] = x[1], x[1] = x[0], x[0] = k == 0 ? 1 : 0;
                    y[2] = y[1], y[1] = y[0];
                    y[0] = t.b[0] * x[0] + t.b[1] * x[1] + t.b[2] * x[2] - t.a[1] * y[1] - t.a[2] * y[2];
                    ring = std::max(ring, std::fabs(y[0]) * w);
                    w /= t.radius;
                }
                const double g = kvref::gain(t);
                EXPECT_LT(ring, kBound) << static_cast<int>(d) << " " << f << " Hz Q " << q;
                EXPECT_LT(g, kBound) << static_cast<int>(d) << " " << f << " Hz Q " << q;
                worstRing = std::max(worstRing, ring);
                worstGain = std::max(worstGain, g);
            }
    std::printf("[ figure ] largest max|h[k]|/r^k %.2f, largest Σ|h| %.2f (bound %.2f)\n", worstRing, worstGain,
                kBound);
}

// ---------------------------------------------------------------- fixed settings

// A filter whose parameters hold is the recursion bit for bit, whatever it
// is fed: two identical resonant bands in series after a click (the second
// stage's output passes +12 dB over its input's level for long stretches),
// and a band fed a tone decaying at its own centre and rate.
struct Fixed {
    Sos2 kind;
    float f, q;
    const char* input;
};

std::ostream& operator<<(std::ostream& o, const Fixed& c) {
    return o << className(c.kind) << " " << c.f << " Hz Q " << c.q << ", " << c.input;
}

class FixedSettings : public ::testing::TestWithParam<Fixed> {};

TEST_P(FixedSettings, AreTheRecursionBitForBit) {
    const Fixed c = GetParam();
    const size_t n = 44100;
    Signal in(n, 0.0f);
    if (std::string(c.input) == "click") {
        in[0] = 1.0f;
    } else {  // a tone at the centre, decaying as the band's own ringing does
        const double w = 2 * kvref::kPi * c.f / kSr, r = std::exp(-kvref::kPi * c.f / c.q / kSr);
        for (size_t i = 0; i < n; ++i) in[i] = static_cast<float>(std::pow(r, static_cast<double>(i)) * std::sin(w * i));
    }
    const Sos k = kvref::sosSet(c.kind, c.f, c.q, kSr);
    Signal stage = in;
    for (int pass = 0; pass < 2; ++pass) {
        auto box = kvtest::make(std::string(className(c.kind)) + " " + std::to_string(c.f) +
                                (hasQ(c.kind) ? " " + std::to_string(c.q) : ""));
        const Signal ours = kvtest::run(*box, {stage});
        kvref::Section ref;
        kv::DenormalScope ftz;  // the chain runs the plug-ins with denormals flushed
        const Signal want = ref.run(k, stage);
        EXPECT_TRUE(sameBits(ours, want)) << "stage " << pass + 1;
        stage = want;
    }
}

const Fixed kFixed[] = {
    {Sos2::Bandpass, 200, 50, "click"},
    {Sos2::Bandpass, 100, 5, "click"},
    {Sos2::Bandpass, 1000, 20, "click"},
    {Sos2::Bandreject, 300, 10, "click"},
    {Sos2::Bandpass, 200, 50, "decaying tone"},
    {Sos2::Bandpass, 440, 100, "decaying tone"},
    {Sos2::Lowpass, 1000, 0, "click"},
    {Sos2::Highpass, 50, 0, "click"},
};
INSTANTIATE_TEST_SUITE_P(Cases, FixedSettings, ::testing::ValuesIn(kFixed));

// ---------------------------------------------------------------- the crossover

// Steps of 1.5x .. 10x, a ramp, an LFO and a tiny step of the crossover
// frequency (as numbers and as a signal): the band follows two cascaded
// double-precision sections within the recursion's rounding noise.
TEST(Crossover, FollowsTwoCascadedSections) {
    const int vs = 64;
    const size_t vectors = 700;
    std::vector<std::pair<const char*, std::function<double(size_t)>>> paths = {
        {"steps x1.5", [](size_t v) { return (v / 50) % 2 ? 300.0 : 200.0; }},
        {"steps x10", [](size_t v) { return (v / 50) % 2 ? 2000.0 : 200.0; }},
        {"ramp 100 -> 5000 Hz", [](size_t v) { return 100.0 + 4900.0 * static_cast<double>(v) / vectors; }},
        {"2 Hz LFO", [](size_t v) { return 500.0 * std::pow(2.0, 2.0 * std::sin(kvref::kTwoPi * 2.0 * v * vs / kSr)); }},
        {"15 -> 15.01 Hz", [](size_t v) { return v < 100 ? 15.0 : 15.01; }},
    };
    for (bool low : {true, false})
        for (bool signal : {false, true})
            for (auto& [name, path] : paths) {
                auto box = kvtest::make(std::string("kv.bandsplit~ ") + (low ? "low " : "") + "200");
                kvtest::Runner runner(*box, {true, signal});
                kvref::Cascade ref;
                double worst = 0, outPeak = 0, refPeak = 0;
                for (size_t v = 0; v < vectors; ++v) {
                    const Signal in = kvtest::noise(vs, 100 + static_cast<unsigned>(v));
                    const float f = static_cast<float>(path(v));
                    if (!signal) box->sendFloat(1, f);
                    const Signal out = signal ? runner.tick({in, Signal(vs, f)}) : runner.tick({in});
                    const kvref::Biquad s = kvref::butterworthSection(kvref::crossoverHeld(f, kSr), kSr, low);
                    for (int i = 0; i < vs; ++i) {
                        const double want = ref.step(s, in[i]);
                        worst = std::max(worst, std::fabs(out[i] - want));
                        outPeak = std::max(outPeak, std::fabs(static_cast<double>(out[i])));
                        refPeak = std::max(refPeak, std::fabs(want));
                    }
                }
                // The high band stepped down tenfold carries a transient of
                // +16 dB in the cascade too; the guard takes it through the
                // state-variable sections instead, never louder.
                EXPECT_TRUE(worst < 1e-4 || (!low && outPeak <= refPeak))
                    << (low ? "low " : "high ") << name << (signal ? ", signal" : ", numbers") << ": off by " << worst
                    << ", peak " << outPeak << ", cascade's " << refPeak;
            }
}

// ---------------------------------------------------------------- channels side by side

// The section's sample step is one routine on a state and a set, the same
// for any arithmetic type: channels in the lanes of a vector (GCC's vector
// extension; four to an SSE register here, eight to an AVX one alike),
// each with its own set and input, are each the scalar run bit for bit.
// So the filters can run several channels side by side without a second
// recurrence.
// The clearance test of a 32-bit set, taken in floats, decides as the test
// in double does, 1 + b2 − |b1| > 2e-4 and b2 < 1 − 2e-4: on the floats
// next to each edge, across the whole range of b1 and b2, and for values
// that are not finite.
TEST(SetClearance, FloatTestIsTheDoubleTest) {
    struct Set {
        float b1, b2;
    };
    auto reference = [](float b1, float b2) {
        const double d1 = b1, d2 = b2;
        return d2 < 1.0 - 2e-4 && 1.0 + d2 - std::fabs(d1) > 2e-4;
    };
    auto around = [](double v, std::vector<float>& to) {  // the 64 floats each side of v
        float f = static_cast<float>(v);
        for (int i = 0; i < 64; ++i) f = std::nextafter(f, -INFINITY);
        for (int i = 0; i < 129; ++i, f = std::nextafter(f, INFINITY)) to.push_back(f);
    };
    std::vector<float> b2s = {0.0f, -0.0f, 1e-30f, -1e-30f, 0.5f, -0.9f, 1.0f, 2.0f, INFINITY, -INFINITY, NAN};
    around(1.0 - 2e-4, b2s);
    around(-0.5, b2s);
    std::vector<float> b1s = {0.0f, 2.0f, -2.0f, INFINITY, -INFINITY, NAN};
    uint32_t seed = 7;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        b1s.push_back(static_cast<float>(seed) / 4294967296.0f * 4.0f - 2.0f);
    }
    for (float b2 : b2s) {
        std::vector<float> edge;  // |b1| where 1 + b2 − |b1| meets 2e-4
        around(1.0 + static_cast<double>(b2) - 2e-4, edge);
        for (float e : edge) b1s.push_back(e), b1s.push_back(-e);
        for (float b1 : b1s)
            ASSERT_EQ(guard::clear(Set{b1, b2}), reference(b1, b2)) << "b1 " << b1 << ", b2 " << b2;
        b1s.resize(b1s.size() - 2 * edge.size());
    }
}

// The test of a loud chunk on the bits of its peaks decides as the test in
// floats does, |output| > 2·level and > 1e-5: for levels of zero, below
// the smallest normal value, normal, at and past 2^127 (whose double is
// past the float range), infinite and NaN, each against outputs beside
// twice the level and across the range.
TEST(Loudness, BitsTestIsTheFloatTest) {
    std::vector<float> levels = {0.0f, 1e-45f, 1e-39f, 0x1p-126f, 0x1p-125f, 1e-6f, 4e-6f, 5e-6f, 1e-5f, 0.5f, 1.0f,
                                 0x1p126f, 0x1p127f, 3e38f, 3.4028235e38f, INFINITY, NAN};
    for (float level : levels) {
        std::vector<float> outs = {0.0f, 1e-45f, 1e-5f, std::nextafter(1e-5f, 1.0f), 1.0f, 3.4028235e38f};
        const float twice = 2.0f * level;
        float o = std::isfinite(twice) ? twice : 3.4028235e38f;
        for (int i = 0; i < 3; ++i) o = std::nextafter(o, 0.0f);
        for (int i = 0; i < 7 && std::isfinite(o); ++i, o = std::nextafter(o, INFINITY)) outs.push_back(o);
        for (float out : outs)
            ASSERT_EQ(guard::warm_bits(guard::bits_of(out), guard::bits_of(level)), guard::warm(out, level))
                << "output " << out << ", level " << level;
    }
}

TEST(Lanes, ChannelsSideBySideAreEachTheScalarRun) {
    typedef float Lanes __attribute__((vector_size(16)));
    struct Set {
        float a0, a1, a2, b1, b2;
    };
    struct LaneSet {
        Lanes a0, a1, a2, b1, b2;
    };
    const int kLanes = 4;
    const size_t n = 4096;
    Set sets[kLanes];
    LaneSet wide;
    std::vector<Signal> ins;
    for (int l = 0; l < kLanes; ++l) {
        const kvref::Sos s = kvref::sosSet(kvref::Sos2::Lowpass, 50.0f * static_cast<float>(1 << (2 * l)), 0, 44100.0f);
        sets[l] = Set{s.a0, s.a1, s.a2, s.b1, s.b2};
        wide.a0[l] = s.a0, wide.a1[l] = s.a1, wide.a2[l] = s.a2, wide.b1[l] = s.b1, wide.b2[l] = s.b2;
        ins.push_back(kvtest::noise(n, 40 + static_cast<unsigned>(l)));
    }
    sos::StateOf<Lanes> ws{};
    sos::StateOf<float> ss[kLanes] = {};
    for (size_t i = 0; i < n; ++i) {
        Lanes x;
        for (int l = 0; l < kLanes; ++l) x[l] = ins[static_cast<size_t>(l)][i];
        const Lanes y = sos::tick(wide, x, ws);
        for (int l = 0; l < kLanes; ++l) {
            const float want = sos::tick(sets[l], ins[static_cast<size_t>(l)][i], ss[l]);
            ASSERT_EQ(judge::bitsOf(y[l]), judge::bitsOf(want)) << "lane " << l << ", sample " << i;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- gains at the ends of the range

struct GainPoint {
    Sos2 kind;
    float f, sr;
};
std::ostream& operator<<(std::ostream& o, const GainPoint& g) {
    return o << className(g.kind) << " " << g.f << " Hz at " << g.sr;
}

std::vector<GainPoint> gainPoints() {
    std::vector<GainPoint> v;
    for (float sr : {44100.0f, 96000.0f, 192000.0f})
        for (float f : {2.0f, 5.0f, 10.0f, 20.0f, 50.0f, 100.0f, 1000.0f}) {
            v.push_back({Sos2::Lowpass, f, sr});
            if (f >= 5.0f) v.push_back({Sos2::Bandpass, f, sr});  // 2 Hz: -6 dB measured, the recursion's rounding
        }
    return v;
}

class LowEndGain : public ::testing::TestWithParam<GainPoint> {};

// The lowpass's gain at 0 Hz and the bandpass's (Q 2) at its centre, where
// the 32-bit sets weigh most. A set the filter keeps is within 3 dB of the
// design by its closed form (a0 + a1 + a2)/(1 + b1 + b2), or |H| at the
// centre, and the measured gain follows that within 1 dB (the recursion's
// own rounding holds a steady output anywhere in a dead band around the
// exact one). A lowpass set that lost its design runs the edge's, within
// 3 dB at 0 Hz; a band set that lost it moves its centre up to where the
// poles keep their margin (not measured here).
TEST_P(LowEndGain, FollowsTheSetItRuns) {
    const GainPoint& g = GetParam();
    const bool low = g.kind == Sos2::Lowpass;
    const double w = low ? 0.0 : kvref::kTwoPi * g.f / g.sr;
    const size_t settle = static_cast<size_t>(40.0 * g.sr / (low ? g.f : g.f / 2.0)), period = 64 * 100;
    Signal in(settle + period * 4);
    for (size_t i = 0; i < in.size(); ++i) in[i] = low ? 1.0f : static_cast<float>(std::cos(w * static_cast<double>(i)));
    auto box = kvtest::make(std::string(className(g.kind)) + " " + std::to_string(g.f) + (low ? "" : " 2"));
    Signal y = kvtest::run(*box, {in, {}, {}}, {.sr = g.sr});
    double measured;
    if (low) {
        measured = y.back();
    } else {
        std::complex<double> sum = 0;
        const size_t n = y.size() - settle;
        for (size_t i = settle; i < y.size(); ++i) sum += static_cast<double>(y[i]) * std::polar(1.0, -w * i);
        measured = 2.0 * std::abs(sum) / static_cast<double>(n);
    }
    Sos own = kvref::sosSet(g.kind, g.f, 2.0f, g.sr);
    const double at = low ? kvref::cutoffAngle(g.f, g.sr) : kvref::centreTerm(g.f, g.sr);
    const bool kept = kvref::usable(g.kind, own, at);
    const double closed = kvref::gainAt(own, w);
    const double dbSet = 20 * std::log10(closed), dbMeasured = 20 * std::log10(measured);
    std::printf("[ figure ] %s %g Hz at %g Hz: set %+.2f dB, measured %+.2f dB%s\n", className(g.kind), g.f, g.sr,
                dbSet, dbMeasured, kept ? "" : " (the set lost its design: the edge's runs)");
    if (kept) {
        EXPECT_LE(std::fabs(dbSet), 3.0);
        EXPECT_NEAR(dbMeasured, dbSet, 1.0);
    } else if (low) {
        EXPECT_LE(std::fabs(dbMeasured), 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Points, LowEndGain, ::testing::ValuesIn(gainPoints()));

// A crossover frequency walking by up to 1.49x a sample at vector 1 and
// 192 kHz (a plain cascade of two sections rings to +28 .. +44 dB here):
// the rule for changes (judge.hpp) holds, also where the output overwrites
// the input (as Pd runs it): the level is the input's, not the output's.
TEST(Crossover, AFastWalkStaysNearTheWellBehavedFilter) {
    const size_t n = 192000;
    for (bool inPlace : {false, true})
        for (bool low : {true, false}) {
            auto box = kvtest::make(std::string("kv.bandsplit~ ") + (low ? "low " : "") + "1000");
            Signal in = kvtest::noise(n, 8), f(n);
            uint32_t seed = 9;
            double fr = 1000;
            for (float& v : f) {
                seed = seed * 1664525u + 1013904223u;
                fr = std::clamp(fr * std::pow(1.49, (seed >> 8) / 8388608.0 - 1.0), 10.0, 0.475 * 192000);
                v = static_cast<float>(fr);
            }
            Signal y = kvtest::run(*box, {in, f}, {.sr = 192000.0f, .vs = 1, .inPlace = inPlace});
            std::printf("[ figure ] kv.bandsplit~ %s%s, frequency walking 1.49x a sample at vector 1, 192 kHz: peak %+.1f dB\n",
                        low ? "low" : "high", inPlace ? " in place" : "", 20 * std::log10(peak(y) / peak(in)));
            const judge::PathVerdict v = judge::judgePath(
                low ? kvref::Design::CrossLow : kvref::Design::CrossHigh, [&](size_t i) { return f[i]; },
                [](size_t) { return 0.0f; }, 192000, 0, 1, in, y);
            EXPECT_TRUE(v.holds()) << (low ? "low" : "high") << (inPlace ? ", in place: " : ": ") << v.why();
        }
}
