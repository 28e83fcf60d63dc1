// kv.flathigh~, kv.flatband~ and kv.flatnotch~ against plain float32 models
// of their Butterworth designs: gains against the closed-form magnitudes,
// bit-identical runs in every update mode and for every choice of perform
// routine, the state across "dsp" and "clear", creation, registration, and
// parameters at and past the edges of the designs.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "judge.hpp"
#include "kvref/sos.hpp"
#include "records.h"
#include "support.hpp"

namespace {

using Lines = std::vector<std::string>;
using Signal = std::vector<float>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The instance records, to read what the messages stored.
using HighRecord = kv_cutoff_record;
using BandRecord = kv_band_record;  // kv.flatband~ and kv.flatnotch~ alike

const HighRecord& high(const kv::Box& box) { return *static_cast<const HighRecord*>(box.object()); }
const BandRecord& band(const kv::Box& box) { return *static_cast<const BandRecord*>(box.object()); }

enum Kind { kHigh,
            kBand,
            kNotch };

// x1, x2, y1, y2 of either record
std::array<float, 4> stateOf(const kv::Box& box, Kind kind) {
    if (kind == kHigh) return {high(box).x1, high(box).x2, high(box).y1, high(box).y2};
    return {band(box).x1, band(box).x2, band(box).y1, band(box).y2};
}
const std::array<float, 4> kZeroState = {0, 0, 0, 0};

const char* className(Kind k) { return k == kHigh ? "kv.flathigh~" : k == kBand ? "kv.flatband~"
                                                                                : "kv.flatnotch~"; }

std::ostream& operator<<(std::ostream& o, Kind k) { return o << className(k); }

// ---- the models: the plain reference of the exact arithmetic

using namespace kvref;
using Coeffs = Sos;

Sos2 designOf(Kind kind) { return kind == kHigh ? Sos2::Highpass : kind == kBand ? Sos2::Bandpass
                                                                                 : Sos2::Bandreject; }

// The designs as the formulas give them, for parameters inside the range.
Coeffs design(Kind kind, float f, float q, float sr) { return sosSet(designOf(kind), f, q, sr); }

// The recurrence; every design's set says whether it has the x1 term.
struct Model : Section {
    explicit Model(Kind) {}
};

// Model output with the first parameter (cutoff or centre) from cf and Q
// from qf where those are not empty, else the numbers f and q; mode 0
// (per vector), 1 (interpolated) or 2 (per sample); vectors of vs.
Signal modelDriven(Kind kind, const Signal& in, const Signal& cf, const Signal& qf, float f, float q, int mode, int vs,
                   float sr = 44100.0f) {
    auto at = [&](size_t i) { return design(kind, cf.empty() ? f : cf[i], qf.empty() ? q : qf[i], sr); };
    return runDriven(at, rampOf(designOf(kind)), in, mode, vs);
}

using kvtest::noise;

bool allFinite(const Signal& s) {
    return std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); });
}

float peak(const Signal& s, size_t from = 0) {
    float p = 0;
    for (size_t i = from; i < s.size(); ++i) p = std::max(p, std::fabs(s[i]));
    return p;
}

// Bit patterns, so that a mismatch shows even between NaNs or ±0.
std::vector<uint32_t> bits(const Signal& s) {
    std::vector<uint32_t> b(s.size());
    std::memcpy(b.data(), s.data(), s.size() * sizeof(float));
    return b;
}

// Box text with numbers that read back to the same floats.
std::string boxText(Kind kind, float f, float q) {
    char buf[96];
    if (kind == kHigh)
        std::snprintf(buf, sizeof buf, "%s %.9g", className(kind), f);
    else
        std::snprintf(buf, sizeof buf, "%s %.9g %.9g", className(kind), f, q);
    return buf;
}

// Loads every class before a test, so that the load banners are not in the
// log the test reads.
class SecondOrder : public ::testing::Test {
protected:
    void SetUp() override {
        for (Kind k : {kHigh, kBand, kNotch}) kv::Host::get().loadClass(className(k));
        kvtest::freshHost();
    }
};

// ---- closed forms

TEST_F(SecondOrder, HighpassAtAQuarterOfTheSampleRate) {
    // c = tan(π/4) = 1: a0 = a2 = 1/(2 + √2), a1 = −2/(2 + √2), b1 = 0,
    // b2 = (2 − √2)/(2 + √2), each rounded to 32 bits
    Coeffs k = highpassAt(cutoffAngle(11025.0f, 44100.0f));
    const double s2 = kSqrt2;
    EXPECT_EQ(k.a0, static_cast<float>(1.0 / (2.0 + s2)));
    EXPECT_EQ(k.a1, static_cast<float>(-2.0 / (2.0 + s2)));
    EXPECT_EQ(k.a2, k.a0);
    EXPECT_EQ(k.b1, 0.0f);
    EXPECT_NEAR(k.b2, (2.0 - s2) / (2.0 + s2), 1e-7);

    auto box = kvtest::make("kv.flathigh~ 11025");
    Signal impulse(64, 0.0f);
    impulse[0] = 1.0f;
    Signal y = kvtest::run(*box, {impulse});
    EXPECT_EQ(y[0], k.a0);  // from zero state: a0 · input[0]
    EXPECT_EQ(y[1], k.a1);  // b1 = 0
    EXPECT_EQ(y[2], k.a2 - k.b2 * k.a0);
}

// |H| of each design in exact arithmetic (double, unrounded c):
//   highpass   r²/√(1 + r⁴), r = tan(π·fr/sr) / tan(π·fc/sr)
//   bandpass   1/√(1 + (c·(cos ω − cos θ)/sin ω)²), c = 1/tan(π·(f/Q)/sr)
//   notch      1/√(1 + (c·sin ω/(cos ω − cos θ))²), c = tan(π·(f/Q)/sr)
// with θ = 2π·f/sr the centre and ω = 2π·fr/sr the frequency measured.
double designGain(Kind kind, double f, double q, double fr, double sr) {
    if (kind == kHigh) {
        if (fr == 0.0) return 0.0;
        double r = std::tan(kPi * fr / sr) / std::tan(kPi * f / sr), r2 = r * r;
        return r2 / std::sqrt(1.0 + r2 * r2);
    }
    double t = std::tan(kPi * (f / q) / sr);
    double w = kTwoPi * fr / sr, th = kTwoPi * f / sr;
    double dc = std::cos(w) - std::cos(th), s = std::sin(w);
    double x = kind == kBand ? dc / (t * s) : t * s / dc;
    return 1.0 / std::sqrt(1.0 + x * x);
}

struct GainCase {
    Kind kind;
    float f, q;     // cutoff or centre, and Q (band filters)
    double fr;      // frequency measured
    double settle;  // seconds before measuring
    double tol;     // absolute, set by the 32-bit coefficients
};
std::ostream& operator<<(std::ostream& o, const GainCase& c) {
    return o << c.kind << " " << c.f << " " << c.q << " at " << c.fr << " Hz";
}

// Closed-form points (0 and 1 at DC, Nyquist and the centre, 1/√2 at a
// highpass cutoff) and a few between. The narrower the band, the more the
// 32-bit coefficients move it: in the default notch (55 Hz, 0.55 Hz wide)
// the rounding of d = 2cos θ puts the zeros 0.004 Hz off the centre, which
// leaves 0.016 (−36 dB) there.
// clang-format off
const GainCase kGainCases[] = {
    {kHigh, 1000, 0, 0, 1, 1e-6},      {kHigh, 1000, 0, 22050, 1, 1e-6},    {kHigh, 1000, 0, 1000, 1, 1e-5},
    {kHigh, 1000, 0, 250, 1, 1e-5},    {kHigh, 1000, 0, 4000, 1, 1e-5},     {kHigh, 20, 0, 20, 2, 1e-4},
    {kHigh, 20, 0, 22050, 2, 1e-6},    {kHigh, 11025, 0, 11025, 1, 1e-5},   {kHigh, 18000, 0, 9000, 1, 1e-5},
    {kBand, 1000, 2, 1000, 1, 1e-5},   {kBand, 1000, 2, 0, 1, 1e-6},        {kBand, 1000, 2, 22050, 1, 1e-6},
    {kBand, 1000, 2, 3000, 1, 1e-5},   {kBand, 1000, 100, 1000, 2, 2e-4},   {kBand, 1000, 100, 1005, 2, 2e-4},
    {kBand, 15000, 5, 15000, 1, 1e-5}, {kBand, 15000, 5, 12000, 1, 1e-5},   {kBand, 440, 100, 440, 3, 1e-4},
    {kNotch, 1000, 2, 1000, 1, 3e-5},  {kNotch, 1000, 2, 0, 1, 3e-5},       {kNotch, 1000, 2, 22050, 1, 1e-5},
    {kNotch, 1000, 2, 1500, 1, 1e-5},  {kNotch, 8000, 0.7f, 8000, 1, 1e-5}, {kNotch, 8000, 0.7f, 20000, 1, 1e-5},
    {kNotch, 55, 100, 55, 20, 0.03},   {kNotch, 55, 100, 0, 20, 1e-4},      {kNotch, 55, 100, 22050, 20, 1e-5},
};
// clang-format on

class SecondOrderGain : public ::testing::TestWithParam<GainCase> {};

// A steady sinusoid measured by projection over a whole number of periods
// once the transient has died away.
TEST_P(SecondOrderGain, SteadySinusoidFollowsTheDesign) {
    const GainCase& c = GetParam();
    const double sr = 44100.0;
    auto box = kvtest::make(boxText(c.kind, c.f, c.q));
    const size_t from = static_cast<size_t>(c.settle * sr);
    size_t m = 44100;  // whole periods of every frequency in the table
    if (c.fr != 0.0 && c.fr != sr / 2) {
        double period = sr / c.fr;
        double periods = std::ceil(m / period);
        ASSERT_NEAR(periods * period, std::round(periods * period), 1e-6) << "measure over whole periods";
        m = static_cast<size_t>(std::round(periods * period));
    }
    Signal in(from + m);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::cos(kTwoPi * c.fr * i / sr));
    Signal y = kvtest::run(*box, {in, {}, {}});
    std::complex<double> sum = 0.0;
    for (size_t i = from; i < from + m; ++i)
        sum += static_cast<double>(y[i]) * std::polar(1.0, -kTwoPi * c.fr * i / sr);
    double gain = std::abs(sum) / m * ((c.fr == 0.0 || c.fr == sr / 2) ? 1.0 : 2.0);
    EXPECT_NEAR(gain, designGain(c.kind, c.f, c.q, c.fr, sr), c.tol);
}

INSTANTIATE_TEST_SUITE_P(Designs, SecondOrderGain, ::testing::ValuesIn(kGainCases));

// ---- the recurrence in every mode and for every choice of routine

struct RunCase {
    Kind kind;
    bool first;   // a signal drives the cutoff or centre (inlet 1)
    bool second;  // a signal drives Q (inlet 2)
    int mode;     // "quality"
    int vs;
    bool inPlace;
};
std::ostream& operator<<(std::ostream& o, const RunCase& c) {
    return o << c.kind << (c.first ? " f~" : " f") << (c.second ? " q~" : " q") << " quality " << c.mode << " vs "
             << c.vs << (c.inPlace ? " in place" : "");
}

std::vector<RunCase> runCases() {
    std::vector<RunCase> cases;
    const std::pair<int, bool> sizes[] = {{64, false}, {21, true}, {1, false}};
    for (Kind kind : {kHigh, kBand, kNotch})
        for (int inlets = 0; inlets < (kind == kHigh ? 2 : 4); ++inlets)
            for (int mode : {0, 1, 2})
                for (auto [vs, inPlace] : sizes)
                    cases.push_back({kind, (inlets & 1) != 0, (inlets & 2) != 0, mode, vs, inPlace});
    return cases;
}

class SecondOrderRun : public ::testing::TestWithParam<RunCase> {};

// Bit-identical to the model: the routine follows the connections, a
// parameter without a signal takes its number for every sample, the
// modes update as "quality" says, and vector size and in-place buffers
// change nothing for numbers.
TEST_P(SecondOrderRun, MatchesTheModel) {
    const RunCase& c = GetParam();
    const size_t n = 64 * 21;  // whole vectors at every size
    Signal in = noise(n), cf(n), qf(n);
    for (size_t i = 0; i < n; ++i) {
        float t = static_cast<float>(i);
        cf[i] = 300.0f + 6000.0f * (0.5f + 0.5f * std::sin(t * 0.004f));
        qf[i] = 0.8f + 15.0f * (0.5f + 0.5f * std::cos(t * 0.0027f));
    }
    const float f = 1000.0f, q = 2.0f;
    auto box = kvtest::make(boxText(c.kind, f, q));
    box->send("quality " + std::to_string(c.mode));
    std::vector<Signal> inputs = {in, c.first ? cf : Signal{}};
    if (c.kind != kHigh) inputs.push_back(c.second ? qf : Signal{});
    Signal y = kvtest::run(*box, inputs, {.vs = c.vs, .inPlace = c.inPlace});
    Signal want = modelDriven(c.kind, in, c.first ? cf : Signal{}, c.second ? qf : Signal{}, f, q, c.mode, c.vs);
    EXPECT_EQ(bits(y), bits(want));
}

INSTANTIATE_TEST_SUITE_P(Routines, SecondOrderRun, ::testing::ValuesIn(runCases()));

// One vector through a chain whose output shares the memory of signal
// inlet `shared`; ins[k] empty leaves inlet k unconnected.
Signal runSharing(kv::Box& box, const std::vector<Signal>& ins, int shared) {
    kv::RunOptions how;
    how.vs = static_cast<int>(ins[0].size());
    how.inPlace = true;
    how.inPlaceInlet = shared;
    return kvtest::run(box, ins, how);
}

// Every parameter sample a set needs is read before the output overwrites it.
TEST_F(SecondOrder, OutputMayShareAParameterVector) {
    const size_t n = 64;
    Signal in = noise(n), cf(n), qf(n);
    for (size_t i = 0; i < n; ++i) {
        cf[i] = 500.0f + 40.0f * static_cast<float>(i);
        qf[i] = 1.0f + 0.1f * static_cast<float>(i);
    }
    for (Kind kind : {kHigh, kBand, kNotch}) {
        for (int mode : {0, 1, 2}) {
            for (int shared : {1, 2}) {
                if (kind == kHigh && shared == 2) continue;
                auto box = kvtest::make(className(kind));
                box->send("quality " + std::to_string(mode));
                std::vector<Signal> ins = {in, cf};
                if (kind != kHigh) ins.push_back(qf);
                Signal y = runSharing(*box, ins, shared);
                EXPECT_EQ(bits(y), bits(modelDriven(kind, in, cf, kind == kHigh ? Signal{} : qf, 0, 0, mode, 64)))
                    << kind << " quality " << mode << " output on inlet " << shared;
            }
        }
    }
}

// Parameters that jump between vectors and inside one (1 kHz to 20 kHz,
// to 20 Hz, back, Q 2 to 100): the rule for changes (judge.hpp). The state
// carries over as the recursion carries it, bit for bit, wherever the
// recursion's output stays sane run by run; everywhere the output stays
// within +12 dB of the well-behaved filter's level or +18 dB of the input's.
TEST_F(SecondOrder, JumpsKeepTheRecursionWhereItIsSane) {
    const size_t n = 64 * 14;  // whole vectors of 7 and of 64
    Signal in = noise(n), cf(n), qf(n);
    for (size_t i = 0; i < n; ++i) {
        cf[i] = i < 3 * 64 ? 1000.0f : i < 6 * 64 + 17 ? 20000.0f
                                   : i < 9 * 64        ? 20.0f
                                                       : 1000.0f;
        qf[i] = i < 10 * 64 + 30 ? 2.0f : 100.0f;
    }
    int exact = 0;
    for (Kind kind : {kHigh, kBand, kNotch})
        for (int mode : {0, 1, 2})
            for (int vs : {64, 7}) {
                auto box = kvtest::make(className(kind));
                box->send("quality " + std::to_string(mode));
                std::vector<Signal> ins = {in, cf};
                if (kind != kHigh) ins.push_back(qf);
                Signal y = kvtest::run(*box, ins, {.vs = vs});
                const judge::PathVerdict v = judge::judgePath(
                    judge::designOf(designOf(kind)), [&](size_t i) { return cf[i]; },
                    [&](size_t i) { return kind == kHigh ? 0.0f : qf[i]; }, 44100, mode, vs, in, y);
                EXPECT_TRUE(v.holds()) << kind << " quality " << mode << " vs " << vs << ": " << v.why();
                exact += v.j.exact;
            }
    EXPECT_GT(exact, 0);
}

// From zero state, an impulse at sample j shows the a0 in force there, for
// a narrow ramp and a wide one (400 Hz to 6.7 kHz in one vector) alike.
TEST_F(SecondOrder, InterpolationRunsFromTheFirstSetToTheLast) {
    const size_t n = 64;
    for (bool wide : {false, true}) {
        Signal cf(n), qf(n);
        for (size_t i = 0; i < n; ++i) {
            float t = static_cast<float>(i);
            cf[i] = wide ? 400.0f + 100.0f * t : 1000.0f + 10.0f * t;
            qf[i] = wide ? 0.7f + 0.2f * t : 2.0f + 0.02f * t;
        }
        for (Kind kind : {kHigh, kBand, kNotch}) {
            Coeffs s = design(kind, cf[0], qf[0], 44100.0f), e = design(kind, cf[n - 1], qf[n - 1], 44100.0f);
            for (size_t j : {size_t{0}, n - 1}) {
                auto box = kvtest::make(className(kind));
                box->send("quality 1");
                Signal in(n, 0.0f);
                in[j] = 1.0f;
                std::vector<Signal> ins = {in, cf};
                if (kind != kHigh) ins.push_back(qf);
                Signal y = kvtest::run(*box, ins);
                EXPECT_EQ(bits(y), bits(modelDriven(kind, in, cf, kind == kHigh ? Signal{} : qf, 0, 0, 1, 64)))
                    << kind << " impulse at " << j;
                if (j == 0)
                    EXPECT_EQ(y[0], s.a0) << kind;
                else  // 63 rounded sums away from the start
                    EXPECT_NEAR(y[j], e.a0, 4 * n * std::numeric_limits<float>::epsilon() * e.a0) << kind;
            }
        }
    }
}

TEST_F(SecondOrder, ConstantParameterSignalsGiveTheSameOutputInEveryMode) {
    const size_t n = 64 * 10;
    Signal in = noise(n);
    for (Kind kind : {kHigh, kBand, kNotch}) {
        Signal first;
        for (int mode : {0, 1, 2, 3}) {
            auto box = kvtest::make(className(kind));
            box->send("quality " + std::to_string(mode));
            std::vector<Signal> ins = {in, Signal(n, 2500.0f)};
            if (kind != kHigh) ins.push_back(Signal(n, 3.0f));
            Signal y = kvtest::run(*box, ins);
            if (first.empty())
                first = y;
            else
                EXPECT_EQ(bits(y), bits(first)) << kind << " quality " << mode;
        }
        EXPECT_EQ(bits(first), bits(Model{kind}.run(design(kind, 2500.0f, 3.0f, 44100.0f), in))) << kind;
    }
}

// ---- numbers, "quality", state

TEST_F(SecondOrder, NumbersSetTheParametersOnlyAtTheirInlets) {
    for (Kind kind : {kBand, kNotch}) {
        auto box = kvtest::make(std::string(className(kind)) + " 1000 2");
        box->sendFloat(0, 300.0);
        box->sendInt(0, 300);
        EXPECT_EQ(band(*box).center, 1000.0f);
        EXPECT_EQ(band(*box).q, 2.0f);
        box->sendInt(1, 500);
        EXPECT_EQ(band(*box).center, 500.0f);
        box->sendFloat(2, 2.5);
        EXPECT_EQ(band(*box).q, 2.5f);
        box->sendInt(2, 7);
        EXPECT_EQ(band(*box).q, 7.0f);
        box->sendFloat(1, 62.5);
        EXPECT_EQ(band(*box).center, 62.5f);
        box->sendFloat(1, kNaN);  // stored as sent; the coefficients hold it
        EXPECT_TRUE(std::isnan(band(*box).center));
        box->sendFloat(2, 0.0);
        EXPECT_EQ(band(*box).q, 0.0f);
        EXPECT_TRUE(kvtest::takeLines().empty()) << kind;
    }
    auto hp = kvtest::make("kv.flathigh~");
    hp->sendFloat(0, 300.0);
    EXPECT_EQ(high(*hp).cutoff, 20.0f);
    hp->sendInt(1, 300);
    EXPECT_EQ(high(*hp).cutoff, 300.0f);
    hp->sendFloat(1, -5.5);
    EXPECT_EQ(high(*hp).cutoff, -5.5f);
    EXPECT_TRUE(kvtest::takeLines().empty());
}

TEST_F(SecondOrder, QualityIsKeptInSixteenBits) {
    // clang-format off
    const std::pair<const char*, short> cases[] = {
        {"quality 2", 2},   {"quality", 0},       {"quality 3", 3},
        {"quality -1", -1}, {"quality 65537", 1}, {"quality -65535", 1},
    };
    // clang-format on
    for (Kind kind : {kHigh, kBand, kNotch}) {
        auto box = kvtest::make(className(kind));
        for (auto [message, stored] : cases) {
            box->send(message);
            short q = kind == kHigh ? high(*box).quality : band(*box).quality;
            EXPECT_EQ(q, stored) << kind << " " << message;
        }
    }
}

// "dsp" starts the bandpass from silence; the band-reject filter and the
// highpass carry their memory into the new chain.
TEST_F(SecondOrder, DspClearsOnlyTheBandpass) {
    Signal a = noise(64, 3), b = noise(64, 4);
    for (Kind kind : {kHigh, kBand, kNotch}) {
        auto box = kvtest::make(className(kind));
        std::vector<bool> connected = {true, false, false};
        kvtest::Runner runner(*box, connected);
        runner.tick({a});
        runner.restart();
        Signal y = runner.tick({b});
        Coeffs k = design(kind, kind == kHigh ? 20.0f : kind == kBand ? 440.0f
                                                                      : 55.0f,
                          100.0f, 44100.0f);
        Model m{kind};
        if (kind != kBand) m.run(k, a);
        EXPECT_EQ(bits(y), bits(m.run(k, b))) << kind;
    }
}

TEST_F(SecondOrder, ClearZeroesTheState) {
    Signal a = noise(64, 5), b = noise(64, 6);
    for (Kind kind : {kHigh, kBand, kNotch}) {
        auto box = kvtest::make(boxText(kind, 3000.0f, 4.0f));
        kvtest::Runner runner(*box, {true, false, false});
        runner.tick({a});
        ASSERT_NE(stateOf(*box, kind), kZeroState);
        box->send("clear");
        EXPECT_EQ(stateOf(*box, kind), kZeroState) << kind;
        Signal y = runner.tick({b});
        EXPECT_EQ(bits(y), bits(Model{kind}.run(design(kind, 3000.0f, 4.0f, 44100.0f), b))) << kind;
    }
}

// A number reaching a driven inlet is stored, and counts once the signal
// is gone and the chain rebuilt.
TEST_F(SecondOrder, StoredParametersReturnWhenTheSignalsAreDisconnected) {
    Signal in = noise(64);
    for (Kind kind : {kBand, kNotch}) {
        auto box = kvtest::make(std::string(className(kind)) + " 1000 2");
        kvtest::Runner driven(*box, {true, true, true});
        box->sendFloat(1, 700.0);
        box->sendFloat(2, 5.0);
        Signal y = driven.tick({in, Signal(64, 3000.0f), Signal(64, 8.0f)});
        EXPECT_EQ(bits(y), bits(Model{kind}.run(design(kind, 3000.0f, 8.0f, 44100.0f), in))) << kind;
        box->send("clear");
        kvtest::Runner numbers(*box, {true, false, false});
        y = numbers.tick({in});
        EXPECT_EQ(bits(y), bits(Model{kind}.run(design(kind, 700.0f, 5.0f, 44100.0f), in))) << kind;
    }
}

TEST_F(SecondOrder, DspTakesTheSampleRate) {
    Signal in = noise(256);
    for (Kind kind : {kHigh, kBand, kNotch}) {
        auto box = kvtest::make(boxText(kind, 5000.0f, 3.0f));
        Signal y = kvtest::run(*box, {in}, {.sr = 96000.0f});
        EXPECT_EQ(kind == kHigh ? high(*box).sr : band(*box).sr, 96000.0f);
        EXPECT_EQ(bits(y), bits(Model{kind}.run(design(kind, 5000.0f, 3.0f, 96000.0f), in))) << kind;
    }
}

// ---- creation and registration

struct CtorCase {
    Kind kind;
    const char* args;
    float first;  // cutoff or centre
    float q;
    Lines console;
};
std::ostream& operator<<(std::ostream& o, const CtorCase& c) { return o << c.kind << " '" << c.args << "'"; }

const CtorCase kCtorCases[] = {
    {kHigh, "", 20.0f, 0, {}},
    {kHigh, "500", 500.0f, 0, {}},
    {kHigh, "62.5 foo", 62.5f, 0, {}},
    {kHigh, "foo 500", 20.0f, 0, {"error: kv.flathigh~: illegal argument(s)", "post: Cutoff frequency set to 20 Hz"}},
    {kBand, "", 440.0f, 100.0f, {}},
    {kBand, "1000", 1000.0f, 100.0f, {}},
    {kBand, "1000 2.5", 1000.0f, 2.5f, {}},
    {kBand, "62.5 3 foo", 62.5f, 3.0f, {}},
    {kBand,
     "foo 3",
     440.0f,
     100.0f,
     {"error: kv.flatband~: illegal argument(s)", "post: Center frequency set to 440 Hz"}},
    {kBand, "1000 foo", 1000.0f, 100.0f, {"error: kv.flatband~: illegal argument", "post: Q set to 100"}},
    {kBand,
     "foo bar",
     440.0f,
     100.0f,
     {"error: kv.flatband~: illegal argument(s)", "post: Center frequency set to 440 Hz"}},
    {kNotch, "", 55.0f, 100.0f, {}},
    {kNotch, "60 0.5", 60.0f, 0.5f, {}},
    {kNotch,
     "foo 3",
     55.0f,
     100.0f,
     {"error: kv.t_flatnotch~: illegal argument(s)", "post: Center frequency set to 55 Hz"}},
    {kNotch, "55 foo", 55.0f, 100.0f, {"error: kv.t_flatnotch~: illegal argument", "post: Q set to 100"}},
};

class SecondOrderCtor : public ::testing::TestWithParam<CtorCase> {};

TEST_P(SecondOrderCtor, ParsesItsArguments) {
    const CtorCase& c = GetParam();
    kv::Host::get().loadClass(className(c.kind));
    kvtest::freshHost();
    auto box = kvtest::make(std::string(className(c.kind)) + " " + c.args);
    EXPECT_EQ(kvtest::takeConsole(), c.console);
    EXPECT_EQ(box->signalOutlets(), 1);
    if (c.kind == kHigh) {
        const HighRecord& r = high(*box);
        EXPECT_EQ(r.cutoff, c.first);
        EXPECT_EQ(r.sr, 44100.0f);
        EXPECT_EQ(r.quality, 0);
        EXPECT_EQ(box->signalInlets(), 2);
    } else {
        const BandRecord& r = band(*box);
        EXPECT_EQ(r.center, c.first);
        EXPECT_EQ(r.q, c.q);
        EXPECT_EQ(r.sr, 44100.0f);
        EXPECT_EQ(r.quality, 0);
        EXPECT_EQ(box->signalInlets(), 3);
    }
    EXPECT_EQ(stateOf(*box, c.kind), kZeroState);
}

INSTANTIATE_TEST_SUITE_P(Arguments, SecondOrderCtor, ::testing::ValuesIn(kCtorCases));

TEST_F(SecondOrder, KvhostShowsTheConstructorLines) {
    const std::pair<const char*, const char*> cases[] = {
        {"kv.flathigh~ foo",
         "post: kv.flathigh~: Butterworth highpass, part of the kv collection\n"
         "error: kv.flathigh~: illegal argument(s)\npost: Cutoff frequency set to 20 Hz\n"},
        {"kv.flatband~ foo 3",
         "post: kv.flatband~: Butterworth bandpass, part of the kv collection\n"
         "error: kv.flatband~: illegal argument(s)\npost: Center frequency set to 440 Hz\n"},
        {"kv.flatband~ 1000 foo",
         "post: kv.flatband~: Butterworth bandpass, part of the kv collection\n"
         "error: kv.flatband~: illegal argument\npost: Q set to 100\n"},
        {"kv.flatnotch~ foo",
         "post: kv.flatnotch~: Butterworth band-reject, part of the kv collection\n"
         "error: kv.t_flatnotch~: illegal argument(s)\npost: Center frequency set to 55 Hz\n"},
    };
    for (auto [text, expected] : cases) {
        std::string out;
        EXPECT_EQ(kvtest::kvhost({"msg", text, "quality 1", "clear"}, &out), 0) << text;
        EXPECT_EQ(out, expected) << text;
    }
}

struct RegCase {
    Kind kind;
    const char* finderName;
};
const RegCase kRegCases[] = {{kHigh, "kv.flathigh~"}, {kBand, "kv.flatband~"}, {kNotch, "kv.t_flatnotch~"}};

TEST_F(SecondOrder, RegistersInOrderAndExportsOnlyMain) {
    for (const RegCase& c : kRegCases) {
        auto cls = kv::Host::get().loadClass(className(c.kind));
        ASSERT_TRUE(cls) << cls.error;
        const Lines& r = cls.value->record;
        ASSERT_EQ(r.size(), 10u) << c.kind;
        EXPECT_EQ(
            Lines(r.begin(), r.begin() + 9),
            (Lines{"setup 8", "addfloat", "addint", "addmess quality 5", "addmess dsp 9", "addmess clear",
                   "addmess assist 9", "z_add_signalmethod", std::string("finder_addclass MSP ") + c.finderName}));
        EXPECT_EQ(r[9].rfind(std::string("post ") + className(c.kind) + ": ", 0), 0u) << r[9];
        EXPECT_TRUE(cls.value->isSignal);

        std::string so = kv::Host::get().searchPath().back() + "/" + className(c.kind) + ".so";
        FILE* p = popen(("nm -D --defined-only '" + so + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[512];
        Lines exported;
        while (std::fgets(line, sizeof line, p)) {
            std::string s = line;
            std::string name = s.substr(s.find_last_of(' ') + 1);
            name.erase(name.find_last_not_of('\n') + 1);
            if (name != "_init" && name != "_fini") exported.push_back(name);
        }
        pclose(p);
        EXPECT_EQ(exported, Lines{"main"}) << c.kind;
    }
}

TEST_F(SecondOrder, AssistTexts) {
    struct Case {
        Kind kind;
        long request, index;  // request 1 an inlet, 2 an outlet
        const char* text;
    };
    const Case cases[] = {
        {kHigh, 1, 0, "(Signal) To be high pass filtered"},
        {kHigh, 1, 1, "(Signal/float/int) Center freq."},
        {kHigh, 2, 0, "(Signal) high pass filtered"},
        {kHigh, 2, 3, "(Signal) high pass filtered"},
        {kHigh, 1, 2, ""},
        {kHigh, 3, 0, ""},
        {kBand, 1, 0, "(Signal) To be band pass filtered"},
        {kBand, 1, 1, "(Signal/float/int) Center freq."},
        {kBand, 1, 2, "(Signal/float/int) Q"},
        {kBand, 2, 0, "(Signal) Band pass filtered"},
        {kBand, 2, 7, "(Signal) Band pass filtered"},
        {kBand, 1, 3, ""},
        {kBand, 0, 0, ""},
        {kNotch, 1, 0, "(Signal) To be band reject filtered"},
        {kNotch, 1, 1, "(Signal/float/int) Center freq."},
        {kNotch, 1, 2, "(Signal/float/int) Q"},
        {kNotch, 2, 0, "(Signal) Band reject filtered"},
        {kNotch, 2, 1, "(Signal) Band reject filtered"},
        {kNotch, 1, 3, ""},
        {kNotch, 1, -1, ""},
    };
    for (const Case& c : cases) {
        auto box = kvtest::make(className(c.kind));
        EXPECT_EQ(box->assist(c.request, c.index), c.text) << c.kind << " " << c.request << " " << c.index;
    }
}

// ---- at and past the edges

struct EdgeCase {
    const char* what;
    Kind kind;
    float f, q;  // sent as numbers, or as constant signals
};
std::ostream& operator<<(std::ostream& o, const EdgeCase& c) { return o << c.kind << " " << c.what; }

std::vector<EdgeCase> edgeCases() {
    std::vector<EdgeCase> v = {
        {"cutoff 0", kHigh, 0.0f, 0},
        {"cutoff -300", kHigh, -300.0f, 0},
        {"cutoff NaN", kHigh, kNaN, 0},
        {"cutoff 1 Hz", kHigh, 1.0f, 0},
        {"cutoff 2 Hz", kHigh, 2.0f, 0},
        {"cutoff 22049.5 Hz", kHigh, 22049.5f, 0},
        {"cutoff 22049 Hz", kHigh, 22049.0f, 0},
        {"cutoff 22000 Hz", kHigh, 22000.0f, 0},
        {"cutoff sr/2", kHigh, 22050.0f, 0},
        {"cutoff 1e30", kHigh, 1e30f, 0},
        {"cutoff inf", kHigh, kInf, 0},
    };
    for (Kind kind : {kBand, kNotch}) {
        const EdgeCase rows[] = {
            {"Q 0", kind, 1000, 0},
            {"Q -5", kind, 1000, -5},
            {"Q NaN", kind, 1000, kNaN},
            {"Q inf", kind, 1000, kInf},
            {"centre NaN", kind, kNaN, 100},
            {"centre inf", kind, kInf, 100},
            {"centre -inf", kind, -kInf, 100},
            {"bandwidth past sr/2", kind, 10000, 0.3f},
            {"centre 0", kind, 0, 100},
            {"centre 1 Hz", kind, 1, 100},
            {"centre sr/2", kind, 22050, 100},
            {"centre 2 Hz", kind, 2, 100},
            {"centre 30 Hz", kind, 30, 2},
        };
        v.insert(v.end(), std::begin(rows), std::end(rows));
    }
    v.push_back({"bandwidth 1e-6 Hz", kNotch, 1000, 1e9f});
    return v;
}

class SecondOrderEdge : public ::testing::TestWithParam<EdgeCase> {
protected:
    void SetUp() override {
        kv::Host::get().loadClass(className(GetParam().kind));
        kvtest::freshHost();
    }
};

// Sent as numbers and as a signal in every mode: a set whose 32-bit
// coefficients keep their design (within 1 dB where it passes, and stable)
// is the recursion on that set bit for bit; a set that is off, or
// parameters outside the range (held as judge::held says), give a finite
// output within 0.5 dB of the design at each point where it passes, and a
// jump to them carries the state without a step.
TEST_P(SecondOrderEdge, KeepsItsSetOrComesWithinHalfADecibelOfTheDesign) {
    const EdgeCase& c = GetParam();
    const float sr = 44100.0f;
    const kvref::Design d = judge::designOf(designOf(c.kind));
    // every way the parameters arrive: numbers, then signals in modes 0, 1, 2
    auto runs = [&](const Signal& in) {
        std::vector<Signal> out;
        auto byNumber = kvtest::make(className(c.kind));
        byNumber->sendFloat(1, c.f);
        if (c.kind != kHigh) byNumber->sendFloat(2, c.q);
        out.push_back(kvtest::run(*byNumber, {in}));
        for (int mode : {0, 1, 2}) {
            auto bySignal = kvtest::make(className(c.kind));
            bySignal->send("quality " + std::to_string(mode));
            std::vector<Signal> ins = {in, Signal(in.size(), c.f)};
            if (c.kind != kHigh) ins.push_back(Signal(in.size(), c.q));
            out.push_back(kvtest::run(*bySignal, ins));
        }
        return out;
    };
    const char* how[] = {"numbers", "signals, quality 0", "signals, quality 1", "signals, quality 2"};
    if (!judge::offDesign(d, c.f, c.q, sr)) {
        const Signal in = noise(64 * 8);
        const Signal expected = Model{c.kind}.run(design(c.kind, c.f, c.q, sr), in);
        const std::vector<Signal> got = runs(in);
        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(bits(got[k]), bits(expected)) << how[k];
        return;
    }
    const judge::Held h = judge::held(d, c.f, c.q, sr);
    const kvref::Transfer t = kvref::design(d, h.f, h.q, sr);
    for (const judge::GainPoint& p : judge::gainPoints(d, h.f, sr)) {
        const judge::Measure m = judge::measureFromRest(d, h.f, h.q, sr, p.w);
        const std::vector<Signal> got = runs(judge::tone(m.n, p.w));
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_TRUE(allFinite(got[k])) << how[k];
            const double off = judge::offTheDesign(got[k], t, p.w, m.window);
            EXPECT_LE(std::fabs(off), 0.5) << how[k] << ", at " << p.what << " of the design at " << h.f << " Hz Q "
                                           << h.q << ": " << off << " dB";
        }
    }
    // jumped to from 1 kHz: the state carries over without a step (the
    // bandpass's designs share no point where all pass)
    if (c.kind != kBand) {
        EXPECT_LE(judge::stepAcrossAJump(className(c.kind), d, c.f, c.q), 0.5) << "jumped to";
    }
}

INSTANTIATE_TEST_SUITE_P(Parameters, SecondOrderEdge, ::testing::ValuesIn(edgeCases()));

// Parameter signals that sweep smoothly through 0 Hz, sr/2 and past it,
// Q through 0 and below and up to 10^6, or that are NaN throughout, in
// every mode: the output stays finite and keeps the rule for changes
// against the well-behaved filter on the same path.
TEST_F(SecondOrder, SweptParametersStayFiniteAndBounded) {
    const size_t n = 44100;
    Signal in = noise(n);
    for (int sweep = 0; sweep < 4; ++sweep) {
        Signal cf(n), qf(n);
        for (size_t i = 0; i < n; ++i) {
            double up = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / n);
            double up3 = 0.5 - 0.5 * std::cos(3.0 * kTwoPi * static_cast<double>(i) / n);
            cf[i] = sweep == 1 ? 3000.0f : sweep == 3 ? kNaN
                                                      : static_cast<float>(-1000.0 + 31000.0 * up);
            qf[i] = sweep == 0   ? 5.0f
                    : sweep == 1 ? static_cast<float>(-2.0 + 22.0 * up)
                    : sweep == 2 ? static_cast<float>(std::pow(10.0, -3.0 + 9.0 * up3))
                                 : kNaN;
        }
        for (Kind kind : {kHigh, kBand, kNotch}) {
            for (int mode : {0, 1, 2}) {
                for (int vs : {1, 64, 512}) {
                    auto box = kvtest::make(className(kind));
                    box->send("quality " + std::to_string(mode));
                    std::vector<Signal> ins = {in, cf};
                    if (kind != kHigh) ins.push_back(qf);
                    Signal y = kvtest::run(*box, ins, {.vs = vs});
                    EXPECT_TRUE(allFinite(y)) << kind << " sweep " << sweep << " quality " << mode << " vs " << vs;
                    const judge::PathVerdict v = judge::judgePath(
                        judge::designOf(designOf(kind)), [&](size_t i) { return cf[i]; },
                        [&](size_t i) { return qf[i]; }, 44100.0, mode, vs, in, y);
                    EXPECT_TRUE(v.holds()) << kind << " sweep " << sweep << " quality " << mode << " vs " << vs
                                           << ": " << v.why();
                }
            }
        }
    }
}

// Parameters that jump to 0, sr/2, NaN, Q 0 and below and back. A direct
// form with such jumps rings hard (a jump of the highpass from 5 kHz to
// 20 Hz alone gives 90 times the input), so only finiteness is asked
// while they jump; once they rest, the output is back to normal.
TEST_F(SecondOrder, JumpingParametersStayFiniteAndSettle) {
    const size_t n = 44100 * 3, rest = 44100;
    Signal in = noise(n), cf(n), qf(n);
    for (size_t i = 0; i < n; ++i) {
        double up = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / (n - rest));
        cf[i] = static_cast<float>(-1000.0 + 31000.0 * up);
        qf[i] = static_cast<float>(std::pow(10.0, -3.0 + 9.0 * up));
        if (i % 4000 < 200) qf[i] = (i / 4000) % 2 ? 0.0f : -3.0f;
        if (i % 7000 < 300) cf[i] = (i / 7000) % 3 == 0 ? 0.0f : (i / 7000) % 3 == 1 ? 22050.0f
                                                                                     : kNaN;
        if (i >= n - rest) cf[i] = 1000.0f, qf[i] = 2.0f;
    }
    for (Kind kind : {kHigh, kBand, kNotch}) {
        for (int mode : {0, 1, 2}) {
            for (int vs : {1, 64, 512}) {
                auto box = kvtest::make(className(kind));
                box->send("quality " + std::to_string(mode));
                std::vector<Signal> ins = {in, cf};
                if (kind != kHigh) ins.push_back(qf);
                Signal y = kvtest::run(*box, ins, {.vs = vs});
                EXPECT_TRUE(allFinite(y)) << kind << " quality " << mode << " vs " << vs;
                // the last vector runs past the signals' end, where they read 0
                const size_t whole = n / static_cast<size_t>(vs) * static_cast<size_t>(vs);
                EXPECT_LT(peak(Signal(y.begin(), y.begin() + static_cast<long>(whole)), n - rest / 2), 2.0f)
                    << kind << " quality " << mode << " vs " << vs;
            }
        }
    }
}

// Held at each edge for ten seconds of noise: a pole on the unit circle
// would let the output drift or grow.
TEST_F(SecondOrder, EdgesHoldForLong) {
    const size_t n = 441000;
    Signal in = noise(n, 9);
    // clang-format off
    const std::pair<Kind, std::pair<float, float>> cases[] = {
        {kHigh, {0.0f, 0}}, {kHigh, {1.0f, 0}}, {kHigh, {22050.0f, 0}}, {kHigh, {22049.5f, 0}},
        {kBand, {0, 100}},  {kBand, {1, 100}},  {kBand, {22050, 100}},  {kBand, {1000, 0}},
        {kNotch, {0, 100}}, {kNotch, {1, 100}}, {kNotch, {22050, 100}}, {kNotch, {1000, 1e9f}},
    };
    // clang-format on
    for (auto [kind, p] : cases) {
        auto box = kvtest::make(boxText(kind, p.first, p.second));
        Signal y = kvtest::run(*box, {in});
        EXPECT_TRUE(allFinite(y)) << kind << " " << p.first << " " << p.second;
        EXPECT_LT(peak(y, n / 2), 4.0f) << kind << " " << p.first << " " << p.second;
    }
}

// A non-finite input sample goes out as 0 with the rest of its vector;
// from the next vector the filter runs as from silence.
// A NaN or infinite input sample counts as silence: the output is the
// recursion's on the same input with that sample 0, bit for bit, before it
// and after.
TEST_F(SecondOrder, ANonFiniteInputSampleCountsAsSilence) {
    for (Kind kind : {kHigh, kBand, kNotch}) {
        for (float bad : {kNaN, kInf, -kInf}) {
            auto box = kvtest::make(boxText(kind, 2000.0f, 3.0f));
            Signal in = noise(64 * 6);
            const size_t at = 64 * 2 + 10;
            Signal silenced = in;
            silenced[at] = 0.0f;
            in[at] = bad;
            Signal y = kvtest::run(*box, {in});
            Coeffs k = design(kind, 2000.0f, 3.0f, 44100.0f);
            EXPECT_EQ(bits(y), bits(Model{kind}.run(k, silenced))) << kind << " " << bad;
        }
    }
}

}  // namespace
