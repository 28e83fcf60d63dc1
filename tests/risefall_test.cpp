// kv.risefall: the envelope list against its closed form (pair 62 lies
// exactly T dB below the peak), thresholds and their console lines, "set",
// "list", note stealing, creation arguments, bad and non-finite input,
// registration, assist texts, and kvhost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

// Loads the class (its banner goes to the log) and clears the log.
void prepare() {
    auto r = kv::Host::get().loadClass("kv.risefall");
    ASSERT_TRUE(r) << r.error;
    kvtest::freshHost();
}

// What a bang sends: whether the 0 came first, and the 128 list values.
struct Sent {
    bool zeroFirst = false;
    std::vector<float> list;
};

// Reads what the log holds of one send: the optional 0, then the list.
Sent takeSent() {
    Sent s;
    std::vector<kv::Event> out = kvtest::takeOutlets();
    size_t at = 0;
    if (!out.empty() && std::string(out[0].selector->s_name) == "float") {
        EXPECT_EQ(out[0].atoms.size(), 1u);
        EXPECT_EQ(out[0].atoms[0].a_w.w_float, 0.0f);
        s.zeroFirst = true;
        at = 1;
    }
    EXPECT_EQ(out.size(), at + 1) << "one list after the optional 0";
    if (out.size() <= at) return s;
    const kv::Event& e = out[at];
    EXPECT_STREQ(e.selector->s_name, "list");
    EXPECT_EQ(e.outlet, 0);
    EXPECT_EQ(e.atoms.size(), 128u);
    for (const t_atom& a : e.atoms) {
        EXPECT_EQ(a.a_type, A_FLOAT);
        s.list.push_back(a.a_w.w_float);
    }
    return s;
}

Sent bangOnce(kv::Box& box) {
    box.bang();
    return takeSent();
}

// The envelope written out: pair 0 reaches A in the attack time; pairs
// 1..62 fall along A·10^(T·p / (20·62)), so that pair 62 is T dB below A;
// pair 63 ends at 0. Decay pairs each take a 63rd of the decay time.
std::vector<double> reference(double peak, double attack, double decay, double threshold) {
    std::vector<double> v;
    for (int p = 0; p < 64; ++p) {
        v.push_back(p == 63 ? 0.0 : peak * std::pow(10.0, threshold * p / (20.0 * 62.0)));
        v.push_back(p == 0 ? attack : decay / 63.0);
    }
    return v;
}

// Relative tolerance of atom i: the 32-bit rounding of each value, plus
// the rate k held as a 32-bit float, which moves exp(-k·p) by up to
// p·k·2^-24 relative.
double tolerance(size_t i, double threshold) {
    double k = std::log(10.0) * -threshold / 1240.0;
    return 1e-6 + static_cast<double>(i / 2) * k * 6e-8;
}

void expectEnvelope(const std::vector<float>& got, const std::vector<double>& want, double threshold,
                    const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(std::isfinite(got[i])) << what << ", atom " << i;
        EXPECT_NEAR(got[i], want[i], tolerance(i, threshold) * std::fabs(want[i])) << what << ", atom " << i;
    }
}

// ---------------------------------------------------------------- defaults

TEST(RisefallDefault, BangSendsZeroThenTheEnvelope) {
    prepare();
    auto box = kvtest::make("kv.risefall");
    ASSERT_TRUE(box);
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{"post: threshold=-90.000000"});
    Sent s = bangOnce(*box);
    EXPECT_TRUE(s.zeroFirst);
    ASSERT_EQ(s.list.size(), 128u);
    // the values the defaults name: k = ln(10)·90/1240
    const double k = std::log(10.0) * 90.0 / 1240.0;
    EXPECT_EQ(s.list[0], 1.0f);
    EXPECT_EQ(s.list[1], 10.0f);
    EXPECT_FLOAT_EQ(s.list[2], static_cast<float>(std::exp(-k)));
    EXPECT_FLOAT_EQ(s.list[3], 1000.0f / 63.0f);
    EXPECT_FLOAT_EQ(s.list[4], static_cast<float>(std::exp(-2.0 * k)));
    EXPECT_FLOAT_EQ(s.list[124], static_cast<float>(std::pow(10.0, -4.5)));
    EXPECT_FLOAT_EQ(s.list[125], 1000.0f / 63.0f);
    EXPECT_EQ(s.list[126], 0.0f);
    EXPECT_FLOAT_EQ(s.list[127], 1000.0f / 63.0f);
    expectEnvelope(s.list, reference(1, 10, 1000, -90), -90, "default");
    // a bang changes nothing: the same list again
    EXPECT_EQ(bangOnce(*box).list, s.list);
}

// ---------------------------------------------------------------- thresholds

struct ThresholdCase {
    double threshold;
    const char* line;  // the console line it posts
};

const ThresholdCase kThresholds[] = {
    {-60, "post: threshold=-60.000000"},
    {-120, "post: threshold=-120.000000"},
    {-90, "post: threshold=-90.000000"},
    {-3.5, "post: threshold=-3.500000"},
    {-0.001, "post: threshold=-0.001000"},
    {-500, "post: threshold=-500.000000"},
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.threshold; }

class RisefallThreshold : public testing::TestWithParam<ThresholdCase> {};

// Pair 62 lies T dB below the peak; the times are not touched.
TEST_P(RisefallThreshold, Pair62AtThreshold) {
    prepare();
    const ThresholdCase& c = GetParam();
    auto box = kvtest::make("kv.risefall");
    ASSERT_TRUE(box);
    box->send("set 2 5 630");
    kvtest::takeLines();
    box->send(0, gensym("threshold"), {kv::floatAtom(static_cast<float>(c.threshold))});
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{c.line}) << "sends nothing";
    Sent s = bangOnce(*box);
    expectEnvelope(s.list, reference(2, 5, 630, c.threshold), c.threshold, c.line);
    const double at62 = 2.0 * std::pow(10.0, c.threshold / 20.0);
    EXPECT_NEAR(s.list[124], at62, at62 * tolerance(124, c.threshold));
    // the same threshold as a creation argument gives the same values
    auto made = kvtest::make("kv.risefall " + std::to_string(c.threshold));
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{c.line});
    made->send("set 2 5 630");
    EXPECT_EQ(bangOnce(*made).list, s.list);
}

INSTANTIATE_TEST_SUITE_P(Risefall, RisefallThreshold, testing::ValuesIn(kThresholds));

// 0 and above, and NaN, are refused after the threshold line; the list
// stays as it was.
TEST(RisefallThreshold, ZeroAboveAndNaNRefused) {
    prepare();
    auto box = kvtest::make("kv.risefall -60");
    ASSERT_TRUE(box);
    kvtest::takeLines();
    std::vector<float> before = bangOnce(*box).list;
    struct {
        float t;
        const char* line;
    } cases[] = {{0.0f, "post: threshold=0.000000"},
                 {12.5f, "post: threshold=12.500000"},
                 {std::numeric_limits<float>::infinity(), "post: threshold=inf"},
                 {std::nanf(""), "post: threshold=nan"}};
    for (auto c : cases) {
        box->send(0, gensym("threshold"), {kv::floatAtom(c.t)});
        auto lines = kvtest::takeLines();
        ASSERT_EQ(lines.size(), 2u) << c.line;
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];  // nan may carry a sign
        EXPECT_EQ(lines[1], "error: kv.risefall: Invalid threshold value");
        EXPECT_EQ(bangOnce(*box).list, before) << c.line;
    }
}

// A threshold of -inf (or so deep that the rate passes the float range)
// leaves the peak and then zeros: finite, like any threshold below about
// -1.1e5 dB.
TEST(RisefallThreshold, BottomlessThresholdGivesPeakThenZeros) {
    prepare();
    auto box = kvtest::make("kv.risefall");
    ASSERT_TRUE(box);
    box->send("set 3 4 126");
    kvtest::takeLines();
    for (float t : {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::max(), -2e5f}) {
        box->send(0, gensym("threshold"), {kv::floatAtom(t)});
        auto lines = kvtest::takeLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("post: threshold=-", 0), 0u) << lines[0];
        std::vector<float> list = bangOnce(*box).list;
        ASSERT_EQ(list.size(), 128u);
        for (int p = 0; p < 64; ++p) {
            EXPECT_EQ(list[static_cast<size_t>(2 * p)], p == 0 ? 3.0f : 0.0f) << t << ", pair " << p;
            EXPECT_EQ(list[static_cast<size_t>(2 * p + 1)], p == 0 ? 4.0f : 2.0f) << t << ", pair " << p;
        }
    }
    // the same through a parsed creation argument
    auto deep = kvtest::make("kv.risefall -1e400");
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{"post: threshold=-inf"});
    std::vector<float> list = bangOnce(*deep).list;
    ASSERT_EQ(list.size(), 128u);
    EXPECT_EQ(list[0], 1.0f);
    for (int p = 1; p < 64; ++p) EXPECT_EQ(list[static_cast<size_t>(2 * p)], 0.0f) << p;
}

// ---------------------------------------------------------------- set and list

TEST(RisefallSet, StoresWithoutSendingAndBangSends) {
    prepare();
    auto box = kvtest::make("kv.risefall");
    ASSERT_TRUE(box);
    kvtest::takeLines();
    box->send("set 0.5 20 500");
    EXPECT_TRUE(kvtest::takeLines().empty());
    Sent s = bangOnce(*box);
    const double k = std::log(10.0) * 90.0 / 1240.0;
    ASSERT_EQ(s.list.size(), 128u);
    EXPECT_EQ(s.list[0], 0.5f);
    EXPECT_EQ(s.list[1], 20.0f);
    EXPECT_FLOAT_EQ(s.list[2], static_cast<float>(0.5 * std::exp(-k)));
    EXPECT_FLOAT_EQ(s.list[3], 500.0f / 63.0f);
    expectEnvelope(s.list, reference(0.5, 20, 500, -90), -90, "set 0.5 20 500");

    // "list" sets and sends at once; integers are taken as floats
    box->send("list 4 1 63");
    Sent l = takeSent();
    EXPECT_TRUE(l.zeroFirst);
    expectEnvelope(l.list, reference(4, 1, 63, -90), -90, "list 4 1 63");
    EXPECT_EQ(bangOnce(*box).list, l.list);
}

TEST(RisefallSet, ListSendsEvenWhenSetRefuses) {
    prepare();
    auto box = kvtest::make("kv.risefall");
    ASSERT_TRUE(box);
    kvtest::takeLines();
    std::vector<float> before = bangOnce(*box).list;
    for (const char* m : {"list 1 2", "list 1 2 3 4", "list", "list 1 foo 3", "list foo 2 3"}) {
        box->send(m);
        std::vector<std::string> lines = kvtest::takeLines();
        ASSERT_EQ(lines.size(), 3u) << m;
        EXPECT_EQ(lines[0], "error: kv.risefall: Invalid arguments for message") << m;
        EXPECT_EQ(lines[1], "out 0: float 0.") << m;
        EXPECT_EQ(lines[2].rfind("out 0: list ", 0), 0u) << m;
    }
    // "list 1 foo 3" stored the peak 1 (unchanged here) and nothing else
    EXPECT_EQ(bangOnce(*box).list, before);
    // set refuses without sending
    for (const char* m : {"set 1 2", "set"}) {
        box->send(m);
        EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{"error: kv.risefall: Invalid arguments for message"});
    }
}

// A set that stops at its second element stores only the peak; the list
// keeps its old values until "threshold" recomputes the value column.
TEST(RisefallSet, PartialSetStoresLeadingElements) {
    prepare();
    auto box = kvtest::make("kv.risefall");
    ASSERT_TRUE(box);
    kvtest::takeLines();
    std::vector<float> before = bangOnce(*box).list;
    box->send("set 0.25 foo 300");
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{"error: kv.risefall: Invalid arguments for message"});
    EXPECT_EQ(bangOnce(*box).list, before);
    box->send("threshold -90");
    kvtest::takeLines();
    expectEnvelope(bangOnce(*box).list, reference(0.25, 10, 1000, -90), -90, "after threshold");
    // non-finite elements are refused the same way; those before stay
    box->send("set 2 1e400 5");
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{"error: kv.risefall: Invalid arguments for message"});
    box->send(0, gensym("set"), {kv::floatAtom(std::nanf("")), kv::floatAtom(1), kv::floatAtom(2)});
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{"error: kv.risefall: Invalid arguments for message"});
    box->send("threshold -60");
    kvtest::takeLines();
    expectEnvelope(bangOnce(*box).list, reference(2, 10, 1000, -60), -60, "peak 2 kept");
}

struct ValueCase {
    const char* set;
    double peak, attack, decay;
};

// No bounds: zero and negative values are stored and used as they are.
const ValueCase kValueCases[] = {
    {"set 0 10 1000", 0, 10, 1000},
    {"set -1 -5 -63", -1, -5, -63},
    {"set 1 0 0", 1, 0, 0},
    {"set 3.4e38 3.4e38 3.4e38", 3.4e38, 3.4e38, 3.4e38},
    {"set 2147483647 -2147483648 1", 2147483647.0, -2147483648.0, 1},
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.set; }

class RisefallValues : public testing::TestWithParam<ValueCase> {};

TEST_P(RisefallValues, StoredAndUsedUnchanged) {
    prepare();
    const ValueCase& c = GetParam();
    auto box = kvtest::make("kv.risefall -120");
    ASSERT_TRUE(box);
    box->send(c.set);
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{"post: threshold=-120.000000"});
    std::vector<double> want = reference(static_cast<float>(c.peak), static_cast<float>(c.attack),
                                         static_cast<float>(c.decay), -120);
    expectEnvelope(bangOnce(*box).list, want, -120, c.set);
}

INSTANTIATE_TEST_SUITE_P(Risefall, RisefallValues, testing::ValuesIn(kValueCases));

// ---------------------------------------------------------------- note stealing

TEST(RisefallSteal, ZeroTurnsStealingOn) {
    prepare();
    auto box = kvtest::make("kv.risefall");
    ASSERT_TRUE(box);
    kvtest::takeLines();
    struct {
        const char* message;
        bool zeroFirst;
    } steps[] = {{"steal 1", false}, {"steal 0", true}, {"steal -3", false}, {"steal 0", true}, {"steal 7", false}};
    for (auto s : steps) {
        box->send(s.message);
        EXPECT_TRUE(kvtest::takeLines().empty()) << s.message << " sends nothing";
        Sent sent = bangOnce(*box);
        EXPECT_EQ(sent.zeroFirst, s.zeroFirst) << s.message;
        EXPECT_EQ(sent.list.size(), 128u) << s.message;
    }
}

// ---------------------------------------------------------------- creation

struct CreateCase {
    const char* box;
    std::vector<std::string> lines;  // console, exactly
    bool steal;
    double threshold;  // in effect
};

// clang-format off
const CreateCase kCreateCases[] = {
    {"kv.risefall", {"post: threshold=-90.000000"}, true, -90},
    {"kv.risefall -60 1", {"post: threshold=-60.000000"}, false, -60},
    {"kv.risefall -60", {"post: threshold=-60.000000"}, true, -60},
    {"kv.risefall -60 0", {"post: threshold=-60.000000"}, true, -60},
    {"kv.risefall -60. 0.", {"post: threshold=-60.000000"}, true, -60},
    {"kv.risefall -60 0.5", {"post: threshold=-60.000000"}, false, -60},
    {"kv.risefall -60 -1", {"post: threshold=-60.000000"}, false, -60},
    {"kv.risefall -45.5 1 extra 7", {"post: threshold=-45.500000"}, false, -45.5},
    {"kv.risefall 5",
     {"error: kv.risefall: Invalid threshold value. Set to -90 dB.", "post: threshold=-90.000000"}, true, -90},
    {"kv.risefall 0 1",
     {"error: kv.risefall: Invalid threshold value. Set to -90 dB.", "post: threshold=-90.000000"}, false, -90},
    {"kv.risefall 1e400",
     {"error: kv.risefall: Invalid threshold value. Set to -90 dB.", "post: threshold=-90.000000"}, true, -90},
    {"kv.risefall foo 1",
     {"error: kv.risefall: Wrong argument type. Threshold set to -90 dB.", "post: threshold=-90.000000"}, false,
     -90},
    {"kv.risefall -60 foo",
     {"post: threshold=-60.000000", "error: kv.risefall: Wrong argument type. Note stealing is enabled."}, true,
     -60},
    {"kv.risefall bar baz",
     {"error: kv.risefall: Wrong argument type. Threshold set to -90 dB.", "post: threshold=-90.000000",
      "error: kv.risefall: Wrong argument type. Note stealing is enabled."},
     true, -90},
};
// clang-format on

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.box; }

class RisefallCreate : public testing::TestWithParam<CreateCase> {};

TEST_P(RisefallCreate, ThresholdStealingAndConsole) {
    prepare();
    const CreateCase& c = GetParam();
    auto box = kvtest::make(c.box);
    ASSERT_TRUE(box);
    EXPECT_EQ(kvtest::takeLines(), c.lines);
    EXPECT_EQ(box->outlets(), 1);
    Sent s = bangOnce(*box);
    EXPECT_EQ(s.zeroFirst, c.steal);
    expectEnvelope(s.list, reference(1, 10, 1000, c.threshold), c.threshold, c.box);
}

INSTANTIATE_TEST_SUITE_P(Risefall, RisefallCreate, testing::ValuesIn(kCreateCases));

// ---------------------------------------------------------------- class

TEST(RisefallClass, RegistrationOrder) {
    auto r = kv::Host::get().loadClass("kv.risefall");
    ASSERT_TRUE(r) << r.error;
    const kv::ClassInfo& info = *r.value;
    ASSERT_EQ(info.record.size(), 10u);
    // clang-format off
    const std::vector<std::string> head = {
        "setup 8", "addbang", "addmess list 8", "addmess set 8", "addmess steal 1", "addmess threshold 2",
        "addmess assist 9",
    };
    // clang-format on
    for (size_t k = 0; k < head.size(); ++k) EXPECT_EQ(info.record[k], head[k]);
    EXPECT_EQ(info.record[7].rfind("post kv.risefall:", 0), 0u) << info.record[7];
    EXPECT_EQ(info.record[8], "finder_addclass MSP kv.risefall");
    EXPECT_EQ(info.record[9], "finder_addclass All Objects kv.risefall");
    EXPECT_EQ(info.dtor, nullptr) << "no destructor";
    EXPECT_FALSE(info.isSignal);
}

struct AssistCase {
    long kind;
    long index;
    const char* text;  // "" when the buffer must stay untouched
};

void PrintTo(const AssistCase& c, std::ostream* os) { *os << "kind " << c.kind << " index " << c.index; }

const AssistCase kAssistCases[] = {
    {1, 0, "(List) Max. ampl, attack time, decay time"},
    {1, 1, ""},
    {1, -1, ""},
    {2, 0, "Envelope data in line~ format"},
    {2, 3, "Envelope data in line~ format"},
    {0, 0, ""},
    {3, 0, ""},
};

class RisefallAssist : public testing::TestWithParam<AssistCase> {};

TEST_P(RisefallAssist, Text) {
    prepare();
    auto box = kvtest::make("kv.risefall");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->assist(GetParam().kind, GetParam().index), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Risefall, RisefallAssist, testing::ValuesIn(kAssistCases));

// ---------------------------------------------------------------- kvhost

struct HostCase {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // after the banner: exact lines, or the start of a line ending in "..."
};

void PrintTo(const HostCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << "'" << a << "' ";
}

const HostCase kHostCases[] = {
    {{"msg", "kv.risefall", "bang"},
     {"post: threshold=-90.000000", "out 0: float 0.", "out 0: list 1. 10. ..."}},
    {{"msg", "kv.risefall -60 1", "set 0.5 20 630", "bang"},
     {"post: threshold=-60.000000", "out 0: list 0.5 20. ..."}},
    {{"msg", "kv.risefall", "steal 1", "threshold 0", "list 1 2"},
     {"post: threshold=-90.000000", "post: threshold=0.000000", "error: kv.risefall: Invalid threshold value",
      "error: kv.risefall: Invalid arguments for message", "out 0: list 1. 10. ..."}},
    {{"msg", "kv.risefall 0 foo"},
     {"error: kv.risefall: Invalid threshold value. Set to -90 dB.", "post: threshold=-90.000000",
      "error: kv.risefall: Wrong argument type. Note stealing is enabled."}},
};

class RisefallKvhost : public testing::TestWithParam<HostCase> {};

TEST_P(RisefallKvhost, PrintsLines) {
    const HostCase& c = GetParam();
    std::string out;
    EXPECT_EQ(kvtest::kvhost(c.args, &out), 0) << out;
    std::vector<std::string> lines = kvtest::splitLines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("post: kv.risefall:", 0), 0u) << lines[0];
    lines.erase(lines.begin());
    ASSERT_EQ(lines.size(), c.lines.size()) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& want = c.lines[i];
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
            EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 3), 0), 0u) << lines[i];
        else
            EXPECT_EQ(lines[i], want);
    }
    // a whole envelope line holds 128 numbers
    for (const std::string& l : lines) {
        if (l.rfind("out 0: list ", 0) == 0) {
            EXPECT_EQ(kv::parseAtoms(l.substr(12)).size(), 128u) << l;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Risefall, RisefallKvhost, testing::ValuesIn(kHostCases));

}  // namespace
