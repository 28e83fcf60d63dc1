// kv.flatlow~ against a plain float32 model of the Butterworth lowpass.
#include <cmath>
#include <cstdio>

#include "judge.hpp"
#include "kvref/sos.hpp"
#include "records.h"
#include "support.hpp"

namespace {

using Lines = std::vector<std::string>;
using Signal = std::vector<float>;

// The instance record, to read what the messages stored.
using FlatlowRecord = kv_cutoff_record;

const FlatlowRecord& rec(kv::Box& box) { return *static_cast<const FlatlowRecord*>(box.object()); }

// ---- the model: the plain reference of the exact arithmetic

using namespace kvref;
using Coeffs = Sos;
using Model = Section;

Coeffs lowpass(float fc, float sr) { return lowpassAt(cutoffAngle(fc, sr)); }

// Model output for a cutoff signal in mode 0 (per vector), 1 or 2.
Signal modelDriven(const Signal& in, const Signal& cut, int mode, int vs, float sr = 44100.0f) {
    return runDriven([&](size_t i) { return lowpass(cut[i], sr); }, Ramp::Division, in, mode, vs);
}

using kvtest::noise;

Signal ramp(size_t n, float from, float to) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i) s[i] = from + (to - from) * static_cast<float>(i) / static_cast<float>(n - 1);
    return s;
}

bool allFinite(const Signal& s) {
    for (float v : s)
        if (!std::isfinite(v)) return false;
    return true;
}

float peak(const Signal& s, size_t from = 0) {
    float p = 0;
    for (size_t i = from; i < s.size(); ++i) p = std::max(p, std::fabs(s[i]));
    return p;
}

class Flatlow : public ::testing::Test {
protected:
    void SetUp() override {
        kv::Host::get().loadClass("kv.flatlow~");  // the load banner goes before the log is cleared
        kvtest::freshHost();
    }
};

// ---- registration and construction

TEST_F(Flatlow, RegistersInOrderAndExportsOnlyMain) {
    auto cls = kv::Host::get().loadClass("kv.flatlow~");
    ASSERT_TRUE(cls) << cls.error;
    const Lines& r = cls.value->record;
    ASSERT_EQ(r.size(), 10u);
    Lines head(r.begin(), r.begin() + 9);
    EXPECT_EQ(head, (Lines{"setup 8", "addfloat", "addint", "addmess quality 5", "addmess dsp 9", "addmess clear",
                           "addmess assist 9", "z_add_signalmethod", "finder_addclass MSP kv.flatlow~"}));
    EXPECT_EQ(r[9].rfind("post kv.flatlow~", 0), 0u) << r[9];
    EXPECT_TRUE(cls.value->isSignal);

    FILE* p = popen(("nm -D --defined-only " + kv::Host::get().searchPath().back() + "/kv.flatlow~.so").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    Lines exported;
    while (std::fgets(line, sizeof line, p)) {
        std::string s = line;
        std::string name = s.substr(s.find_last_of(' ') + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        if (name != "_init" && name != "_fini") exported.push_back(name);
    }
    pclose(p);
    EXPECT_EQ(exported, Lines{"main"});
}

struct CtorCase {
    const char* text;
    float cutoff;
    Lines console;
};

// clang-format off
const CtorCase kCtorCases[] = {
    {"kv.flatlow~", 10000.0f, {}},
    {"kv.flatlow~ 500", 500.0f, {}},
    {"kv.flatlow~ 62.5", 62.5f, {}},
    {"kv.flatlow~ 500 foo", 500.0f, {}},
    {"kv.flatlow~ -20", -20.0f, {}},  // stored as sent; the coefficients hold it
    {"kv.flatlow~ foo 500", 10000.0f,
     {"error: kv.flatlow~: illegal argument(s)", "post: Cutoff frequency set to 10000 Hz"}},
};
// clang-format on

class FlatlowCtor : public ::testing::TestWithParam<CtorCase> {};

TEST_P(FlatlowCtor, TakesTheFirstArgument) {
    const CtorCase& c = GetParam();
    kv::Host::get().loadClass("kv.flatlow~");
    kvtest::freshHost();
    auto box = kvtest::make(c.text);
    EXPECT_EQ(kvtest::takeConsole(), c.console);
    EXPECT_EQ(rec(*box).cutoff, c.cutoff);
    EXPECT_EQ(rec(*box).sr, 44100.0f);
    EXPECT_EQ(rec(*box).quality, 0);
    EXPECT_EQ(box->inlets(), 2);
    EXPECT_EQ(box->signalOutlets(), 1);
}

INSTANTIATE_TEST_SUITE_P(Flatlow, FlatlowCtor, ::testing::ValuesIn(kCtorCases));

TEST_F(Flatlow, AssistTexts) {
    auto box = kvtest::make("kv.flatlow~");
    EXPECT_EQ(box->assist(1, 0), "(Signal) To be low pass filtered");
    EXPECT_EQ(box->assist(1, 1), "(Signal/float/int) cutoff freq.");
    EXPECT_EQ(box->assist(2, 0), "(Signal) low pass filtered");
    EXPECT_EQ(box->assist(2, 5), "(Signal) low pass filtered");
    EXPECT_EQ(box->assist(1, 2), "");
    EXPECT_EQ(box->assist(3, 0), "");
}

TEST_F(Flatlow, NumbersSetTheCutoffOnlyAtInletOne) {
    auto box = kvtest::make("kv.flatlow~ 1000");
    box->sendFloat(0, 300.0);
    box->sendInt(0, 300);
    EXPECT_EQ(rec(*box).cutoff, 1000.0f);
    box->sendInt(1, 300);
    EXPECT_EQ(rec(*box).cutoff, 300.0f);
    box->sendFloat(1, 62.5);
    EXPECT_EQ(rec(*box).cutoff, 62.5f);
    EXPECT_TRUE(kvtest::takeLines().empty());
    box->send("quality 2");
    EXPECT_EQ(rec(*box).quality, 2);
    box->send("quality");
    EXPECT_EQ(rec(*box).quality, 0);
    box->send("quality 65537");  // kept in 16 bits
    EXPECT_EQ(rec(*box).quality, 1);
    box->send("dsp");
    EXPECT_EQ(kvtest::takeConsole(), Lines{"error: kv.flatlow~: \"dsp\" is sent by the host only"});
}

// ---- the filter

TEST_F(Flatlow, QuarterSampleRateGivesTheClosedForm) {
    // c = 1: a0 = a2 = 1/(2 + √2), a1 = 2/(2 + √2), b1 = 0, b2 = (2 − √2)/(2 + √2)
    Coeffs k = lowpass(11025.0f, 44100.0f);
    double s2 = kSqrt2;
    EXPECT_EQ(k.a0, static_cast<float>(1.0 / (2.0 + s2)));
    EXPECT_EQ(k.a1, static_cast<float>(2.0 / (2.0 + s2)));
    EXPECT_EQ(k.b1, 0.0f);
    EXPECT_NEAR(k.b2, (2.0 - s2) / (2.0 + s2), 1e-7);

    auto box = kvtest::make("kv.flatlow~ 11025");
    Signal impulse(64, 0.0f);
    impulse[0] = 1.0f;
    Signal y = kvtest::run(*box, {impulse});
    EXPECT_EQ(y[0], k.a0);  // first output after clear is a0 · input[0]
    EXPECT_EQ(y[1], k.a1);
    EXPECT_EQ(y[2], k.a2 - k.b2 * k.a0);
}

TEST_F(Flatlow, DcGainIsOne) {
    // 1 in exact arithmetic; 32-bit rounding weighs more as 1 + b1 + b2 = 4·a0
    // shrinks at low cutoffs (0.2% at 50 Hz)
    for (float fc : {50.0f, 1000.0f, 15000.0f}) {
        auto box = kvtest::make("kv.flatlow~ " + std::to_string(fc));
        Signal y = kvtest::run(*box, {Signal(44100 * 2, 1.0f)});
        EXPECT_NEAR(y.back(), 1.0f, fc < 100 ? 5e-3 : 1e-4) << fc;
    }
}

TEST_F(Flatlow, NumberDrivenMatchesTheModelAtEveryVectorSize) {
    Signal in = noise(4096);
    Model m;
    Coeffs k = lowpass(1000.0f, 48000.0f);
    Signal expected(in.size());
    for (size_t i = 0; i < in.size(); ++i) expected[i] = m.step(k, in[i]);
    for (int vs : {1, 21, 64, 4096}) {
        auto box = kvtest::make("kv.flatlow~ 1000");
        EXPECT_EQ(kvtest::run(*box, {in}, {.sr = 48000.0f, .vs = vs}), expected) << vs;
        auto inPlace = kvtest::make("kv.flatlow~ 1000");
        EXPECT_EQ(kvtest::run(*inPlace, {in}, {.sr = 48000.0f, .vs = vs, .inPlace = true}), expected) << vs;
    }
}

TEST_F(Flatlow, SignalDrivenModesMatchTheModel) {
    const int vs = 64;
    Signal in = noise(vs * 40), cut(in.size());
    for (size_t i = 0; i < cut.size(); ++i)
        cut[i] = 200.0f + 8000.0f * (0.5f + 0.5f * std::sin(static_cast<float>(i) * 0.003f));
    for (int mode : {0, 1, 2}) {
        auto box = kvtest::make("kv.flatlow~");
        box->send("quality " + std::to_string(mode));
        Signal y = kvtest::run(*box, {in, cut}, {.vs = vs});
        EXPECT_EQ(y, modelDriven(in, cut, mode, vs)) << "mode " << mode;
    }
}

TEST_F(Flatlow, InterpolationRunsFromTheFirstSetToTheLast) {
    // One vector whose cutoff ramps: coefficient i must be S + i·(E − S)/(N − 1),
    // a narrow ramp and a wide one (500 Hz to 5 kHz) alike.
    const int n = 64;
    for (bool wide : {false, true}) {
        Signal cut = wide ? ramp(n, 500.0f, 5000.0f) : ramp(n, 1000.0f, 2500.0f);
        Coeffs s = lowpass(cut[0], 44100.0f), e = lowpass(cut[n - 1], 44100.0f);
        // With an impulse at sample j and zero state before it, y[j] = a0 in force at j.
        for (int j : {0, n - 1}) {
            auto box = kvtest::make("kv.flatlow~");
            box->send("quality 1");
            Signal in(n, 0.0f);
            in[j] = 1.0f;
            Signal y = kvtest::run(*box, {in, cut});
            EXPECT_EQ(y, modelDriven(in, cut, 1, n)) << "impulse at " << j;
            float expected = j == 0 ? s.a0 : e.a0;
            EXPECT_NEAR(y[j], expected, 4 * n * std::numeric_limits<float>::epsilon() * expected) << j;
            if (j == 0) {
                EXPECT_EQ(y[0], s.a0);
            }
        }
    }
}

TEST_F(Flatlow, ConstantCutoffSignalGivesTheSameOutputInEveryMode) {
    Signal in = noise(64 * 10), cut(in.size(), 2500.0f);
    Signal first;
    for (int mode : {0, 1, 2, 3}) {
        auto box = kvtest::make("kv.flatlow~");
        box->send("quality " + std::to_string(mode));
        Signal y = kvtest::run(*box, {in, cut});
        if (first.empty())
            first = y;
        else
            EXPECT_EQ(y, first) << mode;
    }
}

TEST_F(Flatlow, ANumberAtInletOneAppliesFromTheNextVector) {
    auto box = kvtest::make("kv.flatlow~ 1000");
    kvtest::Runner runner(*box, {true, false});
    Signal in = noise(128);
    Signal a(in.begin(), in.begin() + 64), b(in.begin() + 64, in.end());
    Signal y0 = runner.tick({a});
    box->sendFloat(1, 3000.0);
    Signal y1 = runner.tick({b});
    Model m;
    Coeffs k1 = lowpass(1000.0f, 44100.0f), k3 = lowpass(3000.0f, 44100.0f);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(y0[i], m.step(k1, a[i]));
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(y1[i], m.step(k3, b[i]));
}

// 1 kHz to 20 Hz and back: the output is the recursion's, which carries
// its state over, bit for bit; a steady signal goes on without a step.
TEST_F(Flatlow, ANumberThatJumpsKeepsTheRecursion) {
    Coeffs k1 = lowpass(1000.0f, 44100.0f), k20 = lowpass(20.0f, 44100.0f);
    for (bool steady : {false, true}) {
        auto box = kvtest::make("kv.flatlow~ 1000");
        kvtest::Runner runner(*box, {true, false});
        Signal in = steady ? Signal(64 * 8, 0.5f) : noise(64 * 8);
        Model m;
        for (size_t v = 0; v < 8; ++v) {
            if (v == 4) box->sendFloat(1, 20.0);
            Signal x(in.begin() + static_cast<long>(64 * v), in.begin() + static_cast<long>(64 * (v + 1)));
            Signal y = runner.tick({x});
            for (size_t i = 0; i < 64; ++i) {
                EXPECT_EQ(y[i], m.step(v < 4 ? k1 : k20, x[i])) << "vector " << v << ", sample " << i;
                if (steady && v >= 2) {
                    EXPECT_NEAR(y[i], 0.5f, 1e-3f) << "vector " << v << ", sample " << i;
                }
            }
        }
    }
}

TEST_F(Flatlow, StateCarriesAcrossDspAndClearZeroesIt) {
    auto box = kvtest::make("kv.flatlow~ 1000");
    kvtest::Runner runner(*box, {true, false});
    Signal in = noise(192);
    Model m;
    Coeffs k = lowpass(1000.0f, 44100.0f);
    Signal blocks[3] = {Signal(in.begin(), in.begin() + 64), Signal(in.begin() + 64, in.begin() + 128),
                        Signal(in.begin() + 128, in.end())};
    runner.tick({blocks[0]});
    runner.restart();  // a new "dsp" keeps the memory
    for (float v : blocks[0]) m.step(k, v);
    Signal y = runner.tick({blocks[1]});
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(y[i], m.step(k, blocks[1][i]));
    box->send("clear");
    y = runner.tick({blocks[2]});
    EXPECT_EQ(y[0], k.a0 * blocks[2][0]);
}

TEST_F(Flatlow, StoredCutoffReturnsWhenTheSignalIsDisconnected) {
    auto box = kvtest::make("kv.flatlow~ 1000");
    Signal in = noise(64), cut(64, 5000.0f);
    kvtest::Runner driven(*box, {true, true});
    box->sendFloat(1, 200.0);
    Signal y = driven.tick({in, cut});
    Model m;
    Coeffs k5 = lowpass(5000.0f, 44100.0f);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(y[i], m.step(k5, in[i]));
    box->send("clear");
    kvtest::Runner number(*box, {true, false});
    y = number.tick({in});
    Model fresh;
    Coeffs k2 = lowpass(200.0f, 44100.0f);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(y[i], fresh.step(k2, in[i]));
}

// ---- outside the stable range

// The lowpass at cutoff fc, sent as a number (NaN and inf included), on
// `in` (44.1 kHz).
Signal runAt(float fc, const Signal& in) {
    auto box = kvtest::make("kv.flatlow~");
    box->sendFloat(1, fc);
    return kvtest::run(*box, {in});
}

// How far (dB, the larger either way) the lowpass at fc is from the design
// it realises (judge::held: the nearest edge outside the range) at DC and
// at that design's cutoff, on tones from rest.
double farthestFromTheDesign(float fc) {
    const double sr = 44100;
    const judge::Held h = judge::held(kvref::Design::Lowpass, fc, 0, sr);
    const kvref::Transfer t = kvref::design(kvref::Design::Lowpass, h.f, 0, sr);
    double worst = 0;
    for (const judge::GainPoint& p : judge::gainPoints(kvref::Design::Lowpass, h.f, sr)) {
        const judge::Measure m = judge::measureFromRest(kvref::Design::Lowpass, h.f, 0, sr, p.w);
        const Signal y = runAt(fc, judge::tone(m.n, p.w));
        if (!allFinite(y)) return INFINITY;
        worst = std::max(worst, std::fabs(judge::offTheDesign(y, t, p.w, m.window)));
    }
    return worst;
}

// A cutoff at or below 0 Hz (or NaN) acts as 1e-4·sr, one at or above sr/2
// as 0.495·sr: the output is finite and within 0.5 dB of that design where
// it passes, and a jump there from 1 kHz carries the state without a step
// (DC in: every design passes it with gain 1, so the output stays at 1).
TEST_F(Flatlow, CutoffsOutsideTheRangeUseTheNearestEdge) {
    for (const char* cutoff : {"0", "-300", "1e-40", "NaN", "22050", "30000", "1e30", "inf"}) {
        const float fc = std::strtof(cutoff, nullptr);
        EXPECT_LE(farthestFromTheDesign(fc), 0.5) << cutoff;
        EXPECT_LE(judge::stepAcrossAJump("kv.flatlow~", kvref::Design::Lowpass, fc, 0), 0.5) << cutoff << ", jumped to";
    }
}

// Inside the range, within a few Hz of 0 or sr/2, 32-bit rounding can put a
// pole on or outside the unit circle, or leave a set more than 1 dB off its
// design at 0 Hz or at its cutoff: such a cutoff is realised within 0.5 dB
// of its design there; every other set is kept as it is, bit for bit.
TEST_F(Flatlow, SetsThatRoundUnstableOrLoseTheirDesignComeWithinHalfADecibel) {
    int off = 0, kept = 0;
    Signal in = noise(256);
    for (float fc = 0.05f; fc < 22050.0f; fc = fc < 5.0f ? fc + 0.37f : fc < 22040.0f ? 22040.0f
                                                                                      : fc + 0.73f) {
        if (judge::offDesign(kvref::Design::Lowpass, fc, 0, 44100)) {
            ++off;
            EXPECT_LE(farthestFromTheDesign(fc), 0.5) << fc;
        } else {
            ++kept;
            Model m;
            Signal expected(in.size());
            for (size_t i = 0; i < in.size(); ++i) expected[i] = m.step(lowpass(fc, 44100.0f), in[i]);
            EXPECT_EQ(runAt(fc, in), expected) << fc;
        }
    }
    EXPECT_GT(off, 0);  // the table reaches sets off their design
    EXPECT_GT(kept, 0);
}

TEST_F(Flatlow, CutoffsNearTheEndsStayBoundedOverSeconds) {
    Signal in = noise(44100 * 5);
    for (const char* fc : {"0.02", "0.5", "2", "22049", "22049.9"}) {
        auto box = kvtest::make(std::string("kv.flatlow~ ") + fc);
        Signal y = kvtest::run(*box, {in}, {.vs = 512});
        EXPECT_TRUE(allFinite(y)) << fc;
        EXPECT_LT(peak(y), 4.0f) << fc;
    }
}

// Below 0 Hz up past sr/2 and back, in every mode, and a NaN cutoff: the
// rule for changes (judge.hpp), finite and within +12 dB of the
// well-behaved filter's level or +18 dB of the input's, run by run.
TEST_F(Flatlow, SweepThroughZeroAndNyquistStaysFiniteAndBounded) {
    const size_t n = 44100;
    Signal in = noise(n), cut(n);
    for (size_t i = 0; i < n; ++i)
        cut[i] = -2000.0f + 30000.0f * (0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(i) / n));
    const judge::Path none = [](size_t) { return 0.0f; };
    for (int mode : {0, 1, 2}) {
        for (int vs : {1, 64, 512}) {
            auto box = kvtest::make("kv.flatlow~");
            box->send("quality " + std::to_string(mode));
            Signal y = kvtest::run(*box, {in, cut}, {.vs = vs});
            const judge::PathVerdict v = judge::judgePath(
                kvref::Design::Lowpass, [&](size_t i) { return cut[i]; }, none, 44100, mode, vs, in, y);
            EXPECT_TRUE(v.holds()) << mode << " " << vs << ": " << v.why();
        }
    }
    auto nanCut = kvtest::make("kv.flatlow~");
    Signal y = kvtest::run(*nanCut, {in, Signal(n, NAN)});
    const judge::PathVerdict v =
        judge::judgePath(
            kvref::Design::Lowpass, [](size_t) { return NAN; }, none, 44100, 0, 64, in, y);
    EXPECT_TRUE(v.holds()) << "NaN: " << v.why();
}

// A NaN or infinite input sample counts as silence: the output is the
// recursion's on the same input with that sample 0.
TEST_F(Flatlow, ANonFiniteInputSampleCountsAsSilence) {
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        auto box = kvtest::make("kv.flatlow~ 2000");
        Signal in = noise(64 * 6);
        in[64 * 2 + 10] = bad;
        Signal y = kvtest::run(*box, {in});
        Model m;
        Coeffs k = lowpass(2000.0f, 44100.0f);
        for (size_t i = 0; i < in.size(); ++i) {
            const float x = i == 64 * 2 + 10 ? 0.0f : in[i];
            ASSERT_EQ(y[i], m.step(k, x)) << bad << " " << i;
        }
    }
}

}  // namespace
