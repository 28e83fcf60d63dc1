// kv.bandsplit~: coefficients against a squared Butterworth section built
// here from its polynomials, the recursion against a plain reference loop,
// band gains and the allpass sum measured on impulse responses, the clamp,
// the inlets, the state's lifecycle, bad input, creation and registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "kvref/crossover.hpp"
#include "records.h"
#include "support.hpp"

namespace {

// The instance record, as far as the class's own members go.
using BandsplitRecord = kv_bandsplit_record;

constexpr double kPi = std::numbers::pi;

const BandsplitRecord& rec(const kv::Box& box) { return *static_cast<const BandsplitRecord*>(box.object()); }

// a0..a4 then b1..b4: the feed-forward and feedback weights of the recursion.
using Coeffs = std::array<double, 9>;

Coeffs coeffsOf(const kv::Box& box) {
    const BandsplitRecord& r = rec(box);
    return {r.a0, r.a1, r.a2, r.a3, r.a4, r.b1, r.b2, r.b3, r.b4};
}

// Product of two polynomials in z^-1.
std::vector<double> multiply(const std::vector<double>& p, const std::vector<double>& q) {
    std::vector<double> r(p.size() + q.size() - 1, 0.0);
    for (size_t i = 0; i < p.size(); ++i)
        for (size_t j = 0; j < q.size(); ++j) r[i + j] += p[i] * q[j];
    return r;
}

// The Butterworth section W^2 / (s^2 + sqrt2 W s + W^2) (lowpass) or
// s^2 / (...) (highpass), with s = K (1 - z^-1) / (1 + z^-1), prewarped so
// that K = W / tan(pi f / sr) (kvref::butterworthSection); squared here and
// normalised to a leading denominator weight of 1.
Coeffs reference(double f, double sr, bool low) {
    const kvref::Biquad s = kvref::butterworthSection(f, sr, low);
    const std::vector<double> num(s.num, s.num + 3), den(s.den, s.den + 3);
    const std::vector<double> n4 = multiply(num, num), d4 = multiply(den, den);
    Coeffs c{};
    for (int i = 0; i < 5; ++i) c[i] = n4[i] / d4[0];
    for (int i = 1; i < 5; ++i) c[4 + i] = d4[i] / d4[0];
    return c;
}

// The plain recursion (kvref::Lr4Recursion) on a set of nine weights, its
// state carried between calls.
struct Reference {
    Coeffs c{};
    kvref::Lr4Recursion recursion;
    std::vector<float> run(const std::vector<float>& in) {
        const kvref::Lr4 k{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]};
        return recursion.run(k, in);
    }
};

std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& s : v) s = d(gen);
    return v;
}

// Bit pattern, so that NaN compares equal to itself.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

void expectCoeffsEqual(const Coeffs& got, const Coeffs& want) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], want[i]) << "coefficient " << i;
}

void expectCoeffsNear(const Coeffs& got, const Coeffs& want, double rel) {
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(got[i], want[i], rel * std::fabs(want[i])) << "coefficient " << i;
}

// Console lines posted while the box was made, the load banner excluded.
std::vector<std::string> creationLines(const std::string& text, std::unique_ptr<kv::Box>* box) {
    kvtest::freshHost();
    auto cls = kv::Host::get().loadClass("kv.bandsplit~");
    if (!cls) {
        ADD_FAILURE() << cls.error;
        return {};
    }
    kvtest::takeConsole();
    *box = kvtest::make(text);
    return kvtest::takeConsole();
}

// ---------------------------------------------------------------- coefficients

TEST(BandsplitCoeff, ApproximateValuesAt80Hz) {
    auto low = kvtest::make("kv.bandsplit~ low");
    auto high = kvtest::make("kv.bandsplit~");
    for (const auto* box : {low.get(), high.get()}) {
        const BandsplitRecord& r = rec(*box);
        EXPECT_NEAR(r.b1, -3.97, 0.005);
        EXPECT_NEAR(r.b2, 5.90, 0.005);
        EXPECT_NEAR(r.b3, -3.90, 0.005);
        EXPECT_NEAR(r.b4, 0.97, 0.005);
    }
    const BandsplitRecord& h = rec(*high);
    EXPECT_NEAR(h.a0, 0.98, 0.005);
    EXPECT_DOUBLE_EQ(h.a1, -4.0 * h.a0);
    EXPECT_DOUBLE_EQ(h.a2, 6.0 * h.a0);
    EXPECT_DOUBLE_EQ(h.a3, -4.0 * h.a0);
    EXPECT_DOUBLE_EQ(h.a4, h.a0);
    const BandsplitRecord& l = rec(*low);
    EXPECT_GT(l.a0, 0.0);
    EXPECT_DOUBLE_EQ(l.a1, 4.0 * l.a0);
    EXPECT_DOUBLE_EQ(l.a2, 6.0 * l.a0);
    EXPECT_DOUBLE_EQ(l.a3, 4.0 * l.a0);
    EXPECT_DOUBLE_EQ(l.a4, l.a0);
    EXPECT_LT(l.a2, 1e-6);
}

struct RefCase {
    double f;
    float sr;
};
std::ostream& operator<<(std::ostream& o, const RefCase& c) { return o << c.f << " Hz at " << c.sr; }
// clang-format off
const RefCase kRefCases[] = {{10, 44100}, {80, 44100}, {1000, 44100}, {12000, 44100},
                             {0.475 * 44100, 44100}, {80, 48000}, {5000, 96000}};
// clang-format on

class BandsplitReference : public ::testing::TestWithParam<RefCase> {};

// A number-driven "dsp" at the new rate recomputes the coefficients from
// cutoff; both bands must match the squared section to rounding.
TEST_P(BandsplitReference, MatchesSquaredButterworth) {
    const RefCase& c = GetParam();
    for (bool low : {true, false}) {
        auto box = kvtest::make(std::string("kv.bandsplit~ ") + (low ? "low " : "") + std::to_string(c.f));
        kvtest::SignalRun how;
        how.sr = c.sr;
        kvtest::Runner runner(*box, {true, false}, how);
        EXPECT_EQ(rec(*box).sr, c.sr);
        expectCoeffsNear(coeffsOf(*box), reference(static_cast<float>(c.f), c.sr, low), 1e-10);
    }
}
INSTANTIATE_TEST_SUITE_P(Frequencies, BandsplitReference, ::testing::ValuesIn(kRefCases));

// ---------------------------------------------------------------- responses

// Impulse response of one band, number-driven.
std::vector<double> impulseResponse(const std::string& text, size_t n) {
    auto box = kvtest::make(text);
    std::vector<float> in(n, 0.0f);
    in[0] = 1.0f;
    std::vector<float> out = kvtest::run(*box, {in, {}});
    return std::vector<double>(out.begin(), out.end());
}

// |H(e^jw)| of a finite impulse response at f Hz, by direct DFT.
double magnitude(const std::vector<double>& h, double f, double sr) {
    const std::complex<double> step = std::polar(1.0, -2.0 * kPi * f / sr);
    std::complex<double> phasor = 1.0, sum = 0.0;
    for (double v : h) {
        sum += v * phasor;
        phasor *= step;
    }
    return std::abs(sum);
}

class BandsplitResponse : public ::testing::TestWithParam<double> {};

TEST_P(BandsplitResponse, DcGainOfEachBand) {
    const double fc = GetParam();
    for (bool low : {true, false}) {
        auto box = kvtest::make(std::string("kv.bandsplit~ ") + (low ? "low " : "") + std::to_string(fc));
        std::vector<float> out = kvtest::run(*box, {std::vector<float>(88200, 1.0f), {}});
        EXPECT_NEAR(out.back(), low ? 1.0 : 0.0, 1e-6) << (low ? "low" : "high");
    }
}

// Each band follows the squared Butterworth magnitude 1 / (1 + r^4) and
// r^4 / (1 + r^4), r = tan(pi f / sr) / tan(pi fc / sr): 0.5 (-6.02 dB) at
// the crossover; their sum has magnitude 1 everywhere.
TEST_P(BandsplitResponse, BandsAreHalfAtCrossoverAndSumToAllpass) {
    const double fc = GetParam(), sr = 44100;
    const std::string f = std::to_string(fc);
    const std::vector<double> lo = impulseResponse("kv.bandsplit~ low " + f, 16384);
    const std::vector<double> hi = impulseResponse("kv.bandsplit~ high " + f, 16384);

    for (double ratio : {0.25, 0.5, 1.0, 2.0, 4.0}) {
        const double fr = fc * ratio;
        if (fr >= 0.475 * sr) continue;
        const double r = std::tan(kPi * fr / sr) / std::tan(kPi * fc / sr);
        const double r4 = r * r * r * r;
        EXPECT_NEAR(magnitude(lo, fr, sr), 1.0 / (1.0 + r4), 1e-5) << "low at " << fr;
        EXPECT_NEAR(magnitude(hi, fr, sr), r4 / (1.0 + r4), 1e-5) << "high at " << fr;
    }
    EXPECT_NEAR(20.0 * std::log10(magnitude(lo, fc, sr)), -6.0206, 0.01);
    EXPECT_NEAR(20.0 * std::log10(magnitude(hi, fc, sr)), -6.0206, 0.01);

    std::vector<double> sum(lo.size());
    for (size_t i = 0; i < sum.size(); ++i) sum[i] = lo[i] + hi[i];
    double worst = 0.0;
    for (double fr = 20.0; fr <= 20000.0; fr *= 1.03) worst = std::max(worst, std::fabs(20.0 * std::log10(magnitude(sum, fr, sr))));
    EXPECT_LT(worst, 0.01) << "dB off flat";
}
INSTANTIATE_TEST_SUITE_P(Crossovers, BandsplitResponse, ::testing::Values(80.0, 1000.0, 5000.0, 15000.0));

// ---------------------------------------------------------------- recursion

struct LoopCase {
    int vs;
    bool inPlace;
    bool low;
};
std::ostream& operator<<(std::ostream& o, const LoopCase& c) {
    return o << (c.low ? "low" : "high") << " vs " << c.vs << (c.inPlace ? " in place" : "");
}
// clang-format off
const LoopCase kLoopCases[] = {{64, false, true}, {64, true, true},  {21, false, false},
                               {1, false, true},  {64, true, false}, {21, true, true}};
// clang-format on

class BandsplitLoop : public ::testing::TestWithParam<LoopCase> {};

// Bit-identical to the plain recursion at any vector size, in place or not.
TEST_P(BandsplitLoop, MatchesPlainRecursion) {
    const LoopCase& c = GetParam();
    auto box = kvtest::make(c.low ? "kv.bandsplit~ low 700" : "kv.bandsplit~ 700");
    const std::vector<float> in = noise(3000, 7);
    kvtest::SignalRun how;
    how.vs = c.vs;
    how.inPlace = c.inPlace;
    const std::vector<float> out = kvtest::run(*box, {in, {}}, how);
    Reference ref;
    ref.c = coeffsOf(*box);
    const std::vector<float> want = ref.run(in);
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(bits(out[i]), bits(want[i])) << "sample " << i;
}
INSTANTIATE_TEST_SUITE_P(Buffers, BandsplitLoop, ::testing::ValuesIn(kLoopCases));

// ---------------------------------------------------------------- frequency inputs

// A float at either inlet sets the frequency at once; an int goes through
// the float handler.
TEST(BandsplitInlets, NumbersAtEitherInlet) {
    auto box = kvtest::make("kv.bandsplit~ low");
    auto want = [](double f) {
        auto other = kvtest::make("kv.bandsplit~ low " + std::to_string(f));
        return coeffsOf(*other);
    };
    kvtest::takeConsole();
    box->sendFloat(0, 1000.0);
    EXPECT_EQ(rec(*box).cutoff, 1000.0f);
    expectCoeffsEqual(coeffsOf(*box), want(1000.0));
    box->sendFloat(1, 2500.5);
    EXPECT_EQ(rec(*box).cutoff, 2500.5f);
    expectCoeffsEqual(coeffsOf(*box), want(2500.5));
    box->sendInt(1, 300);
    EXPECT_EQ(rec(*box).cutoff, 300.0f);
    expectCoeffsEqual(coeffsOf(*box), want(300.0));
    box->sendInt(0, 4000);
    EXPECT_EQ(rec(*box).cutoff, 4000.0f);
    EXPECT_TRUE(kvtest::takeConsole().empty());
}

// A frequency signal counts by its first sample only, once per vector;
// cutoff stays as set and takes over when the chain loses the signal.
TEST(BandsplitInlets, SignalSampledAtFirstSampleOfEachVector) {
    auto box = kvtest::make("kv.bandsplit~ 80");
    auto at1000 = kvtest::make("kv.bandsplit~ 1000");
    auto at3000 = kvtest::make("kv.bandsplit~ 3000");
    kvtest::Runner runner(*box, {true, true});
    box->sendFloat(1, 500.0);

    Reference ref;
    ref.c = coeffsOf(*at1000);
    std::vector<float> freq(64, 9000.0f);
    freq[0] = 1000.0f;
    std::vector<float> in = noise(64, 1);
    std::vector<float> out = runner.tick({in, freq});
    expectCoeffsEqual(coeffsOf(*box), coeffsOf(*at1000));
    std::vector<float> want = ref.run(in);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bits(out[i]), bits(want[i])) << "sample " << i;

    // 1000 Hz to 3000 Hz: the state carries over as two cascaded sections
    // hold it, so the band goes on as the cascade does.
    kvref::Cascade cascade;
    const kvref::Biquad s1000 = kvref::butterworthSection(1000.0, 44100.0, false);
    const kvref::Biquad s3000 = kvref::butterworthSection(3000.0, 44100.0, false);
    for (float v : noise(64, 1)) cascade.step(s1000, v);
    freq.assign(64, 20.0f);
    freq[0] = 3000.0f;
    in = noise(64, 2);
    out = runner.tick({in, freq});
    for (int i = 0; i < 64; ++i) ASSERT_NEAR(out[i], cascade.step(s3000, in[i]), 1e-6) << "sample " << i;
    EXPECT_EQ(rec(*box).cutoff, 500.0f);

    auto at500 = kvtest::make("kv.bandsplit~ 500");
    kvtest::Runner numbers(*box, {true, false});
    expectCoeffsEqual(coeffsOf(*box), coeffsOf(*at500));
}

struct SweepCase {
    const char* name;
    bool low;
    bool signal;              // frequency as a signal, else a float per vector
    double start, perVector;  // frequency path: start, then + perVector Hz (or x -perVector when < 0)
};
std::ostream& operator<<(std::ostream& o, const SweepCase& c) { return o << c.name; }
const SweepCase kSweeps[] = {
    {"high up from 10 Hz, signal", false, true, 10.0, 2.13},
    {"high up from 10 Hz, floats", false, false, 10.0, 2.13},
    {"high down to 10 Hz, signal", false, true, 3000.0, -1.004},
    {"low up from 10 Hz, signal", true, true, 10.0, 2.13},
    {"high, slow walk at 15 Hz, floats", false, false, 15.0, 0.0},
    {"low, slow walk at 15 Hz, signal", true, true, 15.0, 0.0},
};

class BandsplitSweep : public ::testing::TestWithParam<SweepCase> {};

// A frequency that moves by less than a jump, vector after vector, keeps
// the band to what two cascaded sections give, within the recursion's own
// rounding noise (a high band swept up from 10 Hz used to pass 1e3 times its
// input). perVector 0 is a random walk of up to 1.4x per vector in 10 .. 60 Hz.
TEST_P(BandsplitSweep, FollowsTwoCascadedSections) {
    const SweepCase& c = GetParam();
    const double sr = 44100;
    auto box = kvtest::make(std::string("kv.bandsplit~ ") + (c.low ? "low " : "") + std::to_string(c.start));
    kvtest::Runner runner(*box, {true, c.signal});
    kvref::Cascade ref;  // two sections in a row, their states carried across a change
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> step(-1.0, 1.0);
    double f = c.start, worst = 0.0, loudest = 0.0;
    for (int v = 0; v < 1500; ++v) {
        const std::vector<float> in = noise(64, 100 + static_cast<unsigned>(v));
        if (v > 0) {
            if (c.perVector > 0)
                f += c.perVector;
            else if (c.perVector < 0)
                f = std::max(10.0, f / -c.perVector);
            else
                f = std::clamp(f * std::pow(1.4, step(gen)), 10.0, 60.0);
        }
        const float fs = static_cast<float>(f);
        if (!c.signal && v > 0) box->sendFloat(1, fs);
        const std::vector<float> out = c.signal ? runner.tick({in, std::vector<float>(64, fs)}) : runner.tick({in});
        const kvref::Biquad s = kvref::butterworthSection(std::max<double>(fs, 10.0), sr, c.low);
        for (int i = 0; i < 64; ++i) {
            const double want = ref.step(s, in[i]);
            worst = std::max(worst, std::fabs(out[i] - want));
            loudest = std::max(loudest, std::fabs(static_cast<double>(out[i])));
        }
    }
    EXPECT_LT(worst, 1e-4) << "largest |y| " << loudest;
}
INSTANTIATE_TEST_SUITE_P(Paths, BandsplitSweep, ::testing::ValuesIn(kSweeps));

// The same frequency again, by message or signal, changes nothing: the
// recursion runs on bit for bit.
TEST(BandsplitSweep, SameFrequencyAgainKeepsTheRecursionExact) {
    for (bool signal : {false, true}) {
        auto box = kvtest::make("kv.bandsplit~ 12.5");
        kvtest::Runner runner(*box, {true, signal});
        Reference ref;
        ref.c = coeffsOf(*box);
        for (int v = 0; v < 200; ++v) {
            const std::vector<float> in = noise(64, 500 + static_cast<unsigned>(v));
            if (!signal) box->sendFloat(1, 12.5);
            const std::vector<float> out = signal ? runner.tick({in, std::vector<float>(64, 12.5f)}) : runner.tick({in});
            const std::vector<float> want = ref.run(in);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(bits(out[i]), bits(want[i])) << "vector " << v << " sample " << i;
        }
    }
}

struct ClampCase {
    double value;       // frequency sent
    double equivalent;  // frequency whose coefficients it must give
    float sr;
};
std::ostream& operator<<(std::ostream& o, const ClampCase& c) {
    return o << c.value << " -> " << c.equivalent << " at " << c.sr;
}
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// clang-format off
const ClampCase kClampCases[] = {
    {5, 10, 44100},          {0, 10, 44100},         {-1000, 10, 44100},      {-kInf, 10, 44100},
    {30000, 20947.5, 44100}, {1e30, 20947.5, 44100}, {kInf, 20947.5, 44100},  {kNaN, 20947.5, 44100},
    {23000, 22800, 48000},   {kNaN, 22800, 48000},   {5, 10, 48000},
};
// clang-format on

class BandsplitClamp : public ::testing::TestWithParam<ClampCase> {};

// Held to 10 Hz .. 0.475 sr in the coefficients only, from a message or a
// signal; NaN is held at the upper limit, so nothing becomes non-finite.
TEST_P(BandsplitClamp, HeldToLimits) {
    const ClampCase& c = GetParam();
    kvtest::SignalRun how;
    how.sr = c.sr;
    auto limit = kvtest::make("kv.bandsplit~ low");
    kvtest::Runner limitRun(*limit, {true, false}, how);
    limit->sendFloat(1, c.equivalent);
    const Coeffs want = coeffsOf(*limit);
    for (double v : want) ASSERT_TRUE(std::isfinite(v));

    auto byNumber = kvtest::make("kv.bandsplit~ low");
    kvtest::Runner numberRun(*byNumber, {true, false}, how);
    byNumber->sendFloat(1, c.value);
    EXPECT_EQ(bits(rec(*byNumber).cutoff), bits(static_cast<float>(c.value)));
    expectCoeffsEqual(coeffsOf(*byNumber), want);

    auto bySignal = kvtest::make("kv.bandsplit~ low");
    kvtest::Runner signalRun(*bySignal, {true, true}, how);
    const std::vector<float> in = noise(64, 3);
    const std::vector<float> out = signalRun.tick({in, std::vector<float>(64, static_cast<float>(c.value))});
    expectCoeffsEqual(coeffsOf(*bySignal), want);
    for (float s : out) ASSERT_TRUE(std::isfinite(s));
    EXPECT_TRUE(std::isfinite(rec(*bySignal).y1));
}
INSTANTIATE_TEST_SUITE_P(Values, BandsplitClamp, ::testing::ValuesIn(kClampCases));

// ---------------------------------------------------------------- state

class BandsplitState : public ::testing::TestWithParam<bool> {};

// After "clear", or a new "dsp", the next vector starts from silence.
TEST_P(BandsplitState, ClearedByClearAndDsp) {
    const bool byDsp = GetParam();
    auto box = kvtest::make("kv.bandsplit~ low 2000");
    kvtest::Runner runner(*box, {true, false});
    runner.tick({noise(64, 4)});
    ASSERT_NE(rec(*box).y1, 0.0);
    if (byDsp)
        runner.restart();
    else
        box->send("clear");
    const BandsplitRecord& r = rec(*box);
    for (double s : {r.x1, r.x2, r.x3, r.x4, r.y1, r.y2, r.y3, r.y4}) EXPECT_EQ(s, 0.0);
    EXPECT_EQ(r.cutoff, 2000.0f);

    std::vector<float> impulse(64, 0.0f);
    impulse[0] = 1.0f;
    Reference fresh;
    fresh.c = coeffsOf(*box);
    const std::vector<float> want = fresh.run(impulse);
    const std::vector<float> out = runner.tick({impulse});
    EXPECT_EQ(out[0], static_cast<float>(r.a0));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bits(out[i]), bits(want[i])) << "sample " << i;
}
INSTANTIATE_TEST_SUITE_P(Ways, BandsplitState, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dsp" : "Clear"; });

struct BadInputCase {
    float value;
    int position;
};
std::ostream& operator<<(std::ostream& o, const BadInputCase& c) { return o << c.value << " at " << c.position; }
const BadInputCase kBadInputs[] = {{std::numeric_limits<float>::quiet_NaN(), 10},
                                   {std::numeric_limits<float>::infinity(), 0},
                                   {-std::numeric_limits<float>::infinity(), 63},
                                   {std::numeric_limits<float>::quiet_NaN(), 0}};

class BandsplitBadInput : public ::testing::TestWithParam<BadInputCase> {};

// A non-finite input sample counts as silence: the vector is the
// recursion's on the same input with that sample 0, and the next vector
// goes on from there.
TEST_P(BandsplitBadInput, CountsAsSilence) {
    const BadInputCase& c = GetParam();
    auto box = kvtest::make("kv.bandsplit~ low 1000");
    kvtest::Runner runner(*box, {true, false});
    Reference ref;
    ref.c = coeffsOf(*box);

    std::vector<float> in = noise(64, 5);
    std::vector<float> out = runner.tick({in});
    ref.run(in);

    in = noise(64, 6);
    std::vector<float> silenced = in;
    silenced[c.position] = 0.0f;
    in[c.position] = c.value;
    out = runner.tick({in});
    std::vector<float> want = ref.run(silenced);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bits(out[i]), bits(want[i])) << "sample " << i;

    in = noise(64, 8);
    out = runner.tick({in});
    want = ref.run(in);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bits(out[i]), bits(want[i])) << "sample " << i;
}
INSTANTIATE_TEST_SUITE_P(Values, BandsplitBadInput, ::testing::ValuesIn(kBadInputs));

// ---------------------------------------------------------------- creation

// A finite input near the float maximum can give a double output beyond
// it, which rounds to ±inf on the way out: it goes out as 0 instead.
TEST(BandsplitBadInput, HugeFiniteInputNeverSendsInfinity) {
    auto box = kvtest::make("kv.bandsplit~ high 1000");
    std::vector<float> in(64 * 20);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 100) % 2 ? -3e38f : 3e38f;
    std::vector<float> y = kvtest::run(*box, {in});
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
}

struct CtorCase {
    const char* text;
    short band;
    float cutoff;
    bool complains;
};
std::ostream& operator<<(std::ostream& o, const CtorCase& c) { return o << "'" << c.text << "'"; }
const CtorCase kCtorCases[] = {
    {"kv.bandsplit~", 1, 80, false},
    {"kv.bandsplit~ low", 0, 80, false},
    {"kv.bandsplit~ low 1000", 0, 1000, false},
    {"kv.bandsplit~ 1000", 1, 1000, false},
    {"kv.bandsplit~ high 1000", 1, 1000, false},
    {"kv.bandsplit~ LOW 250.5", 1, 250.5f, false},
    {"kv.bandsplit~ 1000 low", 1, 1000, false},
    {"kv.bandsplit~ low 1000 2000 x", 0, 1000, false},
    {"kv.bandsplit~ low high", 0, 80, true},
    {"kv.bandsplit~ high low", 1, 80, true},
};

class BandsplitCreate : public ::testing::TestWithParam<CtorCase> {};

TEST_P(BandsplitCreate, BandFrequencyAndConsole) {
    const CtorCase& c = GetParam();
    std::unique_ptr<kv::Box> box;
    const std::vector<std::string> lines = creationLines(c.text, &box);
    ASSERT_TRUE(box);
    if (c.complains)
        EXPECT_EQ(lines, (std::vector<std::string>{"error: kv.bandsplit~: illegal argument(s)",
                                                   "post: Cutoff frequency set to 80 Hz"}));
    else
        EXPECT_TRUE(lines.empty());
    const BandsplitRecord& r = rec(*box);
    EXPECT_EQ(r.band, c.band);
    EXPECT_EQ(r.cutoff, c.cutoff);
    EXPECT_EQ(r.sr, 44100.0f);
    for (double s : {r.x1, r.x2, r.x3, r.x4, r.y1, r.y2, r.y3, r.y4}) EXPECT_EQ(s, 0.0);
    expectCoeffsNear(coeffsOf(*box), reference(c.cutoff, 44100, c.band == 0), 1e-10);
    EXPECT_EQ(box->signalInlets(), 2);
    EXPECT_EQ(box->signalOutlets(), 1);
}
INSTANTIATE_TEST_SUITE_P(Arguments, BandsplitCreate, ::testing::ValuesIn(kCtorCases));

// ---------------------------------------------------------------- registration

TEST(BandsplitClass, RegistrationOrder) {
    kvtest::freshHost();
    auto cls = kv::Host::get().loadClass("kv.bandsplit~");
    ASSERT_TRUE(cls) << cls.error;
    const kv::ClassInfo& info = *cls.value;
    ASSERT_EQ(info.record.size(), 8u);
    const std::vector<std::string> head(info.record.begin(), info.record.end() - 1);
    EXPECT_EQ(head, (std::vector<std::string>{"setup 8", "addfloat", "addmess dsp 9", "addmess clear",
                                              "addmess assist 9", "z_add_signalmethod",
                                              "finder_addclass MSP kv.bandsplit~"}));
    EXPECT_EQ(info.record.back().rfind("post kv.bandsplit~", 0), 0u) << info.record.back();
    EXPECT_EQ(info.intMethod, nullptr);
    // the class's own members first, the safety policy's after them
    EXPECT_GT(info.size, static_cast<long>(sizeof(BandsplitRecord)));
    EXPECT_TRUE(info.isSignal);
}

struct AssistCase {
    long kind, index;
    const char* text;
};
std::ostream& operator<<(std::ostream& o, const AssistCase& c) { return o << c.kind << "/" << c.index; }
const AssistCase kAssist[] = {{1, 0, "(signal) To be filtered"},
                              {1, 1, "(signal/float) crossover freq."},
                              {2, 0, "(signal) filtered signal"},
                              {2, 3, "(signal) filtered signal"},
                              {1, 2, ""},
                              {1, -1, ""},
                              {3, 0, ""}};

class BandsplitAssist : public ::testing::TestWithParam<AssistCase> {};

TEST_P(BandsplitAssist, Text) {
    auto box = kvtest::make("kv.bandsplit~");
    EXPECT_EQ(box->assist(GetParam().kind, GetParam().index), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Texts, BandsplitAssist, ::testing::ValuesIn(kAssist));

// ---------------------------------------------------------------- kvhost

// A mono 32-bit float WAV.
void writeWav(const std::string& path, const std::vector<float>& samples, uint32_t rate) {
    auto u32 = [](std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 4);
    std::ofstream f(path, std::ios::binary);
    f.write("RIFF", 4);
    u32(f, 36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(f, 16);
    u16(f, 3);  // IEEE float
    u16(f, 1);
    u32(f, rate);
    u32(f, rate * 4);
    u16(f, 4);
    u16(f, 32);
    f.write("data", 4);
    u32(f, bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The samples of a mono 32-bit float WAV: its "data" chunk, the other
// chunks skipped.
std::vector<float> readWav(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, all.data() + at, 4);
        return v;
    };
    if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) != 0 || std::memcmp(all.data() + 8, "WAVE", 4) != 0) {
        ADD_FAILURE() << path << " is not a WAV file";
        return {};
    }
    for (size_t at = 12; at + 8 <= all.size(); at += 8 + ((u32(at + 4) + 1) & ~1u)) {
        if (std::memcmp(all.data() + at, "data", 4) != 0) continue;
        const size_t n = std::min<size_t>(u32(at + 4), all.size() - at - 8) / 4;
        std::vector<float> v(n);
        std::memcpy(v.data(), all.data() + at + 8, n * 4);
        return v;
    }
    ADD_FAILURE() << path << " has no data chunk";
    return {};
}

// kvhost dsp gives, sample for sample, what the box gives in process.
TEST(BandsplitKvhost, DspMatchesInProcess) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                      ("bandsplit_kvhost_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string in = (dir / "in.wav").string(), freqFile = (dir / "freq.wav").string();
    const std::vector<float> input = noise(1000, 9);
    std::vector<float> freq(1000);
    for (size_t i = 0; i < freq.size(); ++i) freq[i] = 200.0f + 5.0f * static_cast<float>(i);
    writeWav(in, input, 44100);
    writeWav(freqFile, freq, 44100);

    struct Case {
        std::string box;
        bool bySignal;
    };
    for (const Case& c : {Case{"kv.bandsplit~ low 1000", false}, Case{"kv.bandsplit~ high", true}}) {
        const std::string out = (dir / "out.wav").string();
        std::vector<std::string> args = {"dsp", c.box, "-i", in, "-o", out};
        if (c.bySignal) args.insert(args.end(), {"--sig", "1=" + freqFile});
        std::string text;
        ASSERT_EQ(kvtest::kvhost(args, &text, true), 0) << text;
        auto box = kvtest::make(c.box);
        const std::vector<float> want = kvtest::run(*box, {input, c.bySignal ? freq : std::vector<float>{}});
        const std::vector<float> got = readWav(out);
        ASSERT_EQ(got.size(), want.size()) << c.box;
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << c.box << " sample " << i;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
