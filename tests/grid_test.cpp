// The filters' safety measures judged against the well-behaved filter
// (kvref/wellbehaved.hpp) on a musician's grid: every filter in every
// update mode, at rates 22.05 .. 192 kHz and vectors of 1 .. 4096, on noise,
// drums, tones and speech, with LFOs, followers, sweeps, steps, FM, bad
// parameters and the known runaways. Each case runs three ways: the
// plug-in ("ours"), the reference recursion (kvref's 32-bit model of the
// same parameter sequence) and the well-behaved filter; it scores exact,
// departed-justified or departed-unjustified (see Verdict below).
//
// Also here: the well-behaved filter's own checks, the crossover against
// two cascaded well-behaved sections, and the gains of the settings at the
// ends of the range.
//
// Running it: build/bin/grid_test. KV_GRID_CASE=N runs case N alone and
// prints its details; KV_GRID_WORST=N lists the N worst unjustified cases
// (25 by default); KV_GRID_STRIDE=K runs every K-th case (8 by default
// under the sanitizers, or whenever KV_SANITIZED is set).
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "grid_signals.hpp"
#include "judge.hpp"
#include "kvref/crossover.hpp"
#include "kvref/design.hpp"
#include "kvref/sos.hpp"
#include "kvref/wellbehaved.hpp"
#include "support.hpp"

namespace {

// The grid's unjustified departures and the gain table's missed points
// the filters are allowed (see the tests below): none.
constexpr int kKnownUnjustified = 0;
constexpr int kKnownOffGainPoints = 0;

using grid::Signal;
using kvref::Sos2;
using kvref::SvfSet;
using kvref::Wide;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------- the well-behaved filter's own checks

using judge::designOf;

using judge::directForm;

struct FixedSetting {
    Sos2 kind;
    double f, q, sr;
};

// For fixed settings the well-behaved filter is the design: its output
// follows the design's direct form to the double recursion's rounding.
TEST(WellBehaved, FixedSettingsAreTheDoubleDesign) {
    const FixedSetting cases[] = {
        {Sos2::Lowpass, 1000, 0, 44100},
        {Sos2::Lowpass, 20, 0, 48000},
        {Sos2::Lowpass, 20000, 0, 44100},
        {Sos2::Highpass, 1000, 0, 44100},
        {Sos2::Highpass, 40, 0, 96000},
        {Sos2::Highpass, 15000, 0, 44100},
        {Sos2::Bandpass, 1000, 5, 44100},
        {Sos2::Bandpass, 200, 50, 48000},
        {Sos2::Bandpass, 15000, 2, 44100},
        {Sos2::Bandpass, 60, 0.5, 22050},
        {Sos2::Bandreject, 1000, 2, 44100},
        {Sos2::Bandreject, 55, 100, 44100},
        {Sos2::Bandreject, 9000, 0.7, 192000},
    };
    const Signal in = grid::white(16384, 3);
    for (const FixedSetting& c : cases) {
        const Wide want = directForm(kvref::design(designOf(c.kind), c.f, c.q, c.sr), in);
        kvref::Svf s;
        const SvfSet set = kvref::svfSet(c.kind, c.f, c.q, c.sr);
        const Wide got = kvref::runWellBehaved(
            c.kind, [&](size_t) { return set; }, in, 0, 64, s);
        double worst = 0, top = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            worst = std::max(worst, std::fabs(got[i] - want[i]));
            top = std::max(top, std::fabs(want[i]));
        }
        EXPECT_LT(worst, 1e-9 * std::max(1.0, top)) << static_cast<int>(c.kind) << " " << c.f << " " << c.q << " @ " << c.sr;
    }
    // the crossover: two sections against two of the Butterworth design's
    // direct forms in series (one fourth-order direct form at 10 Hz is
    // itself off by 1e-6: its weights cannot hold poles that close to 1)
    for (bool low : {true, false})
        for (double f : {10.0, 1000.0, 0.475 * 44100}) {
            const kvref::Transfer one = kvref::design(low ? kvref::Design::Lowpass : kvref::Design::Highpass, f, 0, 44100);
            const Wide first = directForm(one, in);
            const Wide want = directForm(one, first);
            kvref::SvfCrossover s;
            const Wide got = kvref::runWellBehavedCrossover([&](size_t) { return f; }, low, 44100, in, 64, s);
            double worst = 0;
            for (size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
            EXPECT_LT(worst, 1e-9) << (low ? "low " : "high ") << f;
        }
}

// Without input the section's energy never grows, whatever its g and k do
// from one sample to the next.
TEST(WellBehaved, EnergyWithoutInputNeverGrows) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> logG(-5, 4), logK(-6, 1.5), u(0, 1);
    for (int trial = 0; trial < 50; ++trial) {
        kvref::Svf s;
        s.s1 = 2 * u(gen) - 1, s.s2 = 2 * u(gen) - 1;
        double e = s.energy();
        for (int i = 0; i < 20000; ++i) {
            SvfSet c;
            c.g = std::pow(10.0, logG(gen));
            c.k = u(gen) < 0.1 ? 0.0 : std::pow(10.0, logK(gen));
            kvref::mixFor(static_cast<Sos2>(trial % 4), c);
            s.step(c, 0.0);
            ASSERT_LE(s.energy(), e * (1 + 1e-12)) << "trial " << trial << " sample " << i;
            e = s.energy();
            if (e < 1e-100) s.s1 *= 1e50, s.s2 *= 1e50, e = s.energy();  // the map is linear: scale is free
        }
    }
    // and the sets the parameters give, bad ones included, are sections of
    // that kind: finite, g > 0, k ≥ 0
    for (Sos2 kind : {Sos2::Lowpass, Sos2::Highpass, Sos2::Bandpass, Sos2::Bandreject})
        for (float f : {-100.0f, 0.0f, 1e-3f, 22050.0f, 3e4f, 1e30f, kNaN, std::numeric_limits<float>::infinity()})
            for (float q : {-5.0f, 0.0f, 1e-6f, 1.0f, 1e9f, kNaN}) {
                const SvfSet c = kvref::svfSet(kind, f, q, 44100);
                EXPECT_TRUE(std::isfinite(c.g) && std::isfinite(c.k) && c.g > 0 && c.k >= 0) << f << " " << q;
            }
}

// ---------------------------------------------------------------- the classes, their sets and their gains

enum class Cls { Low,
                 High,
                 Band,
                 Notch,
                 XLow,
                 XHigh };
const Cls kClasses[] = {Cls::Low, Cls::High, Cls::Band, Cls::Notch, Cls::XLow, Cls::XHigh};

const char* nameOf(Cls c) {
    switch (c) {
    case Cls::Low: return "kv.flatlow~";
    case Cls::High: return "kv.flathigh~";
    case Cls::Band: return "kv.flatband~";
    case Cls::Notch: return "kv.flatnotch~";
    case Cls::XLow: return "kv.bandsplit~ low";
    default: return "kv.bandsplit~ high";
    }
}
bool isCrossover(Cls c) { return c == Cls::XLow || c == Cls::XHigh; }
bool hasQ(Cls c) { return c == Cls::Band || c == Cls::Notch; }
Sos2 sosOf(Cls c) {
    return c == Cls::Low ? Sos2::Lowpass : c == Cls::High ? Sos2::Highpass
                                       : c == Cls::Band   ? Sos2::Bandpass
                                                          : Sos2::Bandreject;
}

kvref::Design designOf(Cls c) {
    return c == Cls::XLow ? kvref::Design::CrossLow : c == Cls::XHigh ? kvref::Design::CrossHigh
                                                                      : designOf(sosOf(c));
}

using judge::dB;
using judge::GainPoint;

std::vector<GainPoint> gainPoints(Cls c, double f, double sr) { return judge::gainPoints(designOf(c), f, sr); }
double setGain(Cls c, float f, float q, double sr, double w) { return judge::setGain(designOf(c), f, q, sr, w); }
// A low or extreme setting: one the filter realises off its 32-bit set.
bool lowSetting(Cls c, float f, float q, double sr) { return judge::offDesign(designOf(c), f, q, sr); }

// ---------------------------------------------------------------- the grid's cases

// Which parameters come as signals; the rest are numbers sent between vectors.
enum class Route { Numbers,
                   F,
                   Q,
                   FQ };
enum class Param { F,
                   Q,
                   FQ };  // what a family moves

struct Paths {
    Signal f, q;
};
using PathMaker = std::function<Paths(size_t n, double sr, int vs, const Signal& in)>;
using InputMaker = std::function<Signal(size_t n, double sr, unsigned seed)>;

struct Input {
    const char* name;
    InputMaker make;
};

const Input kMusic[] = {
    {"white", [](size_t n, double, unsigned s) { return grid::white(n, s); }},
    {"pink", [](size_t n, double, unsigned s) { return grid::pink(n, s); }},
    {"drums", [](size_t n, double sr, unsigned s) { return grid::drums(n, sr, s); }},
    {"tones", [](size_t n, double sr, unsigned) { return grid::tones(n, sr); }},
    {"speech", [](size_t n, double sr, unsigned) { return grid::speech(n, sr); }},
};

struct Family {
    std::string name;     // the table's row
    std::string setting;  // this variant's parameters, for the reproduction line
    std::vector<Cls> classes;
    Param param;
    bool fixed;  // the parameters never change
    double seconds;
    PathMaker paths;
    std::vector<Input> inputs;  // empty: two of kMusic in turn
    int stages = 1;             // 2: two boxes in series
};

struct Case {
    int id;
    Cls cls;
    Route route;
    int mode;  // "quality" for signal routes
    const Family* family;
    Input input;
    double sr;
    int vs;
    unsigned seed;
};

std::string modeLabel(const Case& c) {
    if (c.route == Route::Numbers) return "numbers";
    if (isCrossover(c.cls)) return "signal";
    return c.mode == 0 ? "per vector" : c.mode == 1 ? "interpolated"
                                                    : "per sample";
}

std::string routeText(const Case& c) {
    switch (c.route) {
    case Route::Numbers: return "numbers";
    case Route::F: return "f~";
    case Route::Q: return "Q~";
    default: return "f~ Q~";
    }
}

const std::vector<Cls> kAll(std::begin(kClasses), std::end(kClasses));
const std::vector<Cls> kSecondOrder = {Cls::Low, Cls::High, Cls::Band, Cls::Notch};
const std::vector<Cls> kBands = {Cls::Band, Cls::Notch};

Paths constantPaths(size_t n, float f, float q) { return {grid::constant(n, f), grid::constant(n, q)}; }

// f moves along `path`, Q stays at q.
Family moving(std::string name, std::vector<Cls> classes, double seconds, float q,
              std::function<Signal(size_t, double, int, const Signal&)> path) {
    Family fam{std::move(name), "", std::move(classes), Param::F, false, seconds, nullptr, {}};
    fam.paths = [=](size_t n, double sr, int vs, const Signal& in) { return Paths{path(n, sr, vs, in), grid::constant(n, q)}; };
    return fam;
}

// The values a bad parameter takes: below, at and above the range.
struct Bad {
    const char* name;
    std::function<float(double sr)> value;
};
const Bad kBadFrequencies[] = {
    {"-100", [](double) { return -100.0f; }},
    {"0", [](double) { return 0.0f; }},
    {"sr/2", [](double sr) { return static_cast<float>(sr / 2); }},
    {"sr/2+1000", [](double sr) { return static_cast<float>(sr / 2 + 1000); }},
    {"NaN", [](double) { return kNaN; }},
};
const Bad kBadQs[] = {
    {"0", [](double) { return 0.0f; }},
    {"-5", [](double) { return -5.0f; }},
    {"NaN", [](double) { return kNaN; }},
};

std::vector<Family> families() {
    std::vector<Family> v;
    auto fixedF = [&](std::vector<Cls> classes, float f, float q, std::vector<Input> inputs = {}, int stages = 1,
                      std::string name = "fixed") {
        char s[64];
        std::snprintf(s, sizeof s, "f %g Q %g", f, q);
        Family fam{name, s, std::move(classes), Param::F, true, 1.0,
                   [=](size_t n, double, int, const Signal&) { return constantPaths(n, f, q); }, std::move(inputs)};
        fam.stages = stages;
        v.push_back(std::move(fam));
    };
    for (float f : {1000.0f, 100.0f, 20.0f, 5000.0f, 15000.0f}) fixedF({Cls::Low, Cls::High}, f, 0);
    for (auto [f, q] : {std::pair{1000.0f, 5.0f}, {200.0f, 50.0f}, {60.0f, 10.0f}, {5000.0f, 2.0f}}) fixedF(kBands, f, q);
    for (float f : {1000.0f, 80.0f, 10.0f, 15000.0f}) fixedF({Cls::XLow, Cls::XHigh}, f, 0);

    // two identical resonant bands in series, fed clicks
    const Input clicks{"clicks", [](size_t n, double sr, unsigned) { return grid::clicks(n, sr); }};
    for (float f : {100.0f, 200.0f, 500.0f, 1000.0f})
        for (float q : {5.0f, 20.0f, 50.0f}) fixedF({Cls::Band}, f, q, {clicks}, 2, "cascade of two");
    // a band fed a decaying tone at its centre
    for (auto [f, q] : {std::pair{1000.0f, 30.0f}, {200.0f, 50.0f}, {60.0f, 10.0f}}) {
        const double centre = f;
        fixedF(kBands, f, q, {{"tone at centre", [=](size_t n, double sr, unsigned) { return grid::decayingTone(n, sr, centre); }}},
               1, "decaying tone");
    }

    // LFOs, a follower, sweeps, steps, ramps, FM
    for (auto [rate, oct] : {std::pair{0.1, 2.0}, {1.0, 4.0}, {5.0, 2.0}, {20.0, 4.0}}) {
        char name[48];
        std::snprintf(name, sizeof name, "LFO %g Hz +-%g oct", rate, oct);
        v.push_back(moving(name, kAll, rate < 1 ? 2.0 : 1.0, 5,
                           [=](size_t n, double sr, int, const Signal&) { return grid::lfo(n, sr, 1000, rate, oct); }));
    }
    v.push_back(moving("follower +-2 oct", kAll, 1.0, 5,
                       [](size_t, double sr, int, const Signal& in) { return grid::follower(in, sr, 1000, 2); }));
    v.push_back(moving("sweep 20 Hz..20 kHz", kAll, 1.5, 5,
                       [](size_t n, double, int, const Signal&) { return grid::expSweep(n, 20, 20000); }));
    v.push_back(moving("note steps 50 ms", kAll, 1.0, 5,
                       [](size_t n, double sr, int, const Signal&) { return grid::steps(n, sr, 0.05, 5); }));
    v.push_back(moving("ramp 100..8000 Hz", kAll, 1.0, 5,
                       [](size_t n, double, int, const Signal&) { return grid::ramp(n, 100, 8000); }));
    v.push_back(moving("FM shallow (0.1 at 500 Hz)", kAll, 0.5, 5,
                       [](size_t n, double sr, int, const Signal&) { return grid::fm(n, sr, 1000, 0.1, 500); }));
    v.push_back(moving("FM deep (0.9 at 500 Hz)", kAll, 0.5, 5,
                       [](size_t n, double sr, int, const Signal&) { return grid::fm(n, sr, 1000, 0.9, 500); }));
    v.push_back(moving("sweep 0..30 Hz", kAll, 1.5, 2,
                       [](size_t n, double sr, int, const Signal&) { return grid::triangle(n, sr, 0, 30, 1.0); }));

    // Q moving, and both
    {
        Family fam{"Q LFO 1.2..40", "f 1000", kBands, Param::Q, false, 1.0, [](size_t n, double sr, int, const Signal&) {
                       return Paths{grid::constant(n, 1000), grid::lfo(n, sr, 7, 0.5, 2.5)};
                   },
                   {}};
        v.push_back(fam);
        fam.name = "f and Q LFOs", fam.setting = "", fam.param = Param::FQ;
        fam.paths = [](size_t n, double sr, int, const Signal&) {
            return Paths{grid::lfo(n, sr, 1000, 1, 2), grid::lfo(n, sr, 7, 0.3, 2)};
        };
        v.push_back(fam);
    }

    // bad parameters, held and jumped to for three vectors every 100 ms
    for (const Bad& b : kBadFrequencies) {
        Family held{"bad f, held", std::string("f ") + b.name, kAll, Param::F, true, 0.5, [=](size_t n, double sr, int, const Signal&) { return constantPaths(n, b.value(sr), 5); }, {}};
        v.push_back(held);
        Family jumped{"bad f, jumps", std::string("1000 <-> ") + b.name, kAll, Param::F, false, 0.5, [=](size_t n, double sr, int vs, const Signal&) {
                          return Paths{grid::jumps(n, sr, vs, 1000, b.value(sr), 3, 0.1), grid::constant(n, 5)};
                      },
                      {}};
        v.push_back(jumped);
    }
    for (const Bad& b : kBadQs) {
        Family held{"bad Q, held", std::string("Q ") + b.name, kBands, Param::Q, true, 0.5, [=](size_t n, double sr, int, const Signal&) { return constantPaths(n, 1000, b.value(sr)); }, {}};
        v.push_back(held);
        Family jumped{"bad Q, jumps", std::string("Q 5 <-> ") + b.name, kBands, Param::Q, false, 0.5, [=](size_t n, double sr, int vs, const Signal&) {
                          return Paths{grid::constant(n, 1000), grid::jumps(n, sr, vs, 5, b.value(sr), 3, 0.1)};
                      },
                      {}};
        v.push_back(jumped);
    }

    // the known runaways
    v.push_back(moving("20 <-> 20000 Hz each vector", kAll, 0.5, 2,
                       [](size_t n, double, int vs, const Signal&) { return grid::alternate(n, vs, 20, 20000); }));
    v.push_back(moving("wander 2..60 Hz, Q 50", kAll, 2.0, 50,
                       [](size_t n, double, int vs, const Signal&) { return grid::wander(n, vs, 20, 2, 60, 1.5, 7); }));
    {
        Family fam = moving("click, then wander 2..60 Hz", kBands, 3.0, 50,
                            [](size_t n, double, int vs, const Signal&) { return grid::wander(n, vs, 11, 2, 60, 1.5, 9); });
        fam.setting = "f 11 Q 50, click 1.0 then noise 0.01";
        fam.inputs = {{"click+noise", [](size_t n, double, unsigned s) { return grid::clickThenNoise(n, s); }}};
        v.push_back(fam);
    }
    return v;
}

// The routes and modes a family runs in for a class.
std::vector<std::pair<Route, int>> modesFor(Cls c, const Family& fam) {
    if (isCrossover(c)) return {{Route::Numbers, 0}, {Route::F, 0}};
    const Route sig = !hasQ(c) || fam.param == Param::F ? Route::F : fam.param == Param::Q ? Route::Q
                                                                                           : Route::FQ;
    return {{Route::Numbers, 0}, {sig, 0}, {sig, 1}, {sig, 2}};
}

const double kRates[] = {44100, 48000, 96000, 22050, 192000};
const int kVectors[] = {64, 1, 16, 64, 256, 1024, 4096, 64, 7};

std::vector<Case> gridCases(const std::vector<Family>& fams) {
    std::vector<Case> cases;
    int turn = 0;
    for (Cls cls : kClasses)
        for (const Family& fam : fams) {
            if (std::find(fam.classes.begin(), fam.classes.end(), cls) == fam.classes.end()) continue;
            for (auto [route, mode] : modesFor(cls, fam)) {
                std::vector<Input> inputs = fam.inputs;
                if (inputs.empty())
                    for (int k = 0; k < 2; ++k) inputs.push_back(kMusic[(turn + 2 * k) % 5]);
                for (const Input& in : inputs) {
                    const double sr = kRates[turn % 5];
                    const int vs = kVectors[(turn / 5 + turn) % 9];
                    cases.push_back({static_cast<int>(cases.size()), cls, route, mode, &fam, in, sr, vs,
                                     static_cast<unsigned>(turn + 1)});
                    ++turn;
                }
            }
        }
    return cases;
}

// ---------------------------------------------------------------- running a case three ways

struct CaseRun {
    Signal in, ours, ref;
    Wide wb;
    Paths p;
    size_t n;
};

bool fSignal(Route r) { return r == Route::F || r == Route::FQ; }
bool qSignal(Route r) { return r == Route::Q || r == Route::FQ; }

using judge::bitsOf;

Signal slice(const Signal& s, size_t start, int vs) { return Signal(s.begin() + start, s.begin() + start + vs); }

// The plug-in through the runtime, one box a stage.
Signal runOurs(const Case& c, const Signal& in, const Paths& p) {
    Signal x = in;
    const size_t vs = static_cast<size_t>(c.vs);
    for (int stage = 0; stage < c.family->stages; ++stage) {
        auto box = kvtest::make(isCrossover(c.cls) ? std::string(nameOf(c.cls)) + " 1000" : nameOf(c.cls));
        if (!box) return {};
        if (!isCrossover(c.cls)) box->send("quality " + std::to_string(c.mode));
        box->sendFloat(1, p.f[0]);
        if (hasQ(c.cls)) box->sendFloat(2, p.q[0]);
        std::vector<bool> connected = {true, fSignal(c.route)};
        if (hasQ(c.cls)) connected.push_back(qSignal(c.route));
        kvtest::Runner runner(*box, connected, {.sr = static_cast<float>(c.sr), .vs = c.vs});
        Signal out(x.size());
        uint32_t lastF = bitsOf(p.f[0]), lastQ = bitsOf(p.q[0]);
        for (size_t start = 0; start < x.size(); start += vs) {
            if (c.route == Route::Numbers) {
                if (bitsOf(p.f[start]) != lastF) box->sendFloat(1, p.f[start]), lastF = bitsOf(p.f[start]);
                if (hasQ(c.cls) && bitsOf(p.q[start]) != lastQ) box->sendFloat(2, p.q[start]), lastQ = bitsOf(p.q[start]);
            }
            std::vector<Signal> ins = {slice(x, start, c.vs), fSignal(c.route) ? slice(p.f, start, c.vs) : Signal{}};
            if (hasQ(c.cls)) ins.push_back(qSignal(c.route) ? slice(p.q, start, c.vs) : Signal{});
            const Signal y = runner.tick(ins);
            std::copy(y.begin(), y.begin() + c.vs, out.begin() + start);
        }
        x = std::move(out);
        kvtest::takeLines();
    }
    return x;
}

// Numbers sent between vectors update as a set per vector does.
int modeOf(const Case& c) { return c.route == Route::Numbers ? 0 : c.mode; }

// The reference recursion: kvref's 32-bit sets and direct form (the
// crossover's double set and fourth-order recursion), the same parameter
// samples, the same update mode.
Signal runReference(const Case& c, const Signal& in, const Paths& p) {
    Signal x = in;
    const judge::Path f = [&](size_t i) { return p.f[i]; }, q = [&](size_t i) { return p.q[i]; };
    for (int stage = 0; stage < c.family->stages; ++stage)
        x = isCrossover(c.cls) ? judge::recursionCrossover(c.cls == Cls::XLow, f, c.sr, x, c.vs)
                               : judge::recursion(sosOf(c.cls), f, q, static_cast<float>(c.sr), x, modeOf(c), c.vs);
    return x;
}

Wide runWellBehaved(const Case& c, const Signal& in, const Paths& p) {
    Wide x(in.begin(), in.end());
    const judge::Path f = [&](size_t i) { return p.f[i]; }, q = [&](size_t i) { return p.q[i]; };
    for (int stage = 0; stage < c.family->stages; ++stage) {
        if (isCrossover(c.cls)) {
            kvref::SvfCrossover s;
            x = kvref::runWellBehavedCrossover([&](size_t i) { return static_cast<double>(p.f[i]); },
                                               c.cls == Cls::XLow, c.sr, x, c.vs, s);
        } else {
            kvref::Svf s;
            const Sos2 kind = sosOf(c.cls);
            x = kvref::runWellBehaved(
                kind, [&](size_t i) { return kvref::svfSet(kind, p.f[i], p.q[i], c.sr); }, x, modeOf(c), c.vs, s);
        }
    }
    return x;
}

// Whether any set the reference recursion makes comes from a low or
// extreme setting.
bool involvesLowSetting(const Case& c, const Paths& p) {
    return judge::involvesOff(
        designOf(c.cls), [&](size_t i) { return p.f[i]; }, [&](size_t i) { return p.q[i]; },
        c.sr, p.f.size(), modeOf(c), c.vs);
}

// ---------------------------------------------------------------- scoring

enum class Verdict { Exact,
                     Justified,
                     Unjustified };

struct Score {
    Verdict verdict = Verdict::Exact;
    std::string why;
    judge::Judgement j;  // the per-run measures (judge.hpp)
    bool low = false;
};

// exact: ours is the reference recursion bit for bit (and within the
// bounds). departed-justified: ours differs where the rule for changes
// allows it (judge.hpp): the reference is not sane, or a low or extreme
// setting is involved, or the crossover carries its state; and ours is
// finite, within max(4 env, 8 in), and no farther from the well-behaved
// filter than the reference. A fixed setting that is not low must be exact.
Score score(const Case& c, const CaseRun& r) {
    Score s;
    s.j = judge::judge(r.in, r.ours, r.ref, r.wb, c.sr);
    s.low = involvesLowSetting(c, r.p);
    // the crossover carries its state across every change of frequency
    const bool carried = isCrossover(c.cls) && !c.family->fixed;
    if (s.j.exact) {
        if (s.j.within && s.j.finite) return s;
        s.verdict = Verdict::Unjustified;
        s.why = "the reference recursion, a runaway, passed on";
        return s;
    }
    s.verdict = Verdict::Unjustified;
    if (!s.j.finite)
        s.why = "non-finite output";
    else if (c.family->fixed && !s.low)
        s.why = "a fixed setting, not low, and not exact";
    else if (s.j.refSane && !s.low && !carried)
        s.why = "differs while the reference is sane";
    else if (!s.j.within)
        s.why = "a run louder than max(4 env, 8 in)";
    else if (!s.j.closer())
        s.why = "farther from the well-behaved filter than the reference";
    else
        s.verdict = Verdict::Justified, s.why = carried ? "crossover carry" : s.j.refSane ? "low setting"
                                                                                          : "reference not sane";
    return s;
}

CaseRun runCase(const Case& c) {
    CaseRun r;
    const double want = c.family->seconds * c.sr;
    r.n = static_cast<size_t>(std::ceil(want / c.vs)) * static_cast<size_t>(c.vs);
    r.in = c.input.make(r.n, c.sr, c.seed);
    r.p = c.family->paths(r.n, c.sr, c.vs, r.in);
    // the reference and the well-behaved filter run with the denormals
    // flushed, as the runtime runs the plug-in
    kv::DenormalScope flush;
    r.ours = runOurs(c, r.in, r.p);
    if (r.ours.size() != r.n) r.ours.assign(r.n, kNaN);  // no box: scored as non-finite
    r.ref = runReference(c, r.in, r.p);
    r.wb = runWellBehaved(c, r.in, r.p);
    return r;
}

std::string describe(const Case& c) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%s | %s%s%s | %s%s%s | %s | sr %g vs %d", nameOf(c.cls), routeText(c).c_str(),
                  c.route == Route::Numbers || isCrossover(c.cls) ? "" : " quality ",
                  c.route == Route::Numbers || isCrossover(c.cls) ? "" : std::to_string(c.mode).c_str(),
                  c.family->name.c_str(), c.family->setting.empty() ? "" : ", ", c.family->setting.c_str(),
                  c.input.name, c.sr, c.vs);
    return buf;
}

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return std::getenv("KV_SANITIZED") != nullptr;
#endif
}

struct Counts {
    int exact = 0, justified = 0, unjustified = 0, flat = 0;
    void add(const Score& s) {
        (s.verdict == Verdict::Exact ? exact : s.verdict == Verdict::Justified ? justified
                                                                               : unjustified)++;
        flat += s.j.flat > 0;
    }
};

class Grid : public ::testing::Test {
protected:
    void SetUp() override {
        for (Cls c : {Cls::Low, Cls::High, Cls::Band, Cls::Notch, Cls::XLow})
            kv::Host::get().loadClass(std::string(nameOf(c)).substr(0, std::string(nameOf(c)).find(' ')));
        kvtest::freshHost();
    }
};

TEST_F(Grid, MusiciansGrid) {
    const std::vector<Family> fams = families();
    const std::vector<Case> cases = gridCases(fams);
    const int only = envInt("KV_GRID_CASE", -1);
    const int stride = std::max(1, envInt("KV_GRID_STRIDE", sanitized() ? 8 : 1));

    const char* modes[] = {"numbers", "per vector", "interpolated", "per sample", "signal"};
    std::map<std::pair<Cls, std::string>, std::map<std::string, Counts>> table;
    std::map<std::string, Counts> byClass;
    Counts total;
    std::vector<std::pair<Score, const Case*>> bad;
    size_t samples = 0, flatEvents = 0;
    for (const Case& c : cases) {
        if (only >= 0 ? c.id != only : c.id % stride != 0) continue;
        const CaseRun r = runCase(c);
        samples += r.n;
        const Score s = score(c, r);
        table[{c.cls, c.family->name}][modeLabel(c)].add(s);
        byClass[nameOf(c.cls)].add(s);
        total.add(s);
        flatEvents += static_cast<size_t>(s.j.flat);
        if (s.verdict == Verdict::Unjustified) bad.push_back({s, &c});
        if (only >= 0) {
            std::printf("case %d: %s\n  %s: %s\n", c.id, describe(c).c_str(),
                        s.verdict == Verdict::Exact ? "exact" : s.verdict == Verdict::Justified ? "justified"
                                                                                                : "UNJUSTIFIED",
                        s.why.c_str());
            std::printf("  reference %s%s, low setting %s, first difference at sample %zu (%.4f s)\n",
                        s.j.refSane ? "sane" : "not sane", s.j.refRunaway ? " (runaway)" : "", s.low ? "yes" : "no",
                        s.j.firstDiff, static_cast<double>(s.j.firstDiff) / c.sr);
            std::printf("  ours' loudest run %+.1f dB over max(env, in) at %.4f s; RMS vs well-behaved over 200 ms: "
                        "ours %.3g, reference %.3g; held flat %d\n",
                        s.j.over, s.j.overAt, s.j.rmsOurs, s.j.rmsRef, s.j.flat);
            std::printf("  there: ours %.3g, reference %.3g, env %.3g, in %.3g\n", s.j.loudest[0], s.j.loudest[1],
                        s.j.loudest[2], s.j.loudest[3]);
            size_t far = 0;
            for (size_t i = 0; i < r.n; ++i)
                if (!(std::fabs(r.ours[i] - r.wb[i]) <= std::fabs(r.ours[far] - r.wb[far]))) far = i;
            std::printf("  farthest from the well-behaved filter at sample %zu (%.4f s): ours %.6g, reference %.6g, "
                        "well-behaved %.6g\n",
                        far, static_cast<double>(far) / c.sr, r.ours[far], r.ref[far], r.wb[far]);
            for (size_t i = s.j.firstDiff; i < std::min(r.n, s.j.firstDiff + 4); ++i)
                std::printf("  sample %zu: in %.9g, f %.9g, Q %.9g; ours %.9g, reference %.9g, well-behaved %.9g\n", i,
                            r.in[i], r.p.f[i], r.p.q[i], r.ours[i], r.ref[i], r.wb[i]);
        }
    }

    std::printf("\nexact / justified / unjustified per class, family and mode (a \"+F\" counts cases held flat)\n");
    std::printf("%-20s %-30s", "class", "family");
    for (const char* m : modes) std::printf(" %14s", m);
    std::printf("\n");
    for (const auto& [key, row] : table) {
        std::printf("%-20s %-30s", nameOf(key.first), key.second.c_str());
        for (const char* m : modes) {
            auto it = row.find(m);
            char cell[40] = "";
            if (it != row.end()) {
                const Counts& k = it->second;
                std::snprintf(cell, sizeof cell, "%d/%d/%d%s", k.exact, k.justified, k.unjustified,
                              k.flat ? ("+" + std::to_string(k.flat) + "F").c_str() : "");
            }
            std::printf(" %14s", cell);
        }
        std::printf("\n");
    }
    for (const auto& [name, k] : byClass)
        std::printf("%-20s exact %4d  justified %4d  unjustified %4d  held flat %d\n", name.c_str(), k.exact,
                    k.justified, k.unjustified, k.flat);
    std::printf("all %d cases (stride %d, %zu samples): exact %d, justified %d, unjustified %d; held flat in "
                "%d cases (%zu runs)\n",
                total.exact + total.justified + total.unjustified, stride, samples, total.exact,
                total.justified, total.unjustified, total.flat, flatEvents);

    std::sort(bad.begin(), bad.end(), [](const auto& a, const auto& b) { return a.first.j.over > b.first.j.over; });
    if (!bad.empty()) std::printf("\nworst unjustified cases (loudest over max(env, in) first):\n");
    for (size_t i = 0; i < std::min<size_t>(bad.size(), static_cast<size_t>(envInt("KV_GRID_WORST", 25))); ++i) {
        const auto& [s, c] = bad[i];
        std::printf("  %+6.1f dB  %s: %s\n           KV_GRID_CASE=%d build/bin/grid_test --gtest_filter=Grid.MusiciansGrid\n",
                    s.j.over, describe(*c).c_str(), s.why.c_str(), c->id);
    }
    // The filters' current safety measures leave these; the kernel that
    // judges changes against a shadow of the well-behaved filter brings the
    // count down, and it must not rise meanwhile.
    EXPECT_LE(total.unjustified, kKnownUnjustified)
        << "departures the well-behaved filter does not justify; see the list above";
}

}  // namespace

namespace {

// ---------------------------------------------------------------- the crossover against two cascaded sections

struct CrossoverPath {
    const char* name;
    bool low;
    bool signal;  // the frequency as a signal, else numbers between vectors
    std::function<Signal(size_t n, double sr, int vs)> path;
    double bound;  // dB: the largest deviation allowed (measured on the current code + 10 dB)
    double sr = 44100;
    int vs = 64;
};

// A step from a to b a quarter of the way in.
std::function<Signal(size_t, double, int)> stepPath(float a, float b) {
    return [=](size_t n, double, int vs) {
        Signal s(n, a);
        for (size_t i = (n / 4 / static_cast<size_t>(vs)) * static_cast<size_t>(vs); i < n; ++i) s[i] = b;
        return s;
    };
}

// The bounds: each path's deviation on the code of December 2026, + 10 dB,
// rounded up; steps as x1.01 up, down, x1.1 up, down, .. x100 down.
const double kStepBounds[2][10] = {{-61, -61, -42, -41, -27, -20, -21, 2, -3, 10},
                                   {-40, -39, -20, -20, -6, -3, -1, 8, -5, 16}};
const double kMovingBounds[2][5] = {{-33, -37, -50, -14, 0}, {-29, -22, -39, -5, 0}};

std::vector<CrossoverPath> crossoverPaths() {
    std::vector<CrossoverPath> v;
    static std::vector<std::string> names;  // the paths' names live as long as the test
    names.reserve(64);
    for (int band = 0; band < 2; ++band) {
        const bool low = band == 0;
        int k = 0;
        for (double r : {1.01, 1.1, 2.0, 10.0, 100.0})
            for (bool up : {true, false}) {
                char s[64];
                std::snprintf(s, sizeof s, "%s: step x%g %s", low ? "low" : "high", r, up ? "up" : "down");
                names.push_back(s);
                const float a = up ? 100.0f : static_cast<float>(100 * r), b = up ? static_cast<float>(100 * r) : 100.0f;
                v.push_back({names.back().c_str(), low, !up, stepPath(a, b), kStepBounds[band][k++]});
            }
    }
    for (int band = 0; band < 2; ++band) {
        const bool low = band == 0;
        const std::string ln = low ? "low" : "high";
        const double* b = kMovingBounds[band];
        names.push_back(ln + ": ramp 100..5000 Hz");
        v.push_back({names.back().c_str(), low, false, [](size_t n, double, int) { return grid::ramp(n, 100, 5000); }, b[0]});
        names.push_back(ln + ": ramp 5000..100 Hz, signal");
        v.push_back({names.back().c_str(), low, true, [](size_t n, double, int) { return grid::ramp(n, 5000, 100); }, b[1]});
        names.push_back(ln + ": LFO 1 Hz +-2 oct");
        v.push_back({names.back().c_str(), low, true,
                     [](size_t n, double sr, int) { return grid::lfo(n, sr, 1000, 1, 2); }, b[2]});
        names.push_back(ln + ": LFO 20 Hz +-4 oct");
        v.push_back({names.back().c_str(), low, false,
                     [](size_t n, double sr, int) { return grid::lfo(n, sr, 1000, 20, 4); }, b[3]});
        names.push_back(ln + ": LFO 0.1 Hz +-2 oct, 192 kHz, vs 1");
        v.push_back({names.back().c_str(), low, true,
                     [](size_t n, double sr, int) { return grid::lfo(n, sr, 1000, 0.1, 2); }, b[4], 192000, 1});
    }
    return v;
}

// The band against two cascaded well-behaved sections at the frequency
// the plug-in holds, from the same pink noise: the largest |difference|
// over the input's peak, in dB, beside the plain fourth-order recursion's
// and, for the record, the plug-in's from two cascaded direct-form
// sections whose states carry across a change (kvref::Cascade).
TEST(GridCrossover, FollowsTwoCascadedSections) {
    kv::Host::get().loadClass("kv.bandsplit~");
    std::printf("%-44s %12s %12s %10s %14s\n", "crossover path", "plug-in dB", "plain dB", "bound dB",
                "plug-in vs df");
    for (const CrossoverPath& c : crossoverPaths()) {
        const double sr = c.sr;
        const int vs = c.vs;
        const size_t n = static_cast<size_t>(sr) / static_cast<size_t>(vs) * static_cast<size_t>(vs);
        const Signal in = grid::pink(n, 21);
        const Signal f = c.path(n, sr, vs);
        Case kase{0, c.low ? Cls::XLow : Cls::XHigh, c.signal ? Route::F : Route::Numbers, 0, nullptr, {}, sr, vs, 0};
        Family fam{c.name, "", {}, Param::F, false, 1.0, nullptr, {}};
        kase.family = &fam;
        const Paths p{f, grid::constant(n, 0)};
        kv::DenormalScope flush;
        const Signal ours = runOurs(kase, in, p), plain = runReference(kase, in, p);
        const Wide wb = runWellBehaved(kase, in, p);
        kvref::Cascade direct;  // two direct-form sections, their states carried
        double top = 0, dOurs = 0, dPlain = 0, dDirect = 0;
        for (size_t i = 0; i < n; ++i) {
            const double held = kvref::crossoverHeld(f[i / vs * vs], sr);
            const double d = direct.step(kvref::butterworthSection(held, sr, c.low), in[i]);
            top = std::max(top, std::fabs(static_cast<double>(in[i])));
            dOurs = std::max(dOurs, std::fabs(ours[i] - wb[i]));
            dPlain = std::max(dPlain, std::fabs(plain[i] - wb[i]));
            dDirect = std::max(dDirect, std::fabs(ours[i] - d));
        }
        const double got = dB(dOurs / top);
        std::printf("%-44s %12.1f %12.1f %10.1f %14.1f\n", c.name, got, dB(dPlain / top), c.bound, dB(dDirect / top));
        EXPECT_LE(got, c.bound) << c.name;
    }
}

// ---------------------------------------------------------------- the settings at the ends of the range

struct EndSetting {
    Cls cls;
    double sr;
    float f, q;
};

std::vector<EndSetting> endSettings(bool thin) {
    std::vector<EndSetting> v;
    const std::vector<double> rates = thin ? std::vector<double>{44100} : std::vector<double>{44100, 96000, 192000};
    for (double sr : rates) {
        for (Cls c : {Cls::Low, Cls::High}) {
            for (float f : {0.5f, 1.0f, 2.0f, 5.0f, 10.0f, 20.0f, 40.0f}) v.push_back({c, sr, f, 0});
            for (float d : {40.0f, 20.0f, 10.0f, 5.0f, 2.0f, 1.0f, 0.5f}) v.push_back({c, sr, static_cast<float>(sr / 2 - d), 0});
        }
        for (Cls c : {Cls::Band, Cls::Notch})
            for (auto [f, q] : {std::pair{1.0f, 1.0f}, {2.0f, 2.0f}, {5.0f, 5.0f}, {5.0f, 0.5f}, {50.0f, 1000.0f}, {static_cast<float>(sr / 2 - 50), 100.0f}, {static_cast<float>(sr / 2 - 5), 1.0f}})
                v.push_back({c, sr, f, q});
        for (Cls c : {Cls::XLow, Cls::XHigh})
            for (float f : {10.0f, 12.0f, 15.0f, static_cast<float>(0.475 * sr)}) v.push_back({c, sr, f, 0});
    }
    return v;
}

// Each setting's gain where its design passes, measured on the plug-in's
// steady output: where kvref's set is more than 1 dB off its design at one
// of those points (or unstable), the plug-in must be within 0.5 dB of the
// design at each; elsewhere the plug-in must be the reference recursion bit
// for bit (its measured gain then includes the 32-bit recursion's own
// rounding, which near 0 Hz and sr/2 moves the steady output by tenths of
// a dB).
TEST(GridEnds, GainsAtTheEndsOfTheRange) {
    for (Cls c : {Cls::Low, Cls::High, Cls::Band, Cls::Notch, Cls::XLow})
        kv::Host::get().loadClass(std::string(nameOf(c)).substr(0, std::string(nameOf(c)).find(' ')));
    kvtest::freshHost();
    std::printf("%-19s %7s %-16s %-9s %10s %12s %12s  %s\n", "class", "sr", "setting", "at", "design dB", "32-bit set dB",
                "plug-in dB", "rule");
    int offFailures = 0;
    for (const EndSetting& s : endSettings(sanitized())) {
        const bool setOff = lowSetting(s.cls, s.f, s.q, s.sr);
        for (const GainPoint& p : gainPoints(s.cls, s.f, s.sr)) {
            const auto [n, window] = judge::measureFor(designOf(s.cls), s.f, s.q, s.sr, p.w);
            const Signal in = judge::tone(n, p.w);

            Family fam{"ends", "", {}, Param::F, true, 0, nullptr, {}};
            Case kase{0, s.cls, Route::Numbers, 0, &fam, {}, s.sr, 64, 0};
            const Paths paths = constantPaths(n, s.f, s.q);
            kv::DenormalScope flush;
            const Signal ours = runOurs(kase, in, paths), ref = runReference(kase, in, paths);
            const double got = judge::steadyGain(ours, n - window, p.w);
            const double set = setGain(s.cls, s.f, s.q, s.sr, p.w);
            const bool exact = std::memcmp(ours.data(), ref.data(), n * sizeof(float)) == 0;
            char setting[32];
            std::snprintf(setting, sizeof setting, hasQ(s.cls) ? "%.7g Q %g" : "%.7g", s.f, s.q);
            std::string rule;
            if (setOff) {
                const bool ok = std::fabs(dB(got / p.design)) <= 0.5;
                rule = ok ? "set off, plug-in within 0.5 dB" : "FAIL: set off, plug-in not within 0.5 dB";
                offFailures += ok ? 0 : 1;
            } else {
                rule = exact ? "exact" : "FAIL: set keeps its design, plug-in not exact";
                EXPECT_TRUE(exact) << nameOf(s.cls) << " " << setting << " at " << s.sr << ", " << p.what;
            }
            std::printf("%-19s %7g %-16s %-9s %10.3f %12.3f %12.3f  %s\n", nameOf(s.cls), s.sr, setting, p.what,
                        dB(p.design), std::isnan(set) ? NAN : dB(set), dB(got), rule.c_str());
            kvtest::takeLines();
        }
    }
    // The filters' current sets for the lowest settings leave these points
    // off their designs; the exact form brings them within 0.5 dB.
    EXPECT_LE(offFailures, kKnownOffGainPoints) << "points of sets off their design that the plug-in misses by over 0.5 dB";
}

}  // namespace
