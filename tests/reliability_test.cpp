// Reliability: nothing a patch sends crashes an object, leaves a non-finite
// sample in a filter's output, leaks, changes what must stay, or reaches
// another instance. The filters are checked against their designs written
// the plain way (fuzz/reference.hpp): gains as Σ|h[n]| of the double
// precision design, settling times from its poles.
//
// Figures the reliability notes quote are printed as "[ figure ]" lines
// when the program runs by itself.
#include <sys/types.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ASAN 1
#endif
#endif
#ifdef KV_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);  // the sanitizer runtime's count
#else
#include <malloc.h>
#endif

#include "../fuzz/reference.hpp"
#include "judge.hpp"
#include "support.hpp"

namespace {

using Signal = std::vector<float>;
using kvref::Design;
using kvref::Filter;
using kvref::Route;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

bool loadable(const std::string& cls) { return static_cast<bool>(kv::Host::get().loadClass(cls)); }

// clang-format off
#define REQUIRE_CLASS(name)                                                        \
    do {                                                                           \
        if (!loadable(name)) FAIL() << (name) << " does not load";                \
        kvtest::freshHost();                                                       \
    } while (0)
// clang-format on

template <class... Args>
void figure(const char* fmt, Args... args) {
    std::printf("[ figure   ] ");
    std::printf(fmt, args...);
    std::printf("\n");
    std::fflush(stdout);
}

double peakOf(const Signal& s, size_t from = 0, size_t to = SIZE_MAX) {
    double p = 0;
    for (size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, static_cast<double>(std::fabs(s[i])));
    return p;
}

bool allFinite(const Signal& s, size_t* where = nullptr) {
    for (size_t i = 0; i < s.size(); ++i)
        if (!std::isfinite(s[i])) {
            if (where) *where = i;
            return false;
        }
    return true;
}

using kvtest::noise;

// ---------------------------------------------------------------- filter runs

// The parameters at sample n (the centre or cutoff, and Q).
struct Params {
    float f, q;
};
using Program = std::function<Params(long)>;

Program constant(float f, float q) {
    return [f, q](long) { return Params{f, q}; };
}

// Runs a filter over `in` with its parameters from the program: as numbers
// sent before each vector (the value of the vector's first sample) or as
// signals, as the route says. `start` delays the chain: the box is built
// and first run at that sample (a filter started from rest there); the
// output before it is 0.
Signal drive(const Filter& flt, const Route& route, float sr, int vs, const Signal& in, const Program& p,
             size_t start = 0, bool inPlace = false) {
    auto box = kvtest::make(std::string(flt.box) + (flt.inlets == 3 ? " 1000 2" : " 1000"));
    if (!box) return {};
    if (route.quality >= 0) box->send("quality " + std::to_string(route.quality));
    std::vector<bool> connected{true, route.centre};
    if (flt.inlets == 3) connected.push_back(route.q);
    kvtest::SignalRun how;
    how.sr = sr;
    how.vs = vs;
    how.inPlace = inPlace;
    kvtest::Runner runner(*box, connected, how);
    Signal out(in.size(), 0.0f);
    std::vector<Signal> ins(static_cast<size_t>(flt.inlets), Signal(static_cast<size_t>(vs)));
    for (size_t s = start; s < in.size(); s += static_cast<size_t>(vs)) {
        Params first = p(static_cast<long>(s));
        if (!route.centre) box->sendFloat(1, first.f);
        if (flt.inlets == 3 && !route.q) box->sendFloat(2, first.q);
        for (size_t i = 0; i < static_cast<size_t>(vs); ++i) {
            size_t n = s + i;
            Params pn = p(static_cast<long>(n));
            ins[0][i] = n < in.size() ? in[n] : 0.0f;
            ins[1][i] = pn.f;
            if (flt.inlets == 3) ins[2][i] = pn.q;
        }
        if (!route.centre) ins[1].clear();
        if (flt.inlets == 3 && !route.q) ins[2].clear();
        Signal y = runner.tick(ins);
        for (size_t i = 0; i < static_cast<size_t>(vs) && s + i < in.size(); ++i) out[s + i] = y[i];
        ins[1].resize(static_cast<size_t>(vs));
        if (flt.inlets == 3) ins[2].resize(static_cast<size_t>(vs));
    }
    kv::Host::get().clearEvents();
    return out;
}

// A run of drive() judged by the rule for changes (judge.hpp): beside the
// reference recursion and the well-behaved filter on the same parameter
// samples (a number arrives once a vector, as the value of its first sample).
judge::PathVerdict judgeRun(const Filter& flt, const Route& route, float sr, int vs, const Signal& in, const Program& p,
                            const Signal& y) {
    const size_t v = static_cast<size_t>(vs);
    const judge::Path f = [&](size_t i) { return p(static_cast<long>(route.centre ? i : i / v * v)).f; };
    const judge::Path q = [&](size_t i) { return p(static_cast<long>(route.q ? i : i / v * v)).q; };
    const int mode = route.centre || route.q ? std::max(route.quality, 0) : 0;
    return judge::judgePath(flt.design, f, q, sr, mode, vs, in, y);
}

struct FilterRoute {
    const Filter* filter;
    Route route;
};

void PrintTo(const FilterRoute& r, std::ostream* os) { *os << r.filter->label << ", " << r.route.name; }

std::vector<FilterRoute> allFilterRoutes() {
    std::vector<FilterRoute> v;
    for (const Filter& f : kvref::kFilters)
        for (const Route& r : kvref::routes(f)) v.push_back({&f, r});
    return v;
}

// The second-order filters, or the crossover's two bands. Direct-form
// filters whose coefficients change in steps ring when a step is large;
// the crossover's fourth order rings on far smaller steps (a coarse sweep
// in vectors of 512 went to twice its gain), so it has its own
// instantiation and its own, smaller jump threshold.
std::vector<FilterRoute> filterRoutes(bool crossover) {
    std::vector<FilterRoute> v;
    for (const FilterRoute& r : allFilterRoutes())
        if ((r.filter->design == kvref::Design::CrossLow || r.filter->design == kvref::Design::CrossHigh) == crossover)
            v.push_back(r);
    return v;
}

std::string testName(const std::string& text) {
    std::string s;
    for (char c : text) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return s;
}

std::string routeName(const ::testing::TestParamInfo<FilterRoute>& info) {
    return testName(std::string(info.param.filter->label) + "_" + info.param.route.name);
}

class FilterTest : public ::testing::TestWithParam<FilterRoute> {
protected:
    void SetUp() override {
        if (!loadable(className(filter()))) GTEST_SKIP() << className(filter()) << " is not built yet";
        kvtest::freshHost();
    }
    const Filter& filter() const { return *GetParam().filter; }
    const Route& route() const { return GetParam().route; }
};

// The largest Σ|h| of the design along a parameter path.
double gainAlong(Design d, Params a, Params b, float sr) {
    double g = 0;
    for (int k = 0; k <= 16; ++k) {
        double t = k / 16.0;
        double f = a.f + (b.f - a.f) * t, q = a.q + (b.q - a.q) * t;
        g = std::max(g, kvref::gain(kvref::design(d, f, q, sr)));
    }
    return g;
}

// ---------------------------------------------------------------- the validator's matrix

// Every signal class at every sample rate and vector size a validator
// tries, through every perform routine and update mode:
//  - fixed parameters inside the stable range, fed the input that drives
//    the design to its largest output (the signs of its impulse response,
//    reversed): the peak reaches the design's gain Σ|h| and never passes it;
//  - parameters sweeping inside the stable range: the output stays within
//    the largest gain along the sweep (5% allowed for the sweep itself);
//  - parameters sweeping through 0 Hz and past Nyquist, Q through 0, with
//    non-finite and extreme values in the parameters and the input: every
//    output sample is finite.
using Matrix = FilterTest;

TEST_P(Matrix, FiniteAndWithinTheFiltersGain) {
    const Filter& flt = filter();
    const float rates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    const int sizes[] = {1, 7, 64, 512, 4096};
    for (float sr : rates) {
        for (int vs : sizes) {
            SCOPED_TRACE(testing::Message() << sr << " Hz, vectors of " << vs);
            const size_t n = static_cast<size_t>(std::max(8192, 3 * vs));

            // fixed, worst-case input
            Params fixed{0.1f * sr, 2.0f};
            kvref::Transfer t = kvref::design(flt.design, fixed.f, fixed.q, sr);
            double g = kvref::gain(t);
            const size_t len = 1024;
            Signal h(len, 0.0f);
            {
                double x[5] = {0, 0, 0, 0, 0}, y[5] = {0, 0, 0, 0, 0};
                for (size_t i = 0; i < len; ++i) {
                    for (int k = 4; k > 0; --k) x[k] = x[k - 1], y[k] = y[k - 1];
                    x[0] = i == 0;
                    double v = 0;
                    for (int k = 0; k < 5; ++k) v += t.b[k] * x[k];
                    for (int k = 1; k < 5; ++k) v -= t.a[k] * y[k];
                    y[0] = v;
                    h[i] = static_cast<float>(v);
                }
            }
            Signal worst(n, 0.0f);
            for (size_t i = 0; i < len && i < n; ++i) worst[n - 1 - i] = h[i] >= 0 ? 1.0f : -1.0f;
            Signal y = drive(flt, route(), sr, vs, worst, constant(fixed.f, fixed.q));
            EXPECT_TRUE(allFinite(y));
            EXPECT_LE(peakOf(y), g * 1.001) << "fixed parameters: peak over the gain Σ|h| = " << g;
            EXPECT_GE(peakOf(y), g * 0.99) << "the worst-case input reaches the gain of the design";

            // through 0 Hz and past Nyquist, non-finite values included
            const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e30f, -1e30f, FLT_MAX, 1e-40f};
            Program wild = [sr, n, &specials](long i) {
                float t = static_cast<float>(i) / static_cast<float>(n);
                Params p{-0.5f * sr + 2.0f * sr * t, -10.0f + 2010.0f * t * t};
                if (i % 97 == 13) p.f = specials[static_cast<size_t>(i / 97) % std::size(specials)];
                if (i % 89 == 7) p.q = specials[static_cast<size_t>(i / 89) % std::size(specials)];
                return p;
            };
            Signal bad = noise(n, 3);
            for (size_t i = 5; i < n; i += 211) bad[i] = specials[(i / 211) % std::size(specials)];
            size_t at = 0;
            y = drive(flt, route(), sr, vs, bad, wild);
            EXPECT_TRUE(allFinite(y, &at)) << "non-finite output at sample " << at;
            y = drive(flt, route(), sr, vs, bad, wild, 0, true);
            EXPECT_TRUE(allFinite(y, &at)) << "in place: non-finite output at sample " << at;
        }
    }
}

// Fixed parameters at the edges of the stable range (a cutoff or centre a
// hundred-millionth of the sample rate above 0 Hz, or a hair below
// Nyquist; Q from 0.5 to 1000) and full-scale noise for a second: the
// output stays within the largest gain the design has anywhere in its
// stable range. 32-bit coefficients that round a pole onto or past the unit
// circle show here as output that grows without bound.
TEST_P(Matrix, EdgesOfTheStableRangeStayWithinTheGain) {
    const Filter& flt = filter();
    const int vs = 64;
    for (float sr : {44100.0f, 96000.0f}) {
        const double bound = kvref::gainBound(flt.design, sr) * 1.05;
        const Signal x = noise(static_cast<size_t>(sr), 21);
        for (double fr : {1e-8, 1e-7, 3e-7, 1e-6, 3e-6, 1e-5, 3e-5, 1e-4, 0.49, 0.499, 0.4999, 0.49999})
            for (float q : {0.5f, 2.0f, 1000.0f}) {
                float f = static_cast<float>(fr * sr);
                if (!kvref::stable(flt.design, f, q, sr) || (flt.inlets == 2 && q != 2.0f)) continue;
                Signal y = drive(flt, route(), sr, vs, x, constant(f, q));
                EXPECT_TRUE(allFinite(y));
                EXPECT_LE(peakOf(y), bound * peakOf(x)) << f << " Hz, Q " << q << " at " << sr << " Hz";
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, Matrix, ::testing::ValuesIn(allFilterRoutes()), routeName);

// Parameters sweeping inside the stable range: the output stays within the
// largest gain along the sweep (5% allowed for the sweep itself).
using Sweep = FilterTest;

TEST_P(Sweep, InsideTheRangeStaysWithinTheGain) {
    const Filter& flt = filter();
    for (float sr : {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (int vs : {1, 7, 64, 512, 4096}) {
            SCOPED_TRACE(testing::Message() << sr << " Hz, vectors of " << vs);
            const size_t n = static_cast<size_t>(std::max(8192, 3 * vs));
            // sweeping inside the stable range
            Params a{0.02f * sr, 0.7f}, b{0.3f * sr, 8.0f};
            Program sweep = [a, b, n](long i) {
                float t = static_cast<float>(i) / static_cast<float>(n);
                return Params{a.f + (b.f - a.f) * t, a.q + (b.q - a.q) * t};
            };
            Signal x = noise(n, static_cast<unsigned>(vs));
            Signal y = drive(flt, route(), sr, vs, x, sweep);
            EXPECT_TRUE(allFinite(y));
            double ga = gainAlong(flt.design, a, b, sr);
            EXPECT_LE(peakOf(y), ga * 1.05 * peakOf(x)) << "sweep: over the largest gain " << ga;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, Sweep, ::testing::ValuesIn(filterRoutes(false)), routeName);
INSTANTIATE_TEST_SUITE_P(Crossover, Sweep, ::testing::ValuesIn(filterRoutes(true)), routeName);

// ---------------------------------------------------------------- recovery

// After one NaN or infinite input sample the output is finite throughout,
// and bit for bit that of the input with the sample 0: the filters count it
// as silence. Where the crossover runs in place (its input overwritten) it
// is clean again within one vector: from the next vector on it is that of
// a filter started from rest there, or of one that never saw the sample.
using Recovery = FilterTest;

// First sample from which y stays within tol of ref.
size_t settledFrom(const Signal& y, const Signal& ref, double tol) {
    size_t last = 0;
    for (size_t i = 0; i < y.size(); ++i)
        if (!(std::fabs(static_cast<double>(y[i]) - ref[i]) <= tol)) last = i + 1;
    return last;
}

TEST_P(Recovery, CleanWithinOneVectorAfterABadInputSample) {
    const Filter& flt = filter();
    const float sr = 44100.0f;
    const int vs = 64;
    const size_t n = 64 * 40, bad = 3 * 64 + 10, next = 4 * 64;
    const Signal x = noise(n, 5);
    const Program good = constant(1000.0f, 2.0f);
    const Signal clean = drive(flt, route(), sr, vs, x, good);
    const Signal restarted = drive(flt, route(), sr, vs, x, good, next);
    size_t worst = 0;
    for (float v : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(testing::Message() << v << " in the input");
        Signal in = x;
        in[bad] = v;
        Signal y = drive(flt, route(), sr, vs, in, good);
        size_t at = 0;
        ASSERT_TRUE(allFinite(y, &at)) << "non-finite output at " << at;
        Signal silenced = x;
        silenced[bad] = 0.0f;
        const Signal want = drive(flt, route(), sr, vs, silenced, good);
        EXPECT_EQ(0, std::memcmp(y.data(), want.data(), y.size() * sizeof(float))) << "not the run with the sample 0";
        y = drive(flt, route(), sr, vs, in, good, 0, true);  // in place
        ASSERT_TRUE(allFinite(y, &at)) << "in place: non-finite output at " << at;
        Signal tailY(y.begin() + next, y.end()), tailR(restarted.begin() + next, restarted.end()),
            tailC(clean.begin() + next, clean.end());
        const bool likeSilenced = std::memcmp(y.data(), want.data(), y.size() * sizeof(float)) == 0;
        bool likeRestart = settledFrom(tailY, tailR, 1e-6) == 0, likeClean = settledFrom(tailY, tailC, 1e-6) == 0;
        EXPECT_TRUE(likeSilenced || likeRestart || likeClean) << "in place: still disturbed after the vector that held the bad sample";
        if (!likeSilenced)
            worst = std::max(worst, std::max(settledFrom(y, likeRestart ? restarted : clean, 1e-6), next) - bad);
    }
    figure("%s, %s: in place, clean again %zu samples after a non-finite input sample (vectors of %d)", flt.label,
           route().name.c_str(), worst, vs);
}

// A parameter above Nyquist (or at 0 Hz, negative, infinite, NaN; Q at 0)
// for three vectors, or for one sample of a parameter signal, then back at
// 1000 Hz: finite throughout, and within
// -60 dB of the run that never left 1000 Hz two vectors plus the design's
// own settling time (three times it for the crossover's fourth order) after
// the parameter is back: the state the edge's set left decays through the
// 1000 Hz poles as the recursion carries it.
TEST_P(Recovery, CleanAfterAParameterOutsideTheStableRange) {
    const Filter& flt = filter();
    const float sr = 44100.0f;
    const int vs = 64;
    const size_t n = 64 * 60, from = 3 * 64, back = 6 * 64;
    const Signal x = noise(n, 9);
    const Signal clean = drive(flt, route(), sr, vs, x, constant(1000.0f, 2.0f));
    kvref::Transfer t = kvref::design(flt.design, 1000.0, 2.0, sr);
    double order = flt.design == Design::CrossLow || flt.design == Design::CrossHigh ? 3 : 1;
    double allowed = 2 * vs + order * kvref::settle(t);
    // clang-format off
    std::vector<Params> outside{{30000.0f, 2.0f}, {sr, 2.0f}, {1e9f, 2.0f}, {kInf, 2.0f}, {kNaN, 2.0f},
                                {0.0f, 2.0f},     {-1000.0f, 2.0f}, {-kInf, 2.0f}};
    // clang-format on
    if (flt.inlets == 3) outside.insert(outside.end(), {{1000.0f, 0.0f}, {1000.0f, -1.0f}, {1000.0f, kNaN}, {1000.0f, 1e-4f}});
    size_t worst = 0;
    for (int single = 0; single < 2; ++single)
        for (Params o : outside) {
            // three vectors outside, or (for a parameter signal) one sample
            if (single && !route().centre && !route().q) continue;
            SCOPED_TRACE(testing::Message() << "centre " << o.f << ", Q " << o.q << (single ? ", one sample" : ""));
            size_t end = single ? from + 11 : back;
            Program p = [o, from, end, single](long i) {
                return (i >= static_cast<long>(from + 10 * single) && i < static_cast<long>(end)) ? o : Params{1000.0f, 2.0f};
            };
            Signal y = drive(flt, route(), sr, vs, x, p);
            size_t at = 0;
            ASSERT_TRUE(allFinite(y, &at)) << "non-finite output at " << at;
            size_t settled = settledFrom(y, clean, 1e-3 * peakOf(x));
            size_t after = settled > end ? settled - end : 0;
            EXPECT_LE(after, allowed) << "samples after the parameter came back";
            worst = std::max(worst, after);
        }
    figure("%s, %s: within -60 dB of the clean run %zu samples after a parameter outside the stable range "
           "came back (allowed %.0f)",
           flt.label, route().name.c_str(), worst, allowed);
}

INSTANTIATE_TEST_SUITE_P(Filters, Recovery, ::testing::ValuesIn(allFilterRoutes()), routeName);

// ---------------------------------------------------------------- transients

// A parameter that jumps, or comes back from outside the stable range.
// Carried across a coefficient jump, the state makes the new poles ring
// (up to +61 dB over the input for the second-order filters, +150 dB for
// the crossover). Every jump follows the rule for changes (judge.hpp): the
// recursion bit for bit where it is sane; everywhere finite, each run of 64
// within +12 dB of the well-behaved filter's level or +18 dB of the
// input's, and no farther from the well-behaved filter than the recursion
// where it departs from it.
using Transient = FilterTest;

TEST_P(Transient, NoBurstPastTheWellBehavedFilterWhenAParameterJumps) {
    const Filter& flt = filter();
    const float sr = 44100.0f;
    const int vs = 64;
    const size_t n = 64 * 140, at = 40 * 64 + 17;
    std::vector<Params> froms, tos;
    for (float f : {0.0f, -1000.0f, 1.0f, 20.0f, 0.45f * sr, 0.499f * sr, 0.5f * sr, 0.75f * sr, sr, 2.0f * sr, 1e9f,
                    kInf, -kInf, kNaN})
        froms.push_back({f, 2.0f});
    for (float f : {20.0f, 1000.0f, 0.25f * sr, 0.45f * sr, 0.75f * sr, kNaN}) tos.push_back({f, 2.0f});
    std::vector<std::pair<Params, Params>> jumps;
    for (Params a : froms)
        for (Params b : tos) jumps.push_back({a, b});
    if (flt.inlets == 3)
        for (float q : {0.0f, -1.0f, 1e-3f, 1e6f, kInf, kNaN})
            for (float q2 : {0.707f, 10.0f, 100.0f}) jumps.push_back({{1000.0f, q}, {1000.0f, q2}});

    std::vector<std::pair<const char*, Signal>> inputs;
    inputs.push_back({"noise", noise(n, 11)});
    inputs.push_back({"DC", Signal(n, 1.0f)});
    Signal alt(n), quarter(n);
    for (size_t i = 0; i < n; ++i) {
        alt[i] = i % 2 ? -1.0f : 1.0f;
        quarter[i] = static_cast<float>(std::cos(kvref::kPi / 2 * static_cast<double>(i)));
    }
    inputs.push_back({"sr/2", alt});
    inputs.push_back({"sr/4", quarter});

    double worstDb = -INFINITY, worstOver = -INFINITY;
    std::string worstWhat, worstOverWhat;
    for (auto [a, b] : jumps) {
        Program p = [a, b, at](long i) { return i < static_cast<long>(at) ? a : b; };
        for (auto& [name, x] : inputs) {
            Signal y = drive(flt, route(), sr, vs, x, p);
            const std::string what = std::string(name) + ", " + std::to_string(a.f) + " Hz Q " + std::to_string(a.q) +
                                     " -> " + std::to_string(b.f) + " Hz Q " + std::to_string(b.q);
            ASSERT_TRUE(allFinite(y)) << what;
            const judge::PathVerdict v = judgeRun(flt, route(), sr, vs, x, p, y);
            EXPECT_TRUE(v.holds()) << what << ": " << v.why();
            double db = 20 * std::log10(std::max(peakOf(y), 1e-30) / peakOf(x));
            if (db > worstDb) worstDb = db, worstWhat = what;
            if (v.j.over > worstOver) worstOver = v.j.over, worstOverWhat = what;
        }
    }
    figure("%s, %s: largest peak %+.1f dB over the input's (%s)", flt.label, route().name.c_str(), worstDb,
           worstWhat.c_str());
    figure("%s, %s: loudest run %+.1f dB over the well-behaved filter's or the input's level (%s)", flt.label,
           route().name.c_str(), worstOver, worstOverWhat.c_str());
}

INSTANTIATE_TEST_SUITE_P(Filters, Transient, ::testing::ValuesIn(allFilterRoutes()), routeName);

// A parameter that jitters, vector after vector, changes the set under a
// ringing state each time. A narrow band low down (2 .. 60 Hz, Q 50) loses
// less per vector through its slow poles than a change of up to 1.5x puts
// in, and used to reach 1e30 times its input. Every filter follows the rule
// for changes (judge.hpp) along the walk.
using Jitter = FilterTest;

TEST_P(Jitter, LowCentreRandomWalkStaysBounded) {
    const Filter& flt = filter();
    const int vs = 64;
    const size_t vectors = 20000;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> step(-1.0, 1.0);
    std::vector<float> walk(vectors);
    double f = 11.0;
    for (float& w : walk) {
        f = std::clamp(f * std::pow(1.5, step(gen)), 2.0, 60.0);
        w = static_cast<float>(f);
    }
    Program p = [&walk, vs](long i) { return Params{walk[static_cast<size_t>(i / vs)], 50.0f}; };
    const Signal x = noise(vectors * vs, 21);
    const Signal y = drive(flt, route(), 44100.0f, vs, x, p);
    ASSERT_TRUE(allFinite(y));
    const judge::PathVerdict v = judgeRun(flt, route(), 44100.0f, vs, x, p, y);
    EXPECT_TRUE(v.holds()) << v.why();
    figure("%s, %s: random walk at 2 .. 60 Hz, peak %.2f times the input's", flt.label, route().name.c_str(),
           peakOf(y) / peakOf(x));
}

INSTANTIATE_TEST_SUITE_P(Filters, Jitter, ::testing::ValuesIn(allFilterRoutes()), routeName);

// ---------------------------------------------------------------- denormals

// After an impulse and then silence, with the host's flush-to-zero and
// denormals-are-zero, no output sample is subnormal (so decay costs what a
// busy filter does; decay_bench measures it) and the output falls below
// 1e-30 (-600 dB) within a minute. A narrow band may keep circling a little
// above the smallest normal float instead of reaching exact zero: normal
// numbers cost nothing extra.
struct DecayCase {
    const Filter* filter;
    const char* box;
};

std::vector<DecayCase> decayCases() {
    std::vector<DecayCase> v;
    const char* boxes[] = {"kv.flatlow~ 1000", "kv.flatlow~ 20", "kv.flathigh~ 1000", "kv.flatband~ 440 100",
                           "kv.flatband~ 1000 2", "kv.flatnotch~ 55 100", "kv.flatnotch~ 1000 2",
                           "kv.bandsplit~ low 80", "kv.bandsplit~ high 1000"};
    for (const char* b : boxes)
        for (const Filter& f : kvref::kFilters)
            if (std::string(b).rfind(className(f), 0) == 0) {
                v.push_back({&f, b});
                break;
            }
    return v;
}

void PrintTo(const DecayCase& c, std::ostream* os) { *os << c.box; }

class Decay : public ::testing::TestWithParam<DecayCase> {};

TEST_P(Decay, SilenceNeverLeavesSubnormalSamples) {
    const DecayCase& c = GetParam();
    REQUIRE_CLASS(className(*c.filter));
    const float sr = 44100.0f;
    const int vs = 64;
    const long vectors = static_cast<long>(60 * sr) / vs;
    struct Run {
        long subnormals = 0;
        long quietAt = -1;  // first sample of the final stretch below 1e-30
        long zeroAt = -1;   // first sample of the final stretch of exact zeros
        double last = 0;    // peak of the last vector
    } runs[2];
    for (int flush = 0; flush < 2; ++flush) {
        Run& r = runs[flush];
        auto box = kvtest::make(c.box);
        kvtest::SignalRun how;
        how.flushDenormals = flush != 0;
        kvtest::Runner runner(*box, {true}, how);
        Signal impulse(vs, 0.0f), silence(vs, 0.0f);
        impulse[0] = 1.0f;
        for (long v = 0; v < vectors; ++v) {
            Signal y = runner.tick({v == 0 ? impulse : silence});
            for (int i = 0; i < vs; ++i) {
                float s = y[static_cast<size_t>(i)];
                long at = v * vs + i;
                if (std::fpclassify(s) == FP_SUBNORMAL) ++r.subnormals;
                if (std::fabs(s) >= 1e-30f) r.quietAt = -1;
                else if (r.quietAt < 0) r.quietAt = at;
                if (s != 0.0f) r.zeroAt = -1;
                else if (r.zeroAt < 0) r.zeroAt = at;
            }
            if (v == vectors - 1) r.last = peakOf(y);
        }
    }
    EXPECT_EQ(runs[1].subnormals, 0) << "subnormal output samples";
    EXPECT_GE(runs[1].quietAt, 0) << "still above 1e-30 after a minute";
    auto when = [sr](long at) { return at < 0 ? std::string("never") : std::to_string(at / sr) + " s"; };
    figure("%s: below -600 dB after %s, exact zero after %s (%g at the end), 0 subnormal samples; without the "
           "host's flush-to-zero: %ld subnormal samples in the minute, exact zero after %s",
           c.box, when(runs[1].quietAt).c_str(), when(runs[1].zeroAt).c_str(), runs[1].last, runs[0].subnormals,
           when(runs[0].zeroAt).c_str());
}

INSTANTIATE_TEST_SUITE_P(Filters, Decay, ::testing::ValuesIn(decayCases()),
                         [](const ::testing::TestParamInfo<DecayCase>& i) { return testName(i.param.box); });

// ---------------------------------------------------------------- lifecycle

// Every class: box texts that make an instance and ones it refuses; the
// state each takes through messages (a table block for kv.shapetable).
struct ClassCase {
    const char* name;
    std::vector<const char*> texts;
    std::vector<const char*> messages;  // sent to an instance before it is freed
};

const ClassCase kClassCases[] = {
    {"kv.flatlow~", {"kv.flatlow~", "kv.flatlow~ 500", "kv.flatlow~ foo"}, {"1: 200", "quality 2", "clear"}},
    {"kv.flathigh~", {"kv.flathigh~", "kv.flathigh~ 500", "kv.flathigh~ foo"}, {"1: 200", "quality 1", "clear"}},
    {"kv.flatband~", {"kv.flatband~", "kv.flatband~ 1000 2.5", "kv.flatband~ foo 3"}, {"2: 4", "quality 2", "clear"}},
    {"kv.flatnotch~", {"kv.flatnotch~", "kv.flatnotch~ 1000 2.5", "kv.flatnotch~ 55 foo"}, {"1: 300", "quality 1"}},
    {"kv.bandsplit~", {"kv.bandsplit~", "kv.bandsplit~ low 1000", "kv.bandsplit~ low foo"}, {"1: 300", "clear"}},
    {"kv.bellcurve", {"kv.bellcurve", "kv.bellcurve 0 100 2 1 5", "kv.bellcurve 0 foo"}, {"bang", "3: 0.5", "set 4"}},
    {"kv.scurve", {"kv.scurve", "kv.scurve 0. 1 2 2 5", "kv.scurve foo"}, {"bang", "allbang 1", "2: 3"}},
    {"kv.rampcurve", {"kv.rampcurve", "kv.rampcurve 0 10 5", "kv.rampcurve 0 foo"}, {"bang", "1: 20"}},
    {"kv.shapetable", {"kv.shapetable", "kv.shapetable 8 1", "kv.shapetable 0 -3"}, {"size 16", "list 1 0.5", "bang"}},
    {"kv.risefall", {"kv.risefall", "kv.risefall -60 1", "kv.risefall foo bar"}, {"bang", "threshold -30", "set 1 2 3"}},
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class EveryClass : public ::testing::TestWithParam<ClassCase> {
protected:
    void SetUp() override { REQUIRE_CLASS(GetParam().name); }
};

std::string classCaseName(const ::testing::TestParamInfo<ClassCase>& i) { return testName(i.param.name); }

// Bytes the allocator holds for the program.
size_t heapInUse() {
#ifdef KV_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST_P(EveryClass, CreateAndFree100000TimesWithoutGrowth) {
    const ClassCase& c = GetParam();
    kv::Host& host = kv::Host::get();
    const long blocks = kv::testing::liveBlocks();
    size_t base = 0;
    for (int i = 0; i < 100000; ++i) {
        {
            auto r = host.newBox(c.texts[static_cast<size_t>(i) % c.texts.size()]);
            if (r && i % 50 == 0)
                for (const char* m : c.messages) r.value->send(m);
        }
        if (i % 1000 == 999) {
            host.clearEvents();
            ASSERT_EQ(kv::testing::liveBlocks(), blocks) << "memory blocks still held after " << i + 1 << " boxes";
        }
        if (i == 1999) base = heapInUse();
    }
    host.clearEvents();
    EXPECT_EQ(kv::testing::liveBlocks(), blocks);
    EXPECT_LE(heapInUse(), base + 16384) << "the heap grew from " << base << " bytes";
}

TEST_P(EveryClass, LoadAndUnloadWithoutGrowth) {
    const ClassCase& c = GetParam();
    kv::Host& host = kv::Host::get();
    size_t base = 0;
    for (int i = 0; i < 60; ++i) {
        auto unloaded = host.unloadClass(c.name);
        ASSERT_TRUE(unloaded) << unloaded.error;
        auto loaded = host.loadClass(c.name);
        ASSERT_TRUE(loaded) << loaded.error;
        {
            auto box = host.newBox(c.texts[1]);
            ASSERT_TRUE(box) << box.error;
        }
        host.clearEvents();
        if (i == 9) base = heapInUse();
    }
    EXPECT_LE(heapInUse(), base + 16384) << "the heap grew from " << base << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Classes, EveryClass, ::testing::ValuesIn(kClassCases), classCaseName);

// ---------------------------------------------------------------- independence

// What an instance does with a fixed sequence of inputs, as text.
std::string probe(const char* cls, kv::Box& box) {
    kv::Host::get().clearEvents();
    std::string trace;
    if (box.classInfo().isSignal) {
        const Filter* flt = nullptr;
        for (const Filter& f : kvref::kFilters)
            if (className(f) == cls) flt = &f;
        std::vector<bool> connected(static_cast<size_t>(box.signalInlets()), true);
        kvtest::Runner runner(box, connected);
        Signal x = noise(64, 3), f(64, 700.0f), q(64, 3.0f);
        for (int t = 0; t < 6; ++t) {
            std::vector<Signal> ins{x, f};
            if (flt && flt->inlets == 3) ins.push_back(q);
            for (float v : runner.tick(ins)) trace += kv::formatAtom(kv::floatAtom(v)) + " ";
        }
    } else {
        for (const char* m : {"bang", "list 1 0.5 0.25", "bang"}) box.send(m);
    }
    for (const std::string& line : kvtest::takeLines()) trace += line + "\n";
    return trace;
}

// Two instances never affect each other: a box that lives beside one that
// is driven hard, and one made afterwards, behave as the first box made.
TEST_P(EveryClass, InstancesNeverAffectEachOther) {
    const ClassCase& c = GetParam();
    kv::Host& host = kv::Host::get();
    const char* text = c.texts[1];
    auto first = kvtest::make(text);
    const std::string expected = probe(c.name, *first);
    auto beside = kvtest::make(text);
    {
        auto driven = kvtest::make(text);
        std::unique_ptr<kv::Runner> runner;
        Signal buf = noise(64, 17);
        for (size_t i = 0; i < buf.size(); i += 9) buf[i] = i % 2 ? kNaN : 1e30f;
        if (driven->classInfo().isSignal) {
            kv::RunOptions how;
            how.sr = 96000.0f;
            auto started = kv::Runner::start(*driven, std::vector<bool>(4, true), how);
            ASSERT_TRUE(started) << started.error;
            runner = std::move(started.value);
            for (int k = 0; k < runner->signalInlets(); ++k) std::copy(buf.begin(), buf.end(), runner->in(k));
        }
        const char* drives[] = {"1: 30000", "2: 0", "quality 1", "quality 2", "clear", "0: 5", "1: -7", "2: 1e30",
                                "3: 0", "set 0", "allbang 1", "size 32768", "offset -4", "list 1 2 3 4 5 6 7 8",
                                "threshold -200", "steal 1", "set 0 0 0", "list 2 3", "bang"};
        for (int round = 0; round < 3; ++round)
            for (const char* m : drives) {
                driven->send(m);
                if (runner) runner->tick();
            }
        host.clearEvents();
    }
    EXPECT_EQ(probe(c.name, *beside), expected) << "an instance beside a driven one";
    auto after = kvtest::make(text);
    EXPECT_EQ(probe(c.name, *after), expected) << "an instance made after";
}

// The plug-in holds no writable data of its own but the class handle and
// the constants its main sets (√2 of the second-order filters).
TEST_P(EveryClass, NoMutableGlobalsButTheClassHandle) {
    const ClassCase& c = GetParam();
    std::string path;
    for (const std::string& dir : kv::Host::get().searchPath()) {
        std::string p = dir + "/" + c.name + ".so";
        if (FILE* f = std::fopen(p.c_str(), "r")) {
            std::fclose(f);
            path = p;
            break;
        }
    }
    ASSERT_FALSE(path.empty());
    std::string cmd = "objdump -t '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) GTEST_SKIP() << "objdump not available";
    std::vector<std::string> found;
    char line[1024];
    bool any = false;
    while (std::fgets(line, sizeof line, p)) {
        any = true;
        std::string l = line;
        // "ADDR l     O .bss	SIZE              NAME"
        bool writable = l.find(" .data\t") != std::string::npos || l.find(" .bss\t") != std::string::npos;
        if (!writable || l.find(" O ") == std::string::npos) continue;
        std::string name = l.substr(l.find_last_of(" \t") + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // what the compiler and its start files add to every shared library
        static const std::set<std::string> runtime{"completed.0", "__dso_handle", "__TMC_END__"};
        bool allowed = runtime.count(name) || name.rfind("DW.ref.", 0) == 0 || name.find("_class") != std::string::npos ||
                       name.find("sqrt2") != std::string::npos || name.rfind("__asan", 0) == 0 ||
                       name.rfind("__ubsan", 0) == 0 || name.rfind(".L", 0) == 0;
        if (!allowed) found.push_back(name);
    }
    int status = pclose(p);
    if (!any || status != 0) GTEST_SKIP() << "objdump not available";
    EXPECT_TRUE(found.empty()) << "writable globals: " << ::testing::PrintToString(found);
}

// ---------------------------------------------------------------- what a patch sends

// A message a class refuses with a console error changes nothing: a twin
// that never got the message behaves the same.
struct Refused {
    const char* box;
    const char* message;
};

// clang-format off
const Refused kRefused[] = {
    {"kv.flatlow~ 1000", "foo"},           {"kv.flatlow~ 1000", "quality foo"},   {"kv.flatlow~ 1000", "dsp"},
    {"kv.flatlow~ 1000", "assist 1 0"},    {"kv.flatlow~ 1000", "1: bar"},        {"kv.flatlow~ 1000", "5: 100"},
    {"kv.flathigh~ 1000", "quality bar"},  {"kv.flathigh~ 1000", "list 1 2 3"},   {"kv.flatband~ 1000 2", "2: sym"},
    {"kv.flatband~ 1000 2", "dsp 1 2"},    {"kv.flatnotch~ 1000 2", "3: 4"},
    {"kv.bandsplit~ low 1000", "quality 2"}, {"kv.bandsplit~ low 1000", "1: foo"},
    {"kv.bellcurve 0 100 2 1 5", "set"},   {"kv.bellcurve 0 100 2 1 5", "set foo"},
    {"kv.bellcurve 0 100 2 1 5", "allbang foo"}, {"kv.bellcurve 0 100 2 1 5", "4: 3"},
    {"kv.scurve 0 100 2 2 5", "set bar"},  {"kv.scurve 0 100 2 2 5", "assist"},
    {"kv.rampcurve 0 10 5", "set"},        {"kv.rampcurve 0 10 5", "1: set sym"},
    {"kv.shapetable 8", "size foo"},       {"kv.shapetable 8", "offset bar"},    {"kv.shapetable 8", "dsp"},
    {"kv.risefall", "threshold 0"},        {"kv.risefall", "threshold 12"},     {"kv.risefall", "set 1 2"},
    {"kv.risefall", "set 1 2 3 4"},        {"kv.risefall", "steal foo"},        {"kv.risefall", "threshold"},
};
// clang-format on

void PrintTo(const Refused& c, std::ostream* os) { *os << c.box << " <- " << c.message; }

class RefusedMessage : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedMessage, ChangesNothing) {
    const Refused& c = GetParam();
    std::string text = c.box;
    std::string cls = text.substr(0, text.find(' '));
    REQUIRE_CLASS(cls);
    auto twin = kvtest::make(c.box);
    auto box = kvtest::make(c.box);
    kvtest::freshHost();
    box->send(c.message);
    std::vector<std::string> console = kvtest::takeConsole();
    bool refused = std::any_of(console.begin(), console.end(),
                               [](const std::string& l) { return l.rfind("error: ", 0) == 0; });
    ASSERT_TRUE(refused) << "no console error for \"" << c.message << "\"";
    EXPECT_EQ(probe(cls.c_str(), *box), probe(cls.c_str(), *twin));
}

INSTANTIATE_TEST_SUITE_P(Messages, RefusedMessage, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& i) {
                             return testName(std::string(i.param.box) + "_" + i.param.message) + "_" +
                                    std::to_string(i.index);
                         });

// Every registered selector and the usual ones, with argument lists a
// patch may send (none, wrong types, NaN and infinities, 300 atoms), at
// every inlet and one past: every console error begins with the class name
// (or kv.flatnotch~'s own "kv.t_flatnotch~"), and every outlet message has
// a shape the class sends.
TEST_P(EveryClass, AnythingAPatchSendsIsAnsweredInTheClassesOwnWords) {
    const ClassCase& c = GetParam();
    auto box = kvtest::make(c.texts[1]);
    std::vector<kv::Atoms> lists{{},
                                 {kv::intAtom(0)},
                                 {kv::floatAtom(kNaN)},
                                 {kv::floatAtom(-kInf), kv::floatAtom(kInf)},
                                 {kv::symAtom("foo"), kv::intAtom(3)},
                                 {kv::intAtom(2147483647), kv::intAtom(-2147483647 - 1), kv::floatAtom(1e30f)},
                                 {kv::floatAtom(1), kv::floatAtom(-3), kv::floatAtom(1e-40f)}};
    kv::Atoms big;
    for (int i = 0; i < 300; ++i)
        big.push_back(i % 3 == 0 ? kv::intAtom(i) : i % 3 == 1 ? kv::floatAtom(i * -0.5f)
                                                               : kv::symAtom("x"));
    lists.push_back(big);
    std::vector<t_symbol*> selectors;
    for (const kv::MethodInfo& m : box->classInfo().messages) selectors.push_back(m.sym);
    for (const char* s : {"bang", "int", "float", "list", "foo", "signal"}) selectors.push_back(gensym(s));
    const std::string cls = c.name;
    const std::string own = cls == "kv.flatnotch~" ? "kv.t_flatnotch~:" : cls + ":";
    for (t_symbol* sel : selectors)
        for (const kv::Atoms& args : lists)
            for (int inlet = -1; inlet <= box->inlets(); ++inlet) {
                box->send(inlet, sel, args);
                for (const kv::Event& e : kv::Host::get().takeEvents()) {
                    std::string what = std::string(sel->s_name) + " with " + std::to_string(args.size()) +
                                       " atoms at inlet " + std::to_string(inlet);
                    if (e.kind == kv::Event::Error) {
                        EXPECT_TRUE(e.text.rfind(cls + ":", 0) == 0 || e.text.rfind(own, 0) == 0)
                            << what << ": \"" << e.text << "\"";
                    }
                    if (e.kind != kv::Event::Outlet) continue;
                    size_t n = e.atoms.size();
                    std::string s = e.selector->s_name;
                    if (box->classInfo().isSignal)
                        ADD_FAILURE() << what << ": a filter sent " << s;
                    else if (cls == "kv.shapetable")
                        EXPECT_TRUE(s == "list" && n == 2) << what << ": " << s << " of " << n;
                    else if (cls == "kv.risefall")
                        EXPECT_TRUE((s == "list" && n == 128) || (s == "float" && n == 1)) << what << ": " << s << " of " << n;
                    else
                        EXPECT_TRUE(s == "list" && n <= 256) << what << ": " << s << " of " << n;
                }
            }
}

}  // namespace
