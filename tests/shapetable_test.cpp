// kv.shapetable: tables against Chebyshev polynomials computed as
// cos(n·acos x), the exact send order of both outlets, the normalisation
// function as the running peak, offsets and index wrap-around, size limits,
// all-zero tables, amplitude lists (signs, skipped elements, surplus,
// non-finite and huge values), allocation failure, registration, assist
// texts, and kvhost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "records.h"
#include "support.hpp"

namespace {

// The instance record.
using ShapetableRecord = kv_shapetable_record;

const ShapetableRecord& rec(const kv::Box& box) {
    return *static_cast<const ShapetableRecord*>(box.object());
}

// Loads the class (its banner goes to the log) and clears the log.
void prepare() {
    auto r = kv::Host::get().loadClass("kv.shapetable");
    ASSERT_TRUE(r) << r.error;
    kvtest::freshHost();
}

// One (index, value) pair as an outlet sent it.
struct Pair {
    int outlet;
    t_int32 index;
    float value;
};

// The pairs of the outlet messages in the log, in send order; every
// message must be a list of an integer and a float. The console lines go
// to *console when asked for; the log is cleared.
std::vector<Pair> takePairs(std::vector<std::string>* console = nullptr) {
    std::vector<Pair> pairs;
    for (const kv::Event& e : kv::Host::get().takeEvents()) {
        if (e.kind != kv::Event::Outlet) {
            if (console) console->push_back(kv::formatEvent(e));
            continue;
        }
        EXPECT_STREQ(e.selector->s_name, "list");
        EXPECT_EQ(e.atoms.size(), 2u);
        if (e.atoms.size() != 2) continue;
        EXPECT_EQ(e.atoms[0].a_type, A_LONG);
        EXPECT_EQ(e.atoms[1].a_type, A_FLOAT);
        pairs.push_back({e.outlet, e.atoms[0].a_w.w_long, e.atoms[1].a_w.w_float});
    }
    return pairs;
}

// ---------------------------------------------------------------- reference

// T_n(x) = cos(n·θ) with x = cos θ.
double chebyshev(int n, double x) { return std::cos(n * std::acos(std::clamp(x, -1.0, 1.0))); }

// The sign partial n gets, so that sin t through the table gives
// a·sin(n·t) for odd n and -a·cos(n·t) for even n:
// T_n(sin t) = cos(n·π/2 - n·t), which is (-1)^((n-1)/2)·sin(n·t) for odd n
// and (-1)^(n/2)·cos(n·t) for even n.
double partialSign(int n) {
    if (n % 2 == 1) return ((n - 1) / 2) % 2 == 0 ? 1.0 : -1.0;
    return (n / 2) % 2 == 0 ? -1.0 : 1.0;
}

// Entry j of N lies at x = 2j/(N - 1) - 1; a one-entry table at x = 0.
double entryX(int j, int n) { return n == 1 ? 0.0 : 2.0 * j / (n - 1) - 1.0; }

// The normalised table for amplitudes given by partial (element 0 the
// fundamental); all zeros when the sum vanishes everywhere.
std::vector<double> referenceTable(const std::vector<double>& amps, int n) {
    std::vector<double> t(static_cast<size_t>(n), 0.0);
    double peak = 0.0;
    for (int j = 0; j < n; ++j) {
        double x = entryX(j, n), v = 0.0;
        for (size_t k = 0; k < amps.size(); ++k) {
            int partial = static_cast<int>(k) + 1;
            v += partialSign(partial) * amps[k] * chebyshev(partial, x);
        }
        t[static_cast<size_t>(j)] = v;
        peak = std::max(peak, std::fabs(v));
    }
    if (peak > 0.0)
        for (double& v : t) v /= peak;
    return t;
}

// One tolerance for table values, relative to the sum of the amplitudes'
// magnitudes over the peak: the plug-in sums in double and stores each
// partial sum as a 32-bit float.
constexpr double kTol = 1e-5;

double toleranceFor(const std::vector<double>& amps, int n) {
    double sum = 0.0, peak = 0.0;
    for (double a : amps) sum += std::fabs(a);
    for (int j = 0; j < n; ++j) {
        double x = entryX(j, n), v = 0.0;
        for (size_t k = 0; k < amps.size(); ++k)
            v += partialSign(static_cast<int>(k) + 1) * amps[k] * chebyshev(static_cast<int>(k) + 1, x);
        peak = std::max(peak, std::fabs(v));
    }
    return peak > 0.0 ? kTol * std::max(1.0, sum / peak) : 0.0;
}

// entry + offset·N in 32-bit two's complement.
t_int32 wrapped(long long entry, long long offset, long long n) {
    return static_cast<t_int32>(static_cast<uint32_t>(static_cast<uint64_t>(entry + offset * n)));
}

// The steps of a run: entries grouped by their distance from the centre
// of the table, nearest first, the upper entry of each group first.
std::vector<std::vector<int>> centreOutSteps(int n) {
    std::vector<int> entries;
    for (int j = 0; j < n; ++j) entries.push_back(j);
    auto twiceDistance = [n](int j) { return std::abs(2 * j - (n - 1)); };
    std::stable_sort(entries.begin(), entries.end(), [&](int a, int b) {
        if (twiceDistance(a) != twiceDistance(b)) return twiceDistance(a) < twiceDistance(b);
        return a > b;
    });
    std::vector<std::vector<int>> steps;
    for (int j : entries) {
        if (steps.empty() || twiceDistance(steps.back()[0]) != twiceDistance(j)) steps.emplace_back();
        steps.back().push_back(j);
    }
    return steps;
}

// Checks one whole run against the reference table: 2N pairs, step by
// step the right outlet's pairs, then the left's; left values the table,
// right values the peak of the table over every entry sent so far.
void expectRun(const std::vector<Pair>& pairs, const std::vector<double>& table, long long offset,
               double tol) {
    const int n = static_cast<int>(table.size());
    ASSERT_EQ(pairs.size(), 2u * static_cast<size_t>(n));
    size_t at = 0;
    double level = 0.0;
    for (const std::vector<int>& step : centreOutSteps(n)) {
        for (int j : step) level = std::max(level, std::fabs(table[static_cast<size_t>(j)]));
        for (int outlet : {1, 0}) {
            for (int j : step) {
                const Pair& p = pairs[at++];
                double want = outlet == 1 ? level : table[static_cast<size_t>(j)];
                ASSERT_EQ(p.outlet, outlet) << "pair " << at - 1;
                ASSERT_EQ(p.index, wrapped(j, offset, n)) << "pair " << at - 1;
                ASSERT_TRUE(std::isfinite(p.value)) << "pair " << at - 1;
                ASSERT_NEAR(p.value, want, tol) << "entry " << j << " outlet " << outlet;
            }
        }
    }
}

// ---------------------------------------------------------------- exact send order

struct OrderCase {
    const char* box;
    const char* list;
    std::vector<Pair> pairs;  // in send order, values as exact rationals
};

// clang-format off
const OrderCase kOrderCases[] = {
    {"kv.shapetable 4", "list 1",
     {{1, 2, 1.0f / 3}, {1, 1, 1.0f / 3}, {0, 2, 1.0f / 3}, {0, 1, -1.0f / 3},
      {1, 3, 1.0f}, {1, 0, 1.0f}, {0, 3, 1.0f}, {0, 0, -1.0f}}},
    {"kv.shapetable 4", "list 0 1",
     {{1, 2, 7.0f / 9}, {1, 1, 7.0f / 9}, {0, 2, -7.0f / 9}, {0, 1, -7.0f / 9},
      {1, 3, 1.0f}, {1, 0, 1.0f}, {0, 3, 1.0f}, {0, 0, 1.0f}}},
    // odd N: the centre entry alone first, one pair on each outlet
    {"kv.shapetable 5", "list 1",
     {{1, 2, 0.0f}, {0, 2, 0.0f},
      {1, 3, 0.5f}, {1, 1, 0.5f}, {0, 3, 0.5f}, {0, 1, -0.5f},
      {1, 4, 1.0f}, {1, 0, 1.0f}, {0, 4, 1.0f}, {0, 0, -1.0f}}},
    // offsets in whole table lengths
    {"kv.shapetable 4 2", "list 1",
     {{1, 10, 1.0f / 3}, {1, 9, 1.0f / 3}, {0, 10, 1.0f / 3}, {0, 9, -1.0f / 3},
      {1, 11, 1.0f}, {1, 8, 1.0f}, {0, 11, 1.0f}, {0, 8, -1.0f}}},
    {"kv.shapetable 4 -1", "list 1",
     {{1, -2, 1.0f / 3}, {1, -3, 1.0f / 3}, {0, -2, 1.0f / 3}, {0, -3, -1.0f / 3},
      {1, -1, 1.0f}, {1, -4, 1.0f}, {0, -1, 1.0f}, {0, -4, -1.0f}}},
    // one entry, at x = 0: p(1) = 0, p(2) = -1
    {"kv.shapetable 1", "list 1 1", {{1, 0, 1.0f}, {0, 0, -1.0f}}},
    {"kv.shapetable 2", "list 1", {{1, 1, 1.0f}, {1, 0, 1.0f}, {0, 1, 1.0f}, {0, 0, -1.0f}}},
};
// clang-format on

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.box << ", " << c.list; }

class ShapetableOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(ShapetableOrder, PairsInSendOrder) {
    prepare();
    const OrderCase& c = GetParam();
    auto box = kvtest::make(c.box);
    ASSERT_TRUE(box);
    EXPECT_TRUE(kvtest::takeLines().empty()) << "nothing is sent or posted at creation";
    // the list computes and sends; a bang repeats exactly the same run
    for (const char* message : {c.list, "bang"}) {
        box->send(message);
        std::vector<Pair> got = takePairs();
        ASSERT_EQ(got.size(), c.pairs.size()) << message;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].outlet, c.pairs[i].outlet) << message << ", pair " << i;
            EXPECT_EQ(got[i].index, c.pairs[i].index) << message << ", pair " << i;
            EXPECT_FLOAT_EQ(got[i].value, c.pairs[i].value) << message << ", pair " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapetable, ShapetableOrder, testing::ValuesIn(kOrderCases));

// ---------------------------------------------------------------- against Chebyshev

struct TableCase {
    int size;
    std::vector<double> amps;  // by partial, as sent
};

// clang-format off
const TableCase kTableCases[] = {
    // one partial each: the signs +1, +1, -1, -1, +1, +1, ...
    {64, {0, 0, 1}},
    {64, {0, 0, 0, 1}},
    {64, {0, 0, 0, 0, 1}},
    {65, {0, 0, 0, 0, 0, 1}},
    {65, {0, 0, 0, 0, 0, 0, 1}},
    {513, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    // mixtures, negative and integer amplitudes, a peak that is not at the ends
    {7, {1, 0.5, -0.25, 2, 0, 0.125}},
    {512, {1, 0.5, 0.33, 0.25, 0.2, 0.167, 0.143, 0.125}},
    {1000, {0, 3, 0, -2, 0, 1}},
    {3, {0.5, -1, 0.75}},
    {1, {0.25, 0.5, 2, 1}},
};
// clang-format on

void PrintTo(const TableCase& c, std::ostream* os) {
    *os << "N=" << c.size << " amps";
    for (double a : c.amps) *os << " " << a;
}

class ShapetableTable : public testing::TestWithParam<TableCase> {};

TEST_P(ShapetableTable, MatchesChebyshevSum) {
    prepare();
    const TableCase& c = GetParam();
    auto box = kvtest::make("kv.shapetable " + std::to_string(c.size));
    ASSERT_TRUE(box);
    kv::Atoms list;
    for (double a : c.amps) list.push_back(kv::floatAtom(static_cast<float>(a)));
    box->send(0, gensym("list"), list);
    std::vector<std::string> console;
    std::vector<Pair> pairs = takePairs(&console);
    EXPECT_TRUE(console.empty());
    expectRun(pairs, referenceTable(c.amps, c.size), 0, toleranceFor(c.amps, c.size));
}

INSTANTIATE_TEST_SUITE_P(Shapetable, ShapetableTable, testing::ValuesIn(kTableCases));

// A single partial n through the table: sin t comes out as sin(n·t) for odd
// n and -cos(n·t) for even n, at every entry (x = sin t).
TEST(ShapetableSigns, SineInGivesSineOrMinusCosine) {
    prepare();
    const int size = 101;
    for (int n = 1; n <= 12; ++n) {
        auto box = kvtest::make("kv.shapetable " + std::to_string(size));
        ASSERT_TRUE(box);
        kv::Atoms list(static_cast<size_t>(n), kv::intAtom(0));
        list.back() = kv::intAtom(1);
        box->send(0, gensym("list"), list);
        for (const Pair& p : takePairs()) {
            if (p.outlet != 0) continue;
            double t = std::asin(entryX(p.index, size));
            double want = n % 2 == 1 ? std::sin(n * t) : -std::cos(n * t);
            EXPECT_NEAR(p.value, want, kTol) << "partial " << n << ", entry " << p.index;
        }
    }
}

// ---------------------------------------------------------------- size and offset

TEST(ShapetableSize, LargestTableSendsEveryIndexOnceOnEachOutlet) {
    prepare();
    auto box = kvtest::make("kv.shapetable");
    ASSERT_TRUE(box);
    box->send("size 40000");
    box->send("list 1");
    std::vector<std::string> console;
    std::vector<Pair> pairs = takePairs(&console);
    EXPECT_TRUE(console.empty());
    ASSERT_EQ(pairs.size(), 2u * 32768u);
    // centre-out: N/2, N/2 - 1, N/2 + 1, N/2 - 2, ..., N - 1, 0 on each outlet
    std::vector<t_int32> left, right;
    for (const Pair& p : pairs) (p.outlet == 0 ? left : right).push_back(p.index);
    std::vector<t_int32> want;
    for (int d = 0; d < 16384; ++d) {
        want.push_back(16384 + d);
        want.push_back(16383 - d);
    }
    EXPECT_EQ(left, want);
    EXPECT_EQ(right, want);
    expectRun(pairs, referenceTable({1}, 32768), 0, kTol);
    EXPECT_EQ(rec(*box).table_size, 32768);
}

struct OffsetCase {
    const char* box;
    std::vector<const char*> messages;  // sent before the list
    int size;
    long long offset;
};

const OffsetCase kOffsetCases[] = {
    {"kv.shapetable 4", {"offset 2"}, 4, 2},
    {"kv.shapetable 4", {"offset -1"}, 4, -1},
    {"kv.shapetable 0 3", {}, 512, 3},  // a size argument of 0 counts as absent
    {"kv.shapetable 3", {"offset 2147483647"}, 3, 2147483647},
    {"kv.shapetable 32768 -2147483648", {}, 32768, -2147483648LL},
    {"kv.shapetable 100000 65537", {}, 32768, 65537},
    {"kv.shapetable 7", {"offset 5", "size 9", "offset -3"}, 9, -3},
};

void PrintTo(const OffsetCase& c, std::ostream* os) {
    *os << c.box;
    for (const char* m : c.messages) *os << ", " << m;
}

class ShapetableOffset : public testing::TestWithParam<OffsetCase> {};

TEST_P(ShapetableOffset, IndicesShiftByWholeTables) {
    prepare();
    const OffsetCase& c = GetParam();
    auto box = kvtest::make(c.box);
    ASSERT_TRUE(box);
    for (const char* m : c.messages) box->send(m);
    EXPECT_TRUE(kvtest::takeLines().empty()) << "size and offset send nothing";
    box->send("list 0.5 0.25");
    expectRun(takePairs(), referenceTable({0.5, 0.25}, c.size), c.offset, kTol);
}

INSTANTIATE_TEST_SUITE_P(Shapetable, ShapetableOffset, testing::ValuesIn(kOffsetCases));

// Sizes below 1 are refused: a message keeps the size it had, creation
// takes 512.
TEST(ShapetableSize, BelowOneRefused) {
    prepare();
    {
        auto box = kvtest::make("kv.shapetable 6");
        ASSERT_TRUE(box);
        for (const char* m : {"size 0", "size -5", "size -2147483648", "size"}) {
            box->send(m);
            auto lines = kvtest::takeLines();
            ASSERT_EQ(lines.size(), 1u) << m;
            EXPECT_EQ(lines[0].rfind("error: kv.shapetable: ", 0), 0u) << lines[0];
            EXPECT_EQ(rec(*box).table_size, 6) << m;
        }
        box->send("list 1");
        expectRun(takePairs(), referenceTable({1}, 6), 0, kTol);
    }
    for (const char* text : {"kv.shapetable -1", "kv.shapetable -2147483648 4"}) {
        auto box = kvtest::make(text);
        ASSERT_TRUE(box);
        auto lines = kvtest::takeLines();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(lines[0].rfind("error: kv.shapetable: ", 0), 0u) << lines[0];
        EXPECT_EQ(rec(*box).table_size, 512) << text;
        EXPECT_EQ(box->outlets(), 2);
    }
}

// ---------------------------------------------------------------- amplitude lists

// No list yet, an empty list, only zeros: zeros on both outlets, never NaN.
TEST(ShapetableAmps, AllZeroTablesSendZeros) {
    prepare();
    for (int n : {9, 8}) {
        auto box = kvtest::make("kv.shapetable " + std::to_string(n));
        ASSERT_TRUE(box);
        const std::vector<double> zeros(static_cast<size_t>(n), 0.0);
        for (const char* m : {"bang", "list 0 0 0", "list 0. 0", "list"}) {
            box->send(m);
            std::vector<std::string> console;
            std::vector<Pair> pairs = takePairs(&console);
            EXPECT_TRUE(console.empty()) << m;
            expectRun(pairs, zeros, 0, 0.0);
            for (const Pair& p : pairs) EXPECT_FALSE(std::signbit(p.value)) << n << ", " << m;
        }
    }
    // a one-entry table of the fundamental alone is zero too: p(1)(0) = 0
    auto one = kvtest::make("kv.shapetable 1");
    one->send("list 1");
    expectRun(takePairs(), {0.0}, 0, 0.0);
}

// Symbols leave the amplitude at their position as it was; the count
// includes them; a shorter list reads only its own amplitudes.
TEST(ShapetableAmps, SkippedElementsKeepEarlierAmplitudes) {
    prepare();
    auto box = kvtest::make("kv.shapetable 33");
    ASSERT_TRUE(box);
    box->send("list 1 1 1");
    kvtest::takeLines();
    box->send("list 0.5 foo 0.25");
    std::vector<std::string> console;
    std::vector<Pair> pairs = takePairs(&console);
    EXPECT_TRUE(console.empty()) << "skipped silently";
    EXPECT_EQ(rec(*box).amp_count, 3);
    EXPECT_EQ(rec(*box).amps[0], 0.5f);
    EXPECT_EQ(rec(*box).amps[1], 1.0f);
    EXPECT_EQ(rec(*box).amps[2], -0.25f);  // stored with its sign
    expectRun(pairs, referenceTable({0.5, 1, 0.25}, 33), 0, kTol);

    box->send("list 1 2 3 4 5");
    kvtest::takeLines();
    box->send("list 0.5 bar 0.25");
    EXPECT_EQ(rec(*box).amp_count, 3);
    EXPECT_EQ(rec(*box).amps[3], -4.0f);  // kept, not read
    EXPECT_EQ(rec(*box).amps[4], 5.0f);
    expectRun(takePairs(), referenceTable({0.5, 2, 0.25}, 33), 0, kTol);

    // a bang repeats the last list with the current size and offset
    box->send("size 10");
    box->send("offset 1");
    box->bang();
    expectRun(takePairs(), referenceTable({0.5, 2, 0.25}, 10), 1, kTol);
}

// Of a list longer than 64, the first 64 elements are the amplitudes; the
// rest are dropped with one console error.
TEST(ShapetableAmps, SurplusElementsDropped) {
    prepare();
    auto box = kvtest::make("kv.shapetable 257");
    ASSERT_TRUE(box);
    kv::Atoms list;
    std::vector<double> amps;
    for (int k = 0; k < 64; ++k) {
        double a = 1.0 / (k + 1);
        amps.push_back(a);
        list.push_back(kv::floatAtom(static_cast<float>(a)));
    }
    for (int k = 0; k < 10; ++k) list.push_back(kv::floatAtom(1000.0f));
    box->send(0, gensym("list"), list);
    std::vector<std::string> lines;
    std::vector<Pair> pairs = takePairs(&lines);
    EXPECT_EQ(lines, std::vector<std::string>{"error: kv.shapetable: 74 amplitudes, only the first 64 are used"});
    EXPECT_EQ(rec(*box).amp_count, 64);
    expectRun(pairs, referenceTable(amps, 257), 0, toleranceFor(amps, 257));
}

// Infinite and NaN floats are refused like symbols, with an error; finite
// amplitudes up to the largest float give a finite, exact table.
TEST(ShapetableAmps, NonFiniteAndHugeAmplitudes) {
    prepare();
    auto box = kvtest::make("kv.shapetable 17");
    ASSERT_TRUE(box);
    box->send("list 1 2 3");
    kvtest::takeLines();
    const float inf = std::numeric_limits<float>::infinity();
    box->send(0, gensym("list"),
              {kv::floatAtom(0.5f), kv::floatAtom(inf), kv::floatAtom(std::nanf("")),
               kv::floatAtom(-inf)});
    std::vector<std::string> lines;
    std::vector<Pair> pairs = takePairs(&lines);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& l : lines) EXPECT_EQ(l.rfind("error: kv.shapetable: amplitude ", 0), 0u) << l;
    EXPECT_EQ(rec(*box).amp_count, 4);
    // amps[3] was never set: still 0
    expectRun(pairs, referenceTable({0.5, 2, 3, 0}, 17), 0, kTol);

    const float big = std::numeric_limits<float>::max();
    kv::Atoms huge(64, kv::floatAtom(big));
    huge[5] = kv::floatAtom(-big);
    std::vector<double> amps(64, 1.0);
    amps[5] = -1.0;  // scaled: only the ratios count
    box->send(0, gensym("list"), huge);
    lines.clear();
    pairs = takePairs(&lines);
    EXPECT_TRUE(lines.empty());
    expectRun(pairs, referenceTable(amps, 17), 0, toleranceFor(amps, 17));

    // the parsed form: "1e400" reads as an infinite float
    box->send("list 1e400 1");
    lines.clear();
    pairs = takePairs(&lines);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "error: kv.shapetable: amplitude 1 is not a finite number, it keeps its previous value"});
    EXPECT_EQ(pairs.size(), 34u);
    for (const Pair& p : pairs) EXPECT_TRUE(std::isfinite(p.value));
}

// ---------------------------------------------------------------- memory

TEST(ShapetableMemory, AllocationFailureLeavesAnInertInstance) {
    prepare();
    const long before = kv::testing::liveBlocks();
    kv::testing::failNextAllocation();
    auto box = kvtest::make("kv.shapetable 16 2");
    ASSERT_TRUE(box) << "the instance is still made";
    EXPECT_EQ(kvtest::takeLines(), std::vector<std::string>{"error: kv.shapetable: memory allocation error"});
    EXPECT_EQ(box->outlets(), 0);
    EXPECT_EQ(rec(*box).table, nullptr);
    EXPECT_EQ(kv::testing::liveBlocks(), before);
    for (const char* m : {"bang", "list 1 2 3", "size 8", "offset 1", "bang", "list"}) {
        box->send(m);
        EXPECT_TRUE(kvtest::takeLines().empty()) << m;
    }
    box.reset();
    EXPECT_EQ(kv::testing::liveBlocks(), before);
    // the next instance allocates normally
    auto next = kvtest::make("kv.shapetable 4");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->outlets(), 2);
    EXPECT_EQ(kv::testing::liveBlocks(), before + 1);
}

TEST(ShapetableMemory, OneBlockPerInstanceFreedWithIt) {
    prepare();
    const long before = kv::testing::liveBlocks();
    for (int i = 0; i < 200; ++i) {
        auto box = kvtest::make(i % 50 == 0 ? "kv.shapetable 32768" : i % 2 ? "kv.shapetable 8"
                                                                            : "kv.shapetable 1 -7");
        ASSERT_TRUE(box);
        EXPECT_EQ(kv::testing::liveBlocks(), before + 1);
        box->send("list 1 0.5");
        box->send("size 40000");  // changing the size never allocates
        box->send("size 5");
        box->bang();
        EXPECT_EQ(kv::testing::liveBlocks(), before + 1);
        kvtest::freshHost();
    }
    EXPECT_EQ(kv::testing::liveBlocks(), before);
}

// ---------------------------------------------------------------- class

TEST(ShapetableClass, RegistrationOrder) {
    auto r = kv::Host::get().loadClass("kv.shapetable");
    ASSERT_TRUE(r) << r.error;
    const kv::ClassInfo& info = *r.value;
    // clang-format off
    const std::vector<std::string> want = {
        "setup 5 5", "addbang", "addmess size 5", "addmess offset 5", "addmess list 8", "addmess assist 9",
    };
    // clang-format on
    ASSERT_EQ(info.record.size(), want.size() + 1);
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(info.record[k], want[k]);
    EXPECT_EQ(info.record.back().rfind("post kv.shapetable", 0), 0u) << info.record.back();
    EXPECT_TRUE(info.categories.empty()) << "not filed in the object browser";
    EXPECT_FALSE(info.isSignal);
    EXPECT_NE(info.dtor, nullptr);
}

struct AssistCase {
    long kind;
    long index;
    const char* text;  // "" when the buffer must stay untouched
};

void PrintTo(const AssistCase& c, std::ostream* os) { *os << "kind " << c.kind << " index " << c.index; }

const AssistCase kAssistCases[] = {
    {1, 0, "Harmonic Partial Amplitudes (list)"},
    {1, 1, ""},
    {2, 0, "Transfer function (Index/Ampl. Pairs)"},
    {2, 1, "Normalisation function (Index/Ampl. Pairs"},
    {2, 2, ""},
    {2, -1, ""},
    {3, 0, ""},
};

class ShapetableAssist : public testing::TestWithParam<AssistCase> {};

TEST_P(ShapetableAssist, Text) {
    prepare();
    auto box = kvtest::make("kv.shapetable");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->assist(GetParam().kind, GetParam().index), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Shapetable, ShapetableAssist, testing::ValuesIn(kAssistCases));

// ---------------------------------------------------------------- kvhost

std::string floatText(float v) { return kv::formatAtom(kv::floatAtom(v)); }

struct HostCase {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // after the banner, exactly
};

void PrintTo(const HostCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << "'" << a << "' ";
}

const HostCase kHostCases[] = {
    {{"msg", "kv.shapetable 4", "list 1"},
     {"out 1: list 2 " + floatText(1.0f / 3), "out 1: list 1 " + floatText(1.0f / 3),
      "out 0: list 2 " + floatText(1.0f / 3), "out 0: list 1 " + floatText(-1.0f / 3), "out 1: list 3 1.",
      "out 1: list 0 1.", "out 0: list 3 1.", "out 0: list 0 -1."}},
    {{"msg", "kv.shapetable 5", "offset -1", "list 1"},
     {"out 1: list -3 0.", "out 0: list -3 0.", "out 1: list -2 0.5", "out 1: list -4 0.5",
      "out 0: list -2 0.5", "out 0: list -4 -0.5", "out 1: list -1 1.", "out 1: list -5 1.",
      "out 0: list -1 1.", "out 0: list -5 -1."}},
    {{"msg", "kv.shapetable 2", "size 0", "list 0 1"},
     {"error: kv.shapetable: table size 0 is below 1, size stays 2", "out 1: list 1 1.", "out 1: list 0 1.",
      "out 0: list 1 1.", "out 0: list 0 1."}},
};

class ShapetableKvhost : public testing::TestWithParam<HostCase> {};

TEST_P(ShapetableKvhost, PrintsPairs) {
    const HostCase& c = GetParam();
    std::string out;
    EXPECT_EQ(kvtest::kvhost(c.args, &out), 0) << out;
    std::vector<std::string> lines = kvtest::splitLines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("post: kv.shapetable", 0), 0u) << lines[0];
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines) << out;
}

INSTANTIATE_TEST_SUITE_P(Shapetable, ShapetableKvhost, testing::ValuesIn(kHostCases));

}  // namespace
