// kv.bellcurve, kv.scurve and kv.rampcurve: the curves against their
// formulas written out plainly here, the examples with known values,
// creation arguments, inlet dispatch, "set" and "allbang", limits and
// non-finite parameters, registration, assist texts, and kvhost.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace {

enum class Curve { Bell,
                   S,
                   Ramp };

const char* className(Curve c) {
    switch (c) {
    case Curve::Bell: return "kv.bellcurve";
    case Curve::S: return "kv.scurve";
    case Curve::Ramp: return "kv.rampcurve";
    }
    return "";
}

// Loads the three classes (their banners go to the log) and clears the log.
void prepare() {
    for (Curve c : {Curve::Bell, Curve::S, Curve::Ramp}) {
        auto r = kv::Host::get().loadClass(className(c));
        ASSERT_TRUE(r) << r.error;
    }
    kvtest::freshHost();
}

// The curve at element i, straight from its definition. Parameters in
// inlet order; a zero sd or width gives the limit of the curve.
double reference(Curve c, const std::vector<double>& p, int i, int count) {
    switch (c) {
    case Curve::Bell: {
        double floor = p[0], peak = p[1], centre = p[2], sd = p[3];
        if (sd == 0.0) return i == centre ? peak : floor;
        return floor + (peak - floor) * std::exp(-(i - centre) * (i - centre) / (2.0 * sd * sd));
    }
    case Curve::S: {
        double low = p[0], high = p[1], centre = p[2], width = p[3];
        double m = (low + high) / 2.0, h = (high - low) / 2.0;
        if (width == 0.0) return i < centre ? low : i > centre ? high
                                                               : m;
        return m + h * std::tanh(std::log(3.0) * (i - centre) / width);
    }
    case Curve::Ramp: {
        double start = p[0], end = p[1];
        return count == 1 ? start : start + i * (end - start) / (count - 1);
    }
    }
    return 0.0;
}

// One tolerance for every comparison with the formula, relative to the
// size of the values involved: the plug-ins round sd, width, k and the
// amplitudes to 32-bit floats on the way.
constexpr double kTol = 1e-6;

double scaleOf(Curve c, const std::vector<double>& p) {
    double s = 1.0;
    for (double v : p) s = std::max(s, std::fabs(v));
    return c == Curve::Bell || c == Curve::S ? s : s * 2.0;
}

// Checks one "list" message against the formula: its length, the type of
// every element and every value (integers rounded halves up; near a half
// either neighbour passes, since the formula cannot decide it).
void expectCurve(const kv::Event& e, Curve c, const std::vector<double>& p, int count, bool floats) {
    ASSERT_EQ(e.kind, kv::Event::Outlet);
    ASSERT_STREQ(e.selector->s_name, "list");
    ASSERT_EQ(static_cast<int>(e.atoms.size()), count);
    double tol = kTol * scaleOf(c, p);
    for (int i = 0; i < count; ++i) {
        double v = reference(c, p, i, count);
        const t_atom& a = e.atoms[static_cast<size_t>(i)];
        if (floats) {
            ASSERT_EQ(a.a_type, A_FLOAT) << "element " << i;
            EXPECT_NEAR(a.a_w.w_float, v, tol) << "element " << i;
        } else {
            ASSERT_EQ(a.a_type, A_LONG) << "element " << i;
            double lo = std::floor(v - tol + 0.5), hi = std::floor(v + tol + 0.5);
            EXPECT_TRUE(a.a_w.w_long == lo || a.a_w.w_long == hi)
                << "element " << i << ": " << a.a_w.w_long << ", formula " << v;
        }
    }
}

// Bangs the box at the given inlet and checks the one list it sends.
void expectBang(kv::Box& box, int inlet, Curve c, const std::vector<double>& p, int count, bool floats) {
    box.bang(inlet);
    auto out = kvtest::takeOutlets();
    ASSERT_EQ(out.size(), 1u);
    expectCurve(out[0], c, p, count, floats);
}

// ---------------------------------------------------------------- the formulas

struct FormulaCase {
    const char* box;
    Curve curve;
    std::vector<double> params;  // as the instance should hold them, inlet order
    int count;
    bool floats;
};

const FormulaCase kFormulaCases[] = {
    // defaults
    {"kv.bellcurve", Curve::Bell, {0, 255, 128, 11}, 256, false},
    {"kv.scurve", Curve::S, {0, 255, 128, 11}, 256, false},
    {"kv.rampcurve", Curve::Ramp, {0, 255}, 256, false},
    // output type by the position of the first float
    {"kv.bellcurve 0 255 128 11.5", Curve::Bell, {0, 255, 128, 11.5}, 256, false},
    {"kv.bellcurve 0 255 128. 11", Curve::Bell, {0, 255, 128, 11}, 256, true},
    {"kv.bellcurve 0 100 2 1 5.", Curve::Bell, {0, 100, 2, 1}, 5, false},
    {"kv.bellcurve 0. 1 2 0.5 5", Curve::Bell, {0, 1, 2, 0.5}, 5, true},
    {"kv.bellcurve 10 -20 -1.5 3 7", Curve::Bell, {10, -20, -1.5, 3}, 7, true},
    {"kv.scurve 0 255 10 11.5 20", Curve::S, {0, 255, 10, 11.5}, 20, false},
    {"kv.scurve 0 1 2.5 2 5", Curve::S, {0, 1, 2.5, 2}, 5, true},
    {"kv.rampcurve 0 10 5.5", Curve::Ramp, {0, 10}, 5, false},
    {"kv.rampcurve 0 -1. 7", Curve::Ramp, {0, -1}, 7, true},
    // count: limited above, truncated toward zero, 0 and 1 allowed
    {"kv.bellcurve 0 100 2 1 1000", Curve::Bell, {0, 100, 2, 1}, 256, false},
    {"kv.bellcurve 0 100 2 1 10.9", Curve::Bell, {0, 100, 2, 1}, 10, false},
    {"kv.bellcurve 0 100 2 1 0", Curve::Bell, {0, 100, 2, 1}, 0, false},
    {"kv.scurve 0 255 128 11 300", Curve::S, {0, 255, 128, 11}, 256, false},
    {"kv.rampcurve 0 255 300", Curve::Ramp, {0, 255}, 256, false},
    {"kv.rampcurve 3 7 1", Curve::Ramp, {3, 7}, 1, false},
    {"kv.rampcurve 3 7 2", Curve::Ramp, {3, 7}, 2, false},
    {"kv.rampcurve 0 10 0", Curve::Ramp, {0, 10}, 0, false},
    {"kv.rampcurve 0 10 -0.5", Curve::Ramp, {0, 10}, 0, false},
    // the constructor holds sd at 0.1 or above, the width not at all
    {"kv.bellcurve 0. 100 2.05 0.01 5", Curve::Bell, {0, 100, 2.05, 0.1}, 5, true},
    {"kv.bellcurve 0. 100 2.05 -4 5", Curve::Bell, {0, 100, 2.05, 0.1}, 5, true},
    {"kv.scurve 0. 100 2.05 -0.01 5", Curve::S, {0, 100, 2.05, -0.01}, 5, true},
    // a non-number where the type scan does not look keeps the default
    {"kv.bellcurve 0. foo 2 1 5", Curve::Bell, {0, 255, 2, 1}, 5, true},
    {"kv.bellcurve 0 100 2 foo 5", Curve::Bell, {0, 100, 2, 11}, 5, false},
    {"kv.bellcurve 0 100 2 1 foo", Curve::Bell, {0, 100, 2, 1}, 256, false},
    {"kv.scurve 1. bar baz 2 9", Curve::S, {1, 255, 128, 2}, 9, true},
    {"kv.rampcurve 0. foo 5", Curve::Ramp, {0, 255}, 5, true},
    {"kv.rampcurve 0 10 bar", Curve::Ramp, {0, 10}, 256, false},
    // arguments past the count are ignored, whatever they are
    {"kv.bellcurve 0 100 2 1 5 foo 7", Curve::Bell, {0, 100, 2, 1}, 5, false},
    {"kv.rampcurve 0 10 5 foo", Curve::Ramp, {0, 10}, 5, false},
    // zero sd (only via set, below) and zero width: the limits
    {"kv.scurve 0 100 2 0 5", Curve::S, {0, 100, 2, 0}, 5, false},
    {"kv.scurve 0 100 2.5 0 5", Curve::S, {0, 100, 2.5, 0}, 5, true},
    {"kv.scurve 0 100 2 -0. 5", Curve::S, {0, 100, 2, 0}, 5, false},
    // ends so far apart that peak - floor (high - low) overflows a float
    {"kv.bellcurve -3e38 3e38 2 1 5", Curve::Bell, {-3e38, 3e38, 2, 1}, 5, true},
    {"kv.bellcurve 3.4e38 -3.4e38 128 11 256", Curve::Bell, {3.4e38, -3.4e38, 128, 11}, 256, true},
    {"kv.scurve 3.4e38 -3.4e38 1 1 256", Curve::S, {3.4e38, -3.4e38, 1, 1}, 256, true},
    {"kv.scurve -3e38 3e38 2.5 -3 9", Curve::S, {-3e38, 3e38, 2.5, -3}, 9, true},
};

void PrintTo(const FormulaCase& c, std::ostream* os) { *os << c.box; }

class FormulaTest : public testing::TestWithParam<FormulaCase> {};

TEST_P(FormulaTest, BangSendsTheCurve) {
    prepare();
    const FormulaCase& c = GetParam();
    auto box = kvtest::make(c.box);
    ASSERT_TRUE(box);
    EXPECT_TRUE(kvtest::takeLines().empty()) << "nothing is sent or posted at creation";
    expectBang(*box, 0, c.curve, c.params, c.count, c.floats);
    // a second bang sends the same list: nothing drifts between outputs
    expectBang(*box, 0, c.curve, c.params, c.count, c.floats);
}

INSTANTIATE_TEST_SUITE_P(ListCurves, FormulaTest, testing::ValuesIn(kFormulaCases));

// ---------------------------------------------------------------- known values

// Elements whose values are known beforehand (index, value); integer
// lists compare exactly, float lists with the 32-bit rounding of the value.
struct KnownCase {
    const char* box;
    int count;
    bool floats;
    std::vector<std::pair<int, double>> elements;
};

std::vector<std::pair<int, double>> allOf(const std::vector<double>& values) {
    std::vector<std::pair<int, double>> out;
    for (size_t i = 0; i < values.size(); ++i) out.emplace_back(static_cast<int>(i), values[i]);
    return out;
}

std::vector<std::pair<int, double>> identityRamp() {
    std::vector<std::pair<int, double>> out;
    for (int i = 0; i < 256; ++i) out.emplace_back(i, i);
    return out;
}

// clang-format off
const KnownCase kKnownCases[] = {
    {"kv.bellcurve", 256, false,
     {{128, 255}, {117, 155}, {139, 155}, {118, 169}, {138, 169}, {0, 0}, {255, 0}}},
    {"kv.bellcurve 0 100 2 1 5", 5, false, allOf({14, 61, 100, 61, 14})},
    {"kv.bellcurve 0. 1 2 0.5 5", 5, true,
     allOf({std::exp(-8.0), std::exp(-2.0), 1.0, std::exp(-2.0), std::exp(-8.0)})},
    {"kv.scurve", 256, false,
     {{0, 0}, {255, 255}, {128, 128}, {122, 59}, {123, 69}, {133, 186}, {134, 196}}},
    {"kv.scurve 0 100 2 2 5", 5, false, allOf({10, 25, 50, 75, 90})},
    {"kv.scurve 0. 1 2 2 5", 5, true, allOf({0.1, 0.25, 0.5, 0.75, 0.9})},
    {"kv.scurve 0 100 2 -2 5", 5, false, allOf({90, 75, 50, 25, 10})},
    {"kv.scurve 100 0 2 2 5", 5, false, allOf({90, 75, 50, 25, 10})},
    {"kv.scurve -10 10 2 2 5", 5, false, allOf({-8, -5, 0, 5, 8})},
    {"kv.scurve 0 100 2 0 5", 5, false, allOf({0, 0, 50, 100, 100})},
    {"kv.rampcurve", 256, false, identityRamp()},
    {"kv.rampcurve 0 10 5", 5, false, allOf({0, 3, 5, 8, 10})},
    {"kv.rampcurve 0. 10 5", 5, true, allOf({0, 2.5, 5, 7.5, 10})},
    {"kv.rampcurve 10 0 5", 5, false, allOf({10, 8, 5, 3, 0})},
    {"kv.rampcurve -10 0 5", 5, false, allOf({-10, -7, -5, -2, 0})},
    {"kv.rampcurve 3 7 1", 1, false, allOf({3})},
    {"kv.rampcurve 3 7 2", 2, false, allOf({3, 7})},
};
// clang-format on

void PrintTo(const KnownCase& c, std::ostream* os) { *os << c.box; }

class KnownTest : public testing::TestWithParam<KnownCase> {};

TEST_P(KnownTest, ElementsHaveTheirValues) {
    prepare();
    const KnownCase& c = GetParam();
    auto box = kvtest::make(c.box);
    ASSERT_TRUE(box);
    box->bang();
    auto out = kvtest::takeOutlets();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(static_cast<int>(out[0].atoms.size()), c.count);
    for (const auto& [i, v] : c.elements) {
        const t_atom& a = out[0].atoms[static_cast<size_t>(i)];
        if (c.floats) {
            ASSERT_EQ(a.a_type, A_FLOAT);
            // the 32-bit float of the value, or its neighbour where the
            // formula's own float roundings land on the other side
            float want = static_cast<float>(v);
            float ulp = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
            EXPECT_LE(std::fabs(a.a_w.w_float - want), ulp)
                << "element " << i << ": " << a.a_w.w_float;
        } else {
            ASSERT_EQ(a.a_type, A_LONG);
            EXPECT_EQ(a.a_w.w_long, static_cast<t_int32>(v)) << "element " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ListCurves, KnownTest, testing::ValuesIn(kKnownCases));

// ---------------------------------------------------------------- refusals

struct RefusedCase {
    const char* box;
    const char* error;
};

const RefusedCase kRefusedCases[] = {
    {"kv.bellcurve 0 foo", "error: kv.bellcurve: Invalid argument(s)"},
    {"kv.bellcurve foo", "error: kv.bellcurve: Invalid argument(s)"},
    {"kv.bellcurve 1 2 bar 1. 5", "error: kv.bellcurve: Invalid argument(s)"},
    {"kv.scurve 0 foo", "error: kv.scurve: Invalid argument(s)"},
    {"kv.rampcurve 0 bar", "error: kv.rampcurve: Invalid argument(s)"},
    // a count below zero is refused as well
    {"kv.bellcurve 0 100 2 1 -1", "error: kv.bellcurve: Invalid argument(s)"},
    {"kv.scurve 0 100 2 2 -300", "error: kv.scurve: Invalid argument(s)"},
    {"kv.rampcurve 0 10 -1", "error: kv.rampcurve: Invalid argument(s)"},
    {"kv.rampcurve 0. 10 -2.5", "error: kv.rampcurve: Invalid argument(s)"},
    {"kv.rampcurve 0 10 -1e39", "error: kv.rampcurve: Invalid argument(s)"},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.box; }

class RefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, NoObjectAndOneError) {
    prepare();
    const RefusedCase& c = GetParam();
    auto r = kv::Host::get().newBox(c.box);
    EXPECT_FALSE(r);
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{c.error});
}

INSTANTIATE_TEST_SUITE_P(ListCurves, RefusedTest, testing::ValuesIn(kRefusedCases));

// A type scan that meets a float first stops there: later non-numbers in
// its reach are taken (and left at their defaults), not refused.
TEST(ListCurvesCreation, ScanStopsAtTheFirstFloat) {
    prepare();
    for (const char* text : {"kv.bellcurve 0. foo bar", "kv.scurve 1 2. foo", "kv.rampcurve 0. foo"}) {
        auto r = kv::Host::get().newBox(text);
        EXPECT_TRUE(r) << text << ": " << r.error;
    }
    EXPECT_TRUE(kvtest::takeConsole().empty());
}

// ---------------------------------------------------------------- dispatch

// One message and what must follow: whether it sends the list, the
// console lines it writes, and the parameters afterwards (inlet order).
struct Step {
    const char* message;
    bool sends;
    std::vector<double> params;
    const char* console = nullptr;
};

struct Script {
    const char* name;
    const char* box;
    Curve curve;
    int count;
    bool floats;
    std::vector<Step> steps;
};

const char* const kBellSetError = "error: kv.bellcurve: Wrong argument for set message";
const char* const kSSetError = "error: kv.scurve: Wrong argument for set message";
const char* const kRampSetError = "error: kv.rampcurve: Wrong argument for set message";

// clang-format off
const Script kScripts[] = {
    {"bell", "kv.bellcurve 0. 100 2.1 1 5", Curve::Bell, 5, true,
     {
         {"1: 50", false, {0, 50, 2.1, 1}},
         {"2: 2.9", false, {0, 50, 2.9, 1}},
         {"3: 2", false, {0, 50, 2.9, 2}},
         {"3: 0", false, {0, 50, 2.9, 0.1}},
         {"3: 1.5", false, {0, 50, 2.9, 1.5}},
         {"3: -3", false, {0, 50, 2.9, 0.1}},
         {"3: 0.05", false, {0, 50, 2.9, 0.1}},
         {"3: set 0.05", false, {0, 50, 2.9, 0.05}},
         {"3: set -2", false, {0, 50, 2.9, -2}},
         {"10", true, {10, 50, 2.9, -2}},
         {"-2.5", true, {-2.5, 50, 2.9, -2}},
         {"set 20", false, {20, 50, 2.9, -2}},
         {"allbang 1", false, {20, 50, 2.9, -2}},
         {"1: 80", true, {20, 80, 2.9, -2}},
         {"2: 2.5", true, {20, 80, 2.5, -2}},
         {"3: 0", true, {20, 80, 2.5, 0.1}},
         {"0: 5", true, {5, 80, 2.5, 0.1}},
         {"0: set 7", false, {7, 80, 2.5, 0.1}},
         {"3: set 1", false, {7, 80, 2.5, 1}},
         {"allbang 65536", false, {7, 80, 2.5, 1}},
         {"1: 90", false, {7, 90, 2.5, 1}},
         {"allbang 1", false, {7, 90, 2.5, 1}},
         {"allbang 0", false, {7, 90, 2.5, 1}},
         {"2: 2", false, {7, 90, 2, 1}},
         {"set", false, {7, 90, 2, 1}, kBellSetError},
         {"2: set foo", false, {7, 90, 2, 1}, kBellSetError},
         {"2: set 3 4", false, {7, 90, 3, 1}},
         {"1: set 60.5", false, {7, 60.5, 3, 1}},
     }},
    {"scurve", "kv.scurve 0. 100 2 2 5", Curve::S, 5, true,
     {
         {"1: 50", false, {0, 50, 2, 2}},
         {"2: 1.5", false, {0, 50, 1.5, 2}},
         {"3: 0.05", false, {0, 50, 1.5, 0.05}},
         {"3: 0", false, {0, 50, 1.5, 0}},
         {"3: -3", false, {0, 50, 1.5, -3}},
         {"3: set 4", false, {0, 50, 1.5, 4}},
         {"10", true, {10, 50, 1.5, 4}},
         {"set 20", false, {20, 50, 1.5, 4}},
         {"allbang 1", false, {20, 50, 1.5, 4}},
         {"1: -80", true, {20, -80, 1.5, 4}},
         {"3: 2.5", true, {20, -80, 1.5, 2.5}},
         {"3: set 1", false, {20, -80, 1.5, 1}},
         {"allbang 65536", false, {20, -80, 1.5, 1}},
         {"2: 3", false, {20, -80, 3, 1}},
         {"set foo", false, {20, -80, 3, 1}, kSSetError},
     }},
    {"ramp", "kv.rampcurve 0. 10 5", Curve::Ramp, 5, true,
     {
         {"1: 20", false, {0, 20}},
         {"5", true, {5, 20}},
         {"1: set 30", false, {5, 30}},
         {"set -4", false, {-4, 30}},
         {"allbang 1", false, {-4, 30}},
         {"1: 40", true, {-4, 40}},
         {"1: set 2.5", false, {-4, 2.5}},
         {"0: 1", true, {1, 2.5}},
         {"allbang 0", false, {1, 2.5}},
         {"1: 12", false, {1, 12}},
         {"set", false, {1, 12}, kRampSetError},
         {"1: set bar", false, {1, 12}, kRampSetError},
     }},
};
// clang-format on

void PrintTo(const Script& s, std::ostream* os) { *os << s.box; }

class DispatchTest : public testing::TestWithParam<Script> {};

// Every step, then a bang (at a different inlet each time) that shows the
// parameters the step left behind.
TEST_P(DispatchTest, MessagesReachTheirParameters) {
    prepare();
    const Script& s = GetParam();
    auto box = kvtest::make(s.box);
    ASSERT_TRUE(box);
    int inlets = box->inlets();
    for (size_t k = 0; k < s.steps.size(); ++k) {
        const Step& step = s.steps[k];
        SCOPED_TRACE(step.message);
        box->send(step.message);
        std::vector<std::string> console;
        std::vector<kv::Event> out;
        for (kv::Event& e : kv::Host::get().takeEvents()) {
            if (e.kind == kv::Event::Outlet)
                out.push_back(std::move(e));
            else
                console.push_back(kv::formatEvent(e));
        }
        EXPECT_EQ(console, step.console ? std::vector<std::string>{step.console} : std::vector<std::string>{});
        ASSERT_EQ(out.size(), step.sends ? 1u : 0u);
        if (step.sends) expectCurve(out[0], s.curve, step.params, s.count, s.floats);
        expectBang(*box, static_cast<int>(k) % inlets, s.curve, step.params, s.count, s.floats);
    }
}

INSTANTIATE_TEST_SUITE_P(ListCurves, DispatchTest, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<Script>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- limits

// Messages, then a bang and the list it must send: the integer clamp, a
// zero or vanishing sd or width, infinite parameters.
struct LimitCase {
    const char* box;
    std::vector<const char*> messages;
    const char* line;
};

// clang-format off
const LimitCase kLimitCases[] = {
    // zero sd through "set": the peak on the centre, the floor elsewhere
    {"kv.bellcurve 0 100 2 1 5", {"3: set 0"}, "out 0: list 0 0 100 0 0"},
    {"kv.bellcurve 0 100 2 1 5", {"2: 2.5", "3: set 0"}, "out 0: list 0 0 0 0 0"},
    {"kv.bellcurve 0 100 2 1 5", {"3: set -1e-30"}, "out 0: list 0 0 100 0 0"},
    {"kv.bellcurve 0. 1 2 1 5", {"3: set 0"}, "out 0: list 0. 0. 1. 0. 0."},
    // a negative sd is squared like a positive one
    {"kv.bellcurve 0 100 2 1 5", {"3: set -1"}, "out 0: list 14 61 100 61 14"},
    // zero or vanishing width: the rising step, m on the centre
    {"kv.scurve 0 100 2 2 5", {"3: set 0"}, "out 0: list 0 0 50 100 100"},
    {"kv.scurve 0 100 2 2 5", {"3: -0."}, "out 0: list 0 0 50 100 100"},
    {"kv.scurve 0 100 2 2 5", {"3: 1e-40"}, "out 0: list 0 0 50 100 100"},
    {"kv.scurve 0 100 2 2 5", {"3: -1e-40"}, "out 0: list 100 100 50 0 0"},
    {"kv.scurve 0. 1 2 0 5", {}, "out 0: list 0. 0. 0.5 1. 1."},
    // infinite parameters (1e39 reads as an infinite 32-bit float)
    {"kv.bellcurve 0 100 2 1 5", {"3: 1e39"}, "out 0: list 100 100 100 100 100"},
    {"kv.bellcurve 0 100 2 1 5", {"2: 1e39"}, "out 0: list 0 0 0 0 0"},
    {"kv.scurve 0 100 2 2 5", {"3: 1e39"}, "out 0: list 50 50 50 50 50"},
    // integers outside the 32-bit range: the nearest end of it
    {"kv.rampcurve 0 10 3", {"1: 3e9"}, "out 0: list 0 1500000000 2147483647"},
    {"kv.rampcurve 0 10 3", {"1: -3e9"}, "out 0: list 0 -1500000000 -2147483648"},
    {"kv.rampcurve 0 10 3", {"1: 1e39"}, "out 0: list 0 2147483647 2147483647"},
    {"kv.bellcurve 0 100 2 1 5", {"1: -1e39"},
     "out 0: list -2147483648 -2147483648 -2147483648 -2147483648 -2147483648"},
    {"kv.scurve 0 100 2 2 5", {"set -1e10", "1: 1e10"},
     "out 0: list -2147483648 -2147483648 0 2147483647 2147483647"},
    // infinite ends: the end's sign wherever it has any weight, held to
    // the float range; the other end where it has all the weight
    {"kv.bellcurve 1e40 -1e40 0 0 8", {},
     "out 0: list -3.4028235e+38 3.4028235e+38 3.4028235e+38 3.4028235e+38 3.4028235e+38 "
     "3.4028235e+38 3.4028235e+38 3.4028235e+38"},
    {"kv.bellcurve 0. 100 2 1 5", {"1e40"},
     "out 0: list 3.4028235e+38 3.4028235e+38 100. 3.4028235e+38 3.4028235e+38"},
    {"kv.bellcurve 0. 100 2 1 5", {"1: -1e40", "-1e40"},
     "out 0: list -3.4028235e+38 -3.4028235e+38 -3.4028235e+38 -3.4028235e+38 -3.4028235e+38"},
    // both ends infinite: the heavier one, the floor at e^-2, the peak at e^-1/2
    {"kv.bellcurve 0. 100 2 1 5", {"1: -1e40", "1e40"},
     "out 0: list 3.4028235e+38 -3.4028235e+38 -3.4028235e+38 -3.4028235e+38 3.4028235e+38"},
    {"kv.rampcurve 0. 10 5", {"1e40"},
     "out 0: list 3.4028235e+38 3.4028235e+38 3.4028235e+38 3.4028235e+38 10."},
    {"kv.rampcurve 0. 10 5", {"1: 1e40", "-1e40"},
     "out 0: list -3.4028235e+38 -3.4028235e+38 0. 3.4028235e+38 3.4028235e+38"},
    {"kv.scurve 0. 10 2 2 5", {"1: -1e40"},
     "out 0: list -3.4028235e+38 -3.4028235e+38 -3.4028235e+38 -3.4028235e+38 -3.4028235e+38"},
    {"kv.scurve 0 10 2 2 5", {"1e40", "1: -1e40"},
     "out 0: list 2147483647 2147483647 0 -2147483648 -2147483648"},
    // ends far apart in integer output: the tails (e^-2 of the way up)
    // stay below 0, the middle (e^-1/2) above
    {"kv.bellcurve 0 100 2 1 5", {"1: 3e38", "-3e38"},
     "out 0: list -2147483648 2147483647 2147483647 2147483647 -2147483648"},
    // an infinite centre is far from every element, also with an infinite
    // sd or width: the floor, or the limit on that side
    {"kv.bellcurve 0 100 2 1 5", {"3: 1e40", "2: 1e40"}, "out 0: list 0 0 0 0 0"},
    {"kv.scurve 0 100 2 2 5", {"3: 1e40", "2: 1e40"}, "out 0: list 0 0 0 0 0"},
    {"kv.scurve 0 100 2 2 5", {"3: -1e40", "2: -1e40"}, "out 0: list 0 0 0 0 0"},
    {"kv.scurve 0 100 2 2 5", {"3: 1e40", "2: -1e40"}, "out 0: list 100 100 100 100 100"},
    // elements whose 32-bit rounding lands on inf are held at FLT_MAX:
    // peak - floor rounds up by half a step of FLT_MAX
    {"kv.bellcurve 3.0423614e31 3.4028235e38 0 1 1", {}, "out 0: list 3.4028235e+38"},
};
// clang-format on

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.box;
    for (const char* m : c.messages) *os << " | " << m;
}

class LimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(LimitTest, BangSends) {
    prepare();
    const LimitCase& c = GetParam();
    auto box = kvtest::make(c.box);
    ASSERT_TRUE(box);
    for (const char* m : c.messages) box->send(m);
    kvtest::takeLines();
    box->bang();
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(ListCurves, LimitTest, testing::ValuesIn(kLimitCases));

// NaN reaches a parameter only as a float message; an element it leaves
// without a value is sent as 0, integer or float.
struct NanCase {
    const char* box;
    int inlet;
    const char* line;  // the bang's list; null: any list of the count's integers
};

const NanCase kNanCases[] = {
    {"kv.bellcurve 0 100 2 1 5", 0, "out 0: list 0 0 0 0 0"},
    {"kv.bellcurve 0 100 2 1 5", 1, "out 0: list 0 0 0 0 0"},
    {"kv.bellcurve 0 100 2 1 5", 3, "out 0: list 0 0 0 0 0"},
    {"kv.bellcurve 0. 100 2 1 5", 0, "out 0: list 0. 0. 0. 0. 0."},
    {"kv.bellcurve 0. 100 2 1 5", 1, "out 0: list 0. 0. 0. 0. 0."},
    {"kv.bellcurve 0. 100 2 1 5", 2, "out 0: list 0. 0. 0. 0. 0."},
    {"kv.bellcurve 0. 100 2 1 5", 3, "out 0: list 0. 0. 0. 0. 0."},
    {"kv.scurve 0. 100 2 2 5", 1, "out 0: list 0. 0. 0. 0. 0."},
    {"kv.scurve 0. 100 2 2 5", 3, "out 0: list 0. 0. 50. 0. 0."},
    {"kv.rampcurve 0. 10 3", 0, "out 0: list 0. 0. 0."},
    {"kv.rampcurve 0. 10 3", 1, "out 0: list 0. 0. 0."},
    {"kv.scurve 0 100 2 2 5", 0, "out 0: list 0 0 0 0 0"},
    {"kv.scurve 0 100 2 2 5", 2, "out 0: list 0 0 0 0 0"},
    {"kv.scurve 0 100 2 2 5", 3, nullptr},
    {"kv.rampcurve 0 10 3", 0, "out 0: list 0 0 0"},
    {"kv.rampcurve 0 10 3", 1, "out 0: list 0 0 0"},
};

void PrintTo(const NanCase& c, std::ostream* os) { *os << c.box << " | NaN at inlet " << c.inlet; }

class NanTest : public testing::TestWithParam<NanCase> {};

TEST_P(NanTest, StaysDefined) {
    prepare();
    const NanCase& c = GetParam();
    auto box = kvtest::make(c.box);
    ASSERT_TRUE(box);
    box->sendFloat(c.inlet, std::numeric_limits<double>::quiet_NaN());
    kvtest::takeLines();
    box->bang();
    auto lines = kvtest::takeLines();
    ASSERT_EQ(lines.size(), 1u);
    if (c.line) {
        EXPECT_EQ(lines[0], c.line);
    } else {
        EXPECT_EQ(lines[0].rfind("out 0: list ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[0].find("nan"), std::string::npos) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(ListCurves, NanTest, testing::ValuesIn(kNanCases));

// ---------------------------------------------------------------- extremes

// Parameters as the instance holds them (32-bit floats), inlet order;
// kv.rampcurve uses the first two.
using Stored = std::array<float, 4>;

int inletsOf(Curve c) { return c == Curve::Ramp ? 2 : 4; }

// The element's position between the curve's two ends, 0 (first end) .. 1
// (second end): bell e, scurve (1 + t) / 2, ramp i / (count - 1). In
// double with the 32-bit rounding of w and k, and the curve's
// limits: a zero sd or width, and an infinite centre, which is far from
// every element also when the sd or width is infinite.
double position(Curve c, const Stored& p, int i, int count) {
    switch (c) {
    case Curve::Bell: {
        float w = static_cast<float>(2.0 * static_cast<double>(p[3]) * static_cast<double>(p[3]));
        double x = i - static_cast<double>(p[2]), d = x * x;
        if (w == 0.0f) return d == 0.0 ? 1.0 : 0.0;
        if (std::isinf(d) && std::isinf(w)) return 0.0;
        return std::exp(-d / static_cast<double>(w));
    }
    case Curve::S: {
        float k = p[3] == 0.0f ? INFINITY : static_cast<float>(std::log(3.0) / static_cast<double>(p[3]));
        double d = i - static_cast<double>(p[2]), t;
        if (d == 0.0)
            t = 0.0;
        else if (std::isinf(d) && k == 0.0f)
            t = std::copysign(1.0, d) * std::copysign(1.0, static_cast<double>(k));
        else
            t = std::tanh(d * static_cast<double>(k));
        return 0.5 + 0.5 * t;
    }
    case Curve::Ramp:
        return count > 1 ? static_cast<double>(i) / (count - 1) : 0.0;
    }
    return 0.0;
}

// The element in long double, which no product of floats overflows, an
// infinite end standing in as a value far beyond every float and every
// finite element; NaN where the formula has no value. kv.rampcurve's
// first element is the start value itself, whatever the end.
static_assert(std::numeric_limits<long double>::max_exponent10 > 4000, "long double holds 1e4000");
constexpr long double kBeyond = 1e4000L;

long double wideElement(Curve c, const Stored& p, int i, int count) {
    auto end = [](float v) {
        return std::isinf(v) ? std::copysign(kBeyond, static_cast<long double>(v)) : static_cast<long double>(v);
    };
    long double a = end(p[0]), b = end(p[1]);
    if (c == Curve::Ramp && i == 0) return a;
    long double u = position(c, p, i, count);
    return (1.0L - u) * a + u * b;
}

// The values a user can give a parameter at the edge of the float range
// (1e40 reads as an infinite float), with ordinary ones around them.
const double kEnds[] = {0, 100, -100, 3.4e38, -3.4e38, 1e40, -1e40, NAN};
const double kCentres[] = {2, 2.5, -1e-30, 3.4e38, -3.4e38, 1e40, -1e40, NAN};
const double kWidths[] = {1, 0, -2, 1e-40, 3.4e38, -3.4e38, 1e40, -1e40, NAN};

struct ExtremeCase {
    const char* box;
    Curve curve;
    bool floats;
};

// clang-format off
const ExtremeCase kExtremeCases[] = {
    {"kv.bellcurve 0 100 2 1 40", Curve::Bell, false}, {"kv.bellcurve 0. 100 2 1 40", Curve::Bell, true},
    {"kv.scurve 0 100 2 1 40", Curve::S, false},       {"kv.scurve 0. 100 2 1 40", Curve::S, true},
    {"kv.rampcurve 0 100 5", Curve::Ramp, false},      {"kv.rampcurve 0. 100 5", Curve::Ramp, true},
    {"kv.rampcurve 0 100 1", Curve::Ramp, false},      {"kv.rampcurve 0. 100 256", Curve::Ramp, true},
};
// clang-format on

void PrintTo(const ExtremeCase& c, std::ostream* os) { *os << c.box; }

class ExtremeTest : public testing::TestWithParam<ExtremeCase> {};

// Every combination of the values above over the class's inlets.
std::vector<Stored> extremeSets(int inlets) {
    std::vector<Stored> sets;
    for (double a : kEnds)
        for (double b : kEnds)
            for (double centre : kCentres)
                for (double width : kWidths) {
                    Stored p{static_cast<float>(a), static_cast<float>(b), static_cast<float>(centre),
                             static_cast<float>(width)};
                    if (inlets == 2) {
                        if (centre != kCentres[0] || width != kWidths[0]) continue;
                        p[2] = p[3] = 0.0f;
                    }
                    sets.push_back(p);
                }
    return sets;
}

// Each set goes in through "set" (so that nothing limits it), then a bang.
// Every element is finite and within the output range, and where the long
// double element is
// - NaN: 0;
// - far beyond the floats (an infinite end with weight): that end of the
//   output range;
// - otherwise: within kTol of the ends' size of it, held to the range.
TEST_P(ExtremeTest, ElementsFiniteInRangeWithTheFormulasSign) {
    prepare();
    const ExtremeCase& c = GetParam();
    auto box = kvtest::make(c.box);
    ASSERT_TRUE(box);
    const int inlets = inletsOf(c.curve);
    const double top = c.floats ? static_cast<double>(FLT_MAX) : 2147483647.0;
    const double bottom = c.floats ? -static_cast<double>(FLT_MAX) : -2147483648.0;
    for (const Stored& p : extremeSets(inlets)) {
        for (int inlet = inlets - 1; inlet >= 0; --inlet)
            box->send(inlet, gensym("set"), {kv::floatAtom(p[static_cast<size_t>(inlet)])});
        box->bang();
        auto out = kvtest::takeOutlets();
        ASSERT_EQ(out.size(), 1u);
        const kv::Atoms& atoms = out[0].atoms;
        const int count = static_cast<int>(atoms.size());
        double scale = 1.0;
        for (float end : {p[0], p[1]})
            if (std::isfinite(end)) scale = std::max(scale, std::fabs(static_cast<double>(end)));
        const double tol = kTol * scale;
        for (int i = 0; i < count; ++i) {
            const t_atom& atom = atoms[static_cast<size_t>(i)];
            double got = c.floats ? static_cast<double>(atom.a_w.w_float) : atom.a_w.w_long;
            long double ref = wideElement(c.curve, p, i, count);
            auto where = [&] {  // built only for a failure
                std::string s = std::string(c.box) + " set to";
                for (int inlet = 0; inlet < inlets; ++inlet) s += " " + std::to_string(p[static_cast<size_t>(inlet)]);
                return s + ", element " + std::to_string(i) + ": " + std::to_string(got) + ", long double " +
                       std::to_string(static_cast<double>(ref));
            };
            ASSERT_TRUE(std::isfinite(got) && got >= bottom && got <= top) << where();
            if (std::isnan(ref)) {
                ASSERT_EQ(got, 0.0) << where();
            } else if (std::fabs(ref) > 1e300L) {
                ASSERT_EQ(got, ref > 0 ? top : bottom) << where();
            } else if (c.floats) {
                ASSERT_NEAR(got, std::clamp(static_cast<double>(ref), bottom, top), tol) << where();
            } else {
                double lo = std::clamp(std::floor(static_cast<double>(ref) - tol + 0.5), bottom, top);
                double hi = std::clamp(std::floor(static_cast<double>(ref) + tol + 0.5), bottom, top);
                ASSERT_TRUE(got >= lo && got <= hi) << where();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ListCurves, ExtremeTest, testing::ValuesIn(kExtremeCases));

// ---------------------------------------------------------------- bit for bit

// The exact arithmetic, plainly, with its 32-bit rounding points:
// bell w = 2 sd^2 and r = peak - floor as floats, e * r + floor in double;
// scurve k = ln 3 / width, h = (high - low) then halved, m = (high + low)
// * 0.5, each a float, t * h + m in double; ramp a running double sum.
// Elements are rounded halves up (integers) or to a float.
std::vector<double> plainCurve(Curve c, const Stored& p, int count) {
    std::vector<double> v;
    switch (c) {
    case Curve::Bell: {
        float w = static_cast<float>(2.0 * std::pow(static_cast<double>(p[3]), 2.0));
        float r = p[1] - p[0];
        for (int i = 0; i < count; ++i) {
            double d = std::pow(i - static_cast<double>(p[2]), 2.0);
            double e = w == 0.0f ? (d == 0.0 ? 1.0 : 0.0) : std::exp(-d / static_cast<double>(w));
            v.push_back(e * static_cast<double>(r) + static_cast<double>(p[0]));
        }
        break;
    }
    case Curve::S: {
        float k = p[3] == 0.0f ? INFINITY : static_cast<float>(std::log(3.0) / static_cast<double>(p[3]));
        float h = p[1] - p[0];
        h = h * 0.5f;
        float m = static_cast<float>((static_cast<double>(p[1]) + static_cast<double>(p[0])) * 0.5);
        for (int i = 0; i < count; ++i) {
            double d = i - static_cast<double>(p[2]);
            double t = d == 0.0 ? 0.0 : std::tanh(d * static_cast<double>(k));
            v.push_back(t * static_cast<double>(h) + static_cast<double>(m));
        }
        break;
    }
    case Curve::Ramp: {
        double a = p[0], s = count > 1 ? (static_cast<double>(p[1]) - static_cast<double>(p[0])) / (count - 1) : 0.0;
        for (int i = 0; i < count; ++i, a += s) v.push_back(a);
        break;
    }
    }
    return v;
}

// A 32-bit linear congruential generator: the same parameters everywhere.
struct Draw {
    uint32_t state;
    double unit() {  // [0, 1)
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    }
    double in(double lo, double hi) { return lo + (hi - lo) * unit(); }
};

// Ordinary and large finite parameters, drawn, in both output types: where
// the exact arithmetic gives finite values (and floats that round to
// finite ones), the lists are those values bit for bit.
TEST(ListCurvesBitForBit, FiniteCasesExactly) {
    prepare();
    const double kSizes[] = {1, 255, 1e4, 1e9, 1e30, 1.7e38, 3.4e38};
    const int kCounts[] = {1, 2, 5, 64, 256};
    Draw draw{12345u};
    int lists = 0;
    for (Curve c : {Curve::Bell, Curve::S, Curve::Ramp})
        for (bool floats : {false, true})
            for (int count : kCounts) {
                std::string text = std::string(className(c)) + (floats ? " 0. 1 " : " 0 1 ") +
                                   (c == Curve::Ramp ? "" : "2 3 ") + std::to_string(count);
                auto box = kvtest::make(text);
                ASSERT_TRUE(box);
                for (int trial = 0; trial < 40; ++trial) {
                    double size = kSizes[trial % std::size(kSizes)];
                    Stored p{static_cast<float>(draw.in(-size, size)), static_cast<float>(draw.in(-size, size)),
                             static_cast<float>(draw.in(-20.0, 280.0)), static_cast<float>(draw.in(-60.0, 60.0))};
                    if (trial % 5 == 0) p[2] = std::round(p[2]);  // elements exactly on the centre
                    if (trial % 7 == 0) p[3] = static_cast<float>(draw.in(0.001, 0.3));
                    std::vector<double> want = plainCurve(c, p, count);
                    bool finite = std::all_of(want.begin(), want.end(), [&](double v) {
                        return std::isfinite(v) && (!floats || std::isfinite(static_cast<float>(v)));
                    });
                    if (!finite) continue;
                    for (int inlet = inletsOf(c) - 1; inlet >= 0; --inlet)
                        box->send(inlet, gensym("set"), {kv::floatAtom(p[static_cast<size_t>(inlet)])});
                    box->bang();
                    auto out = kvtest::takeOutlets();
                    ASSERT_EQ(out.size(), 1u);
                    ASSERT_EQ(out[0].atoms.size(), want.size());
                    for (size_t i = 0; i < want.size(); ++i) {
                        const t_atom& a = out[0].atoms[i];
                        if (floats) {
                            float f = static_cast<float>(want[i]);
                            uint32_t gotBits, wantBits;
                            std::memcpy(&gotBits, &a.a_w.w_float, 4);
                            std::memcpy(&wantBits, &f, 4);
                            ASSERT_EQ(gotBits, wantBits) << text << " element " << i << ": " << a.a_w.w_float
                                                         << ", exact " << f;
                        } else {
                            ASSERT_EQ(a.a_w.w_long, static_cast<t_int32>(std::clamp(std::floor(want[i] + 0.5),
                                                                                    -2147483648.0, 2147483647.0)))
                                << text << " element " << i << ", exact " << want[i];
                        }
                    }
                    ++lists;
                }
            }
    EXPECT_GT(lists, 400);
}

// ---------------------------------------------------------------- registration

TEST(ListCurvesRegistration, CallsInOrder) {
    for (Curve c : {Curve::Bell, Curve::S, Curve::Ramp}) {
        std::string name = className(c);
        auto r = kv::Host::get().loadClass(name);
        ASSERT_TRUE(r) << r.error;
        const kv::ClassInfo& info = *r.value;
        // clang-format off
        std::vector<std::string> want = {
            "setup 8",           "addbang",
            "addint",            "addfloat",
            "addmess set 8",     "addmess allbang 1",
            "addmess assist 9",  "finder_addclass Lists " + name,
        };
        // clang-format on
        ASSERT_EQ(info.record.size(), want.size() + 1) << name;
        for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(info.record[k], want[k]) << name;
        // the banner: the class name, then a credit line
        EXPECT_EQ(info.record.back().rfind("post " + name, 0), 0u) << info.record.back();
        EXPECT_FALSE(info.isSignal);
        EXPECT_NE(info.dtor, nullptr) << name;
    }
}

TEST(ListCurvesRegistration, InletsAndOutlet) {
    prepare();
    for (auto [text, inlets] : {std::pair{"kv.bellcurve", 4}, {"kv.scurve", 4}, {"kv.rampcurve", 2}}) {
        auto box = kvtest::make(text);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->inlets(), inlets) << text;
        EXPECT_EQ(box->outlets(), 1) << text;
        EXPECT_EQ(box->signalOutlets(), 0) << text;
    }
}

// ---------------------------------------------------------------- assist

struct AssistCase {
    const char* cls;
    long kind;
    long index;
    const char* text;  // "" when the buffer must stay untouched
};

const AssistCase kAssistCases[] = {
    {"kv.bellcurve", 1, 0, "Floor value (int/float)"},
    {"kv.bellcurve", 1, 1, "Peak value (int/float)"},
    {"kv.bellcurve", 1, 2, "Centre value (int/float)"},
    {"kv.bellcurve", 1, 3, "Standard deviation (int/float)"},
    {"kv.bellcurve", 1, 4, ""},
    {"kv.bellcurve", 1, -1, ""},
    {"kv.bellcurve", 2, 0, "Gaussian curve (list)"},
    {"kv.bellcurve", 2, 9, "Gaussian curve (list)"},
    {"kv.bellcurve", 3, 0, ""},
    {"kv.scurve", 1, 0, "Low limit (int/float)"},
    {"kv.scurve", 1, 1, "High limit (int/float)"},
    {"kv.scurve", 1, 2, "Centre value (int/float)"},
    {"kv.scurve", 1, 3, "25-75% Width (int/float)"},
    {"kv.scurve", 1, 4, ""},
    {"kv.scurve", 2, 3, "Hyperbolic tangential curve (list)"},
    {"kv.scurve", 0, 0, ""},
    {"kv.rampcurve", 1, 0, "Start value (int/float)"},
    {"kv.rampcurve", 1, 1, "End value (int/float)"},
    {"kv.rampcurve", 1, 2, ""},
    {"kv.rampcurve", 2, 0, "line (list)"},
    {"kv.rampcurve", 2, 5, "line (list)"},
};

void PrintTo(const AssistCase& c, std::ostream* os) {
    *os << c.cls << " kind " << c.kind << " index " << c.index;
}

class AssistTest : public testing::TestWithParam<AssistCase> {};

TEST_P(AssistTest, Text) {
    prepare();
    const AssistCase& c = GetParam();
    auto box = kvtest::make(c.cls);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->assist(c.kind, c.index), c.text);
}

INSTANTIATE_TEST_SUITE_P(ListCurves, AssistTest, testing::ValuesIn(kAssistCases));

// ---------------------------------------------------------------- kvhost

struct HostCase {
    std::vector<std::string> args;
    const char* line;  // a line kvhost must print
    int status;
};

// clang-format off
const HostCase kHostCases[] = {
    {{"msg", "kv.bellcurve 0 100 2 1 5", "bang"}, "out 0: list 14 61 100 61 14", 0},
    {{"msg", "kv.bellcurve 0 100 2 1 5", "1: 50", "3: 0", "bang"}, "out 0: list 0 0 50 0 0", 0},
    {{"msg", "kv.scurve 0 100 2 2 5", "bang"}, "out 0: list 10 25 50 75 90", 0},
    {{"msg", "kv.scurve -10 10 2 2 5", "allbang 1", "3: -2"}, "out 0: list 8 5 0 -5 -8", 0},
    {{"msg", "kv.rampcurve 0. 10 5", "bang"}, "out 0: list 0. 2.5 5. 7.5 10.", 0},
    {{"msg", "kv.rampcurve 0 10 5", "1: 20", "set 4", "0"}, "out 0: list 0 5 10 15 20", 0},
    {{"msg", "kv.rampcurve 0 10 0", "bang"}, "out 0: list", 0},
    {{"msg", "kv.bellcurve 0. 100 2 1 5", "1e40"},
     "out 0: list 3.4028235e+38 3.4028235e+38 100. 3.4028235e+38 3.4028235e+38", 0},
    {{"msg", "kv.bellcurve 0 foo", "bang"}, "error: kv.bellcurve: Invalid argument(s)", 1},
    {{"msg", "kv.scurve", "set"}, "error: kv.scurve: Wrong argument for set message", 0},
};
// clang-format on

void PrintTo(const HostCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << "'" << a << "' ";
}

class KvhostTest : public testing::TestWithParam<HostCase> {};

TEST_P(KvhostTest, PrintsLine) {
    const HostCase& c = GetParam();
    std::string out;
    int status = kvtest::kvhost(c.args, &out);
    EXPECT_EQ(status, c.status) << out;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << out;
}

INSTANTIATE_TEST_SUITE_P(ListCurves, KvhostTest, testing::ValuesIn(kHostCases));

}  // namespace
