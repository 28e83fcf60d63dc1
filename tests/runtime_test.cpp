// The host runtime: tokens, printing, loading, typed dispatch, inlets,
// outlets, the chain and the console.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "support.hpp"

namespace {

// One token and the atom it should become. The value field counts for A_LONG and A_FLOAT only; for
// A_SYM the symbol must equal the text itself. It is a double so that numbers around the 32-bit
// limits are held exactly.
struct TokenCase {
    const char* text;
    short type;
    double value;  // numbers
};

// clang-format off
const TokenCase kTokens[] = {
    {"1000", A_LONG, 1000},   {"-3", A_LONG, -3},
    {"+7", A_LONG, 7},        {"2147483647", A_LONG, 2147483647.0},
    {"2147483648", A_FLOAT, 2147483648.0},
    {"-2147483649", A_FLOAT, -2147483649.0},
    {"62.5", A_FLOAT, 62.5},  {"0.", A_FLOAT, 0},
    {".5", A_FLOAT, 0.5},     {"1e3", A_FLOAT, 1000},
    {"-2.5E-1", A_FLOAT, -0.25},
    {"1e", A_SYM, 0},         {"-", A_SYM, 0},
    {"nan", A_SYM, 0},        {"inf", A_SYM, 0},
    {"0x10", A_SYM, 0},       {"12abc", A_SYM, 0},
    {"low", A_SYM, 0},        {"1.2.3", A_SYM, 0},
};
// clang-format on

class Tokens : public ::testing::TestWithParam<TokenCase> {};

// The rows pin the borders between types: 2147483647 is still an A_LONG, while 2147483648, one
// more, turns into an A_FLOAT. A token that only begins like a number, such as "1e" or "12abc",
// becomes one symbol with its whole text.
TEST_P(Tokens, ReadAsTheHostReadsThem) {
    const TokenCase& c = GetParam();
    kv::Atoms atoms = kv::parseAtoms(c.text);
    // Stops here on a wrong count, because the checks below index atoms[0].
    ASSERT_EQ(atoms.size(), 1u);
    EXPECT_EQ(atoms[0].a_type, c.type) << c.text;
    if (c.type == A_LONG) {
        EXPECT_EQ(atoms[0].a_w.w_long, static_cast<t_int32>(c.value));
    } else if (c.type == A_FLOAT) {
        // The expected value is narrowed to float first: -2147483649 has no exact float and
        // becomes -2147483648, which is what the atom can hold.
        EXPECT_EQ(atoms[0].a_w.w_float, static_cast<float>(c.value));
    } else {
        EXPECT_STREQ(atoms[0].a_w.w_sym->s_name, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Runtime, Tokens, ::testing::ValuesIn(kTokens));

// A whole number keeps its point so that it reads back as a float: "1." is an A_FLOAT token, "1"
// would be an A_LONG. "1e+20" needs no point, since the exponent already marks it. One third takes
// eight digits, "0.33333334", to come back as the same float.
TEST(Runtime, FloatsPrintShortestWithAPoint) {
    // clang-format off
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1."},       {0.5f, "0.5"},        {1e-05f, "1e-05"},
        {-3.0f, "-3."},     {0.1f, "0.1"},        {1.0f / 3.0f, "0.33333334"},
        {1e20f, "1e+20"},   {62.5f, "62.5"},      {INFINITY, "inf"},
        {10.0f, "10."},     {100.0f, "100."},     {0.0001f, "0.0001"},
        {123456.0f, "123456."}, {-0.0f, "-0."},   {2.5e-7f, "2.5e-07"},
    };
    // clang-format on
    for (auto [v, text] : cases) {
        EXPECT_EQ(kv::formatAtom(kv::floatAtom(v)), text);
        if (std::isfinite(v)) {
            // -0 and 0 compare equal here, so the sign of zero is held only by the text comparison
            // above.
            EXPECT_EQ(std::strtof(text, nullptr), v);
        }
    }
    EXPECT_EQ(kv::formatAtom(kv::intAtom(-42)), "-42");
    // every float reads back from its printed form
    for (float v = 1e-7f; v < 1e7f; v *= 1.37f) {
        std::string s = kv::formatAtom(kv::floatAtom(v));
        EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
    }
}

// A leading "n:" picks the inlet, and without it the inlet is 0. The selector then follows from
// the atoms: one integer gives "int", one float "float", several numbers "list". A leading symbol
// is the selector itself and leaves the arguments, so "quality 1" has one argument while "3 4.5 5"
// keeps all three.
TEST(Runtime, MessagesNameInletSelectorAndArguments) {
    auto m = kv::parseMessage("1:500");
    ASSERT_TRUE(m);
    EXPECT_EQ(m.value.inlet, 1);
    EXPECT_STREQ(m.value.selector->s_name, "int");
    m = kv::parseMessage("2: 0.25");
    ASSERT_TRUE(m);
    EXPECT_EQ(m.value.inlet, 2);
    EXPECT_STREQ(m.value.selector->s_name, "float");
    m = kv::parseMessage("3 4.5 5");
    ASSERT_TRUE(m);
    EXPECT_STREQ(m.value.selector->s_name, "list");
    EXPECT_EQ(m.value.args.size(), 3u);
    m = kv::parseMessage("quality 1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m.value.inlet, 0);
    EXPECT_STREQ(m.value.selector->s_name, "quality");
    ASSERT_EQ(m.value.args.size(), 1u);
    // Blank text and an inlet number as large as 99999 give a failed result, not a message with
    // default fields.
    EXPECT_FALSE(kv::parseMessage("   "));
    EXPECT_FALSE(kv::parseMessage("99999:1"));
}

// Gives each test a fresh host, a new kv.probe box and an empty log. kv.probe posts what its
// handlers receive, so the tests can compare console lines with what was sent.
class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag is static because SetUp runs again for each test, while the search folder needs
        // adding only once per process.
        static bool added = false;
        if (!added) kv::Host::get().addSearchPath(KV_TEST_EXTERNALS);
        added = true;
        kvtest::freshHost();
        box = kvtest::make("kv.probe");
        // Must come after the box is made: it throws away the lines from loading and creation,
        // which would otherwise show up in the first say().
        kvtest::takeLines();
    }
    // Sends one message and returns just the lines it caused, since taking the lines also empties
    // the log.
    std::vector<std::string> say(const std::string& message) {
        box->send(message);
        return kvtest::takeLines();
    }
    std::unique_ptr<kv::Box> box;
};

using Lines = std::vector<std::string>;

// The record holds one string per registration call, arguments included, in call order. Comparing
// the whole vector makes a missing, extra or moved call fail.
TEST_F(Probe, RecordsRegistrationInOrder) {
    const kv::ClassInfo& c = box->classInfo();
    // clang-format off
    Lines expected = {"setup 8",         "addint",          "addbang",        "addmess one 1",
                      "addmess flt 2",   "addmess opt 5",   "addmess two 1 2", "addmess sym 3",
                      "addmess any 8",   "addmess out 8",   "addmess assist 9", "post kv.probe loaded"};
    // clang-format on
    EXPECT_EQ(c.record, expected);
    EXPECT_FALSE(c.isSignal);
}

// Arguments are converted to the declared types before the handler runs: "one 3.7" arrives as 3, a
// missing optional number as 0, and a surplus argument, the 10 in "opt 9 10", is dropped. "any"
// takes its arguments unconverted and posts their count.
TEST_F(Probe, DispatchesByTypeCodes) {
    const std::pair<const char*, Lines> cases[] = {
        {"5", {"post: int 5 at 0"}},
        {"2.9", {"post: int 2 at 0"}},  // float to an int-only class: truncated
        {"-2.9", {"post: int -2 at 0"}},
        {"1e30", {"post: int 2147483647 at 0"}},  // held to the 32-bit range
        {"1:7", {"post: int 7 at 1"}},
        {"2:bang", {"post: bang at 2"}},
        {"one 3", {"post: one 3"}},
        {"one 3.7", {"post: one 3"}},
        {"flt 2", {"post: flt 2"}},
        {"opt", {"post: opt 0"}},
        {"opt 9 10", {"post: opt 9"}},
        {"two 4 0.5", {"post: two 4 0.5"}},
        {"sym abc", {"post: sym abc"}},
        {"any", {"post: any any 0"}},
        {"any 1 b 2.5", {"post: any any 3"}},
        {"list 8", {"post: int 8 at 0"}},  // a one-number list is that number
    };
    for (const auto& [message, lines] : cases) EXPECT_EQ(say(message), lines) << message;
}

TEST_F(Probe, RefusesWhatItCannotTakeWithOneLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"foo", "error: kv.probe: doesn't understand \"foo\""},
        {"one foo", "error: kv.probe: one: argument 1 should be a number, not \"foo\""},
        {"one", "error: kv.probe: one: argument 1 is missing"},
        {"two 1", "error: kv.probe: two: argument 2 is missing"},
        {"sym 3", "error: kv.probe: sym: argument 1 should be a symbol"},
        {"assist", "error: kv.probe: \"assist\" is sent by the host only"},
        {"1 2", "error: kv.probe: doesn't understand \"list\""},
        {"float", "error: kv.probe: float needs a number"},
        {"3:1", "error: kv.probe: no inlet 3"},
    };
    // Comparing with a vector of one line also shows that no handler posted anything after the
    // refusal.
    for (const auto& [message, line] : cases) EXPECT_EQ(say(message), Lines{line}) << message;
}

TEST_F(Probe, ProxiesHoldTheirInletOnlyWhileHandling) {
    auto* rec = static_cast<t_int32*>(box->object());
    // Reads the object as an array of 32-bit words; this index is the first word after the
    // t_object header. It relies on kv.probe keeping its inlet number as the first field there, so
    // moving that field breaks the test.
    t_int32 inlet_number = rec[sizeof(t_object) / sizeof(t_int32)];
    EXPECT_EQ(inlet_number, 0);
    EXPECT_EQ(say("2:4"), Lines{"post: int 4 at 2"});
    // Read again through rec, since inlet_number is a copy taken before the message. The handler
    // saw 2, and the word must be back at 0 once it returns.
    EXPECT_EQ(rec[sizeof(t_object) / sizeof(t_int32)], 0);
    EXPECT_EQ(box->inlets(), 3);
}

TEST_F(Probe, LaterOutletsStandLeft) {
    EXPECT_EQ(box->outlets(), 2);
    // The order of the lines is the order of firing: outlet 1 sends before outlet 0. With no
    // arguments outlet 0 still sends, as an empty list.
    EXPECT_EQ(say("out 1 x 2.5"), (Lines{"out 1: float 1.5", "out 0: list 1 x 2.5"}));
    EXPECT_EQ(say("out"), (Lines{"out 1: float 1.5", "out 0: list"}));
}

TEST_F(Probe, AssistWritesOrLeavesTheBuffer) {
    EXPECT_EQ(box->assist(1, 0), "L");
    // When the class writes no text for a request, the caller must get an empty string and not
    // leftovers from the buffer.
    EXPECT_EQ(box->assist(2, 0), "");
}

TEST_F(Probe, RefusedConstructionMakesNoObject) {
    auto r = kv::Host::get().newBox("kv.probe nope");
    EXPECT_FALSE(r);
    // The refusal is the only line: no "post: free" follows, so the free routine did not run for
    // an object that was never made. Resetting the fixture's box next shows the line a real free
    // prints.
    EXPECT_EQ(kvtest::takeLines(), Lines{"error: kv.probe: refused"});
    box.reset();
    EXPECT_EQ(kvtest::takeLines(), Lines{"post: free"});
}

TEST(Runtime, UnknownAndUnsafeClassNamesAreRefused) {
    kvtest::freshHost();
    // Covers a class that does not exist, a relative and an absolute path, a leading dot, a number
    // and empty text. Each must fail with an error text.
    for (const char* text : {"kv.nothing", "../kv.flatlow~", "/tmp/x", ".hidden", "3", ""}) {
        auto r = kv::Host::get().newBox(text);
        EXPECT_FALSE(r) << text;
        EXPECT_FALSE(r.error.empty());
    }
}

// The library finds the build's externals folder from its own place, so a
// program needs no path baked in; a class found nowhere names every folder.
TEST(Runtime, SearchesBesideTheLibraryAndNamesEveryFolder) {
    kvtest::freshHost();
    const std::vector<std::string> dirs = kv::Host::get().searchPath();
    ASSERT_FALSE(dirs.empty());
    // Compares the folders themselves and not their spelling, so a symbolic link or ".." in either
    // path does no harm. The build's folder is expected last in the search order.
    EXPECT_TRUE(std::filesystem::equivalent(dirs.back(), KV_BUILD_EXTERNALS)) << dirs.back();
    auto r = kv::Host::get().loadClass("kv.nothing");
    ASSERT_FALSE(r);
    for (const std::string& dir : dirs) EXPECT_NE(r.error.find(dir), std::string::npos) << r.error;
}

TEST(Runtime, LoadsAClassOnceAndUnloadsItWhenUnused) {
    kvtest::freshHost();
    auto first = kv::Host::get().loadClass("kv.flatlow~");
    ASSERT_TRUE(first) << first.error;
    auto again = kv::Host::get().loadClass("kv.flatlow~");
    EXPECT_EQ(first.value, again.value);
    {
        // The inner block limits the box's life: unloading is refused while an instance exists and
        // succeeds once the block has ended.
        auto box = kvtest::make("kv.flatlow~");
        EXPECT_FALSE(kv::Host::get().unloadClass("kv.flatlow~"));
    }
    EXPECT_TRUE(kv::Host::get().unloadClass("kv.flatlow~"));
    auto reloaded = kv::Host::get().loadClass("kv.flatlow~");
    ASSERT_TRUE(reloaded);
    // A filled record shows that the class registered itself again after the reload.
    EXPECT_FALSE(reloaded.value->record.empty());
}

// glibc has an error(3) of its own; a plug-in's error() must still reach the host.
TEST(Runtime, PluginErrorReachesTheHostConsole) {
    // Loaded before the host is reset, so that the load banner is not among the console lines
    // compared below.
    kv::Host::get().loadClass("kv.flatlow~");
    kvtest::freshHost();
    auto box = kvtest::make("kv.flatlow~ foo");
    EXPECT_EQ(kvtest::takeConsole(),
              (Lines{"error: kv.flatlow~: illegal argument(s)", "post: Cutoff frequency set to 10000 Hz"}));
}

TEST(Runtime, AllocationSwitchFailsTheNextBlockOnly) {
    kvtest::freshHost();
    // Counts are compared with this starting value, as other blocks may be alive already. After
    // one failed and one successful request the count is up by one, so the failed one is not
    // counted.
    long before = kv::testing::liveBlocks();
    kv::testing::failNextAllocation();
    EXPECT_EQ(sysmem_newptr(16), nullptr);
    void* p = sysmem_newptr(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kv::testing::liveBlocks(), before + 1);
    sysmem_freeptr(p);
    EXPECT_EQ(kv::testing::liveBlocks(), before);
}

TEST(Runtime, ChainDropsAFreedInstance) {
    kvtest::freshHost();
    auto box = kvtest::make("kv.flatlow~ 1000");
    std::vector<float> in(64, 1.0f), out(64, 0.0f);
    kv::Chain chain;
    // The lists are the inlet buffers, the outlet buffers and one flag per inlet saying whether a
    // signal is connected. An unconnected inlet still needs a valid buffer; here it borrows the
    // input's.
    auto r = chain.add(*box, 44100.0f, 64, {{in.data(), in.data()}, {out.data()}, {1, 0}});
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(chain.entries(), 1u);
    chain.tick();
    EXPECT_NE(out[1], 0.0f);
    // Freeing the box must take its entry out of the chain, or the next tick would run a perform
    // routine on a dead object.
    box.reset();
    EXPECT_EQ(chain.entries(), 0u);
    chain.tick();  // nothing left to run
}

// A host with a chain of its own (Pd) runs the entries itself, in place:
// routine(words) over the host's buffers gives what tick() gives, and
// returns the position past the entry's words.
TEST(Runtime, ChainEntriesRunInAHostsOwnLoop) {
    kvtest::freshHost();
    const std::vector<float> x = kvtest::noise(256, 7);
    // Two boxes with equal arguments, because each filter keeps its own state and both paths must
    // start from the same one.
    auto ticked = kvtest::make("kv.flatband~ 700 3");
    auto own = kvtest::make("kv.flatband~ 700 3");
    std::vector<float> a(64), unused(64), b(64), zeros(64, 0.0f);
    kv::Chain byTick, collected;
    ASSERT_TRUE(byTick.add(*ticked, 48000.0f, 64, {{a.data(), zeros.data(), zeros.data()}, {a.data()}, {1, 0, 0}}));
    ASSERT_TRUE(collected.add(*own, 48000.0f, 64, {{b.data(), zeros.data(), zeros.data()}, {b.data()}, {1, 0, 0}}));
    ASSERT_EQ(collected.entries(), 1u);
    // Copied before the chain is cleared, since the loop below runs from these words alone.
    std::vector<t_int> words = collected.words(0);
    collected.clear();  // the host keeps its copy of the words
    // The direct call does not pass through tick(), so the caller has to set the denormal mode for
    // the two outputs to match bit for bit.
    kv::DenormalScope flush;
    for (size_t at = 0; at < x.size(); at += 64) {
        // Both buffers serve as input and output, so each vector of input has to be written anew
        // over the last output.
        std::copy_n(x.begin() + static_cast<long>(at), 64, a.begin());
        std::copy_n(x.begin() + static_cast<long>(at), 64, b.begin());
        byTick.tick();
        // The first word is the perform routine's address, and the routine takes the array from
        // its start, that word included.
        t_int* next = reinterpret_cast<t_perfroutine>(words[0])(words.data());
        ASSERT_EQ(next, words.data() + words.size());
        ASSERT_EQ(std::memcmp(a.data(), b.data(), 64 * sizeof(float)), 0) << "vector at " << at;
    }
    // Guards against an empty pass: two routines that did nothing would also agree, but would
    // leave the last input vector in b.
    EXPECT_NE(b, std::vector<float>(x.end() - 64, x.end()));
}

// The libraries hosts load carry no test hooks: kv/testing.hpp is built
// into the test programs only (kv_testing).
TEST(Runtime, ShippedLibrariesCarryNoTestHooks) {
    // One function address for each library; dladdr turns it into the path of the file that was
    // really loaded.
    const std::pair<void*, const char*> libraries[] = {{reinterpret_cast<void*>(&sysmem_freeptr), "sysmem_freeptr"},
                                                       {reinterpret_cast<void*>(&z_dsp_free), "z_dsp_free"}};
    for (const auto& [inLibrary, name] : libraries) {
        Dl_info where{};
        ASSERT_NE(dladdr(inLibrary, &where), 0);
        const std::string command = std::string("nm -D --defined-only --demangle '") + where.dli_fname + "'";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string symbols;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) symbols.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << command;
        // Finding a known export proves that nm listed the right library, so the absence of
        // kv::testing below means something. The names are demangled for that search.
        EXPECT_NE(symbols.find(name), std::string::npos) << where.dli_fname;
        EXPECT_EQ(symbols.find("kv::testing"), std::string::npos) << where.dli_fname;
    }
}

// In turn: one inlet buffer where the class has two, a vector size of 0, a sample rate of 0, and a
// null buffer on an unconnected inlet. A refused add must leave no entry behind.
TEST(Runtime, ChainRefusesPortsThatDoNotFit) {
    kvtest::freshHost();
    auto box = kvtest::make("kv.flatlow~");
    std::vector<float> buf(64);
    kv::Chain chain;
    EXPECT_FALSE(chain.add(*box, 44100.0f, 64, {{buf.data()}, {buf.data()}, {1}}));
    EXPECT_FALSE(chain.add(*box, 44100.0f, 0, {{buf.data(), buf.data()}, {buf.data()}, {1, 0}}));
    EXPECT_FALSE(chain.add(*box, 0.0f, 64, {{buf.data(), buf.data()}, {buf.data()}, {1, 0}}));
    EXPECT_FALSE(chain.add(*box, 44100.0f, 64, {{buf.data(), nullptr}, {buf.data()}, {1, 0}}));
    EXPECT_EQ(chain.entries(), 0u);
}

// Outlet 0 may share any inlet's memory, as a host reuses buffers: the
// lowpass's output written over its cutoff signal is the output it writes
// beside it.
TEST(Runtime, RunnerSharesTheOutletWithTheInletAsked) {
    kvtest::freshHost();
    auto box = kvtest::make("kv.flatlow~");
    const std::vector<float> x = kvtest::noise(64, 3);
    std::vector<float> cutoff(64);
    // Rises from 200 Hz to 9650 Hz over the vector, so a cutoff sample overwritten before it is
    // read would change the output.
    for (size_t i = 0; i < cutoff.size(); ++i) cutoff[i] = 200.0f + 150.0f * static_cast<float>(i);
    auto separate = kv::Runner::start(*box, {true, true});
    ASSERT_TRUE(separate) << separate.error;
    const std::vector<float> expected = separate.value->tick({x, cutoff});
    separate.value.reset();

    // A new box, because the first one's filter state has already moved on.
    auto fresh = kvtest::make("kv.flatlow~");
    kv::RunOptions how;
    how.inPlace = true;
    how.inPlaceInlet = 1;
    auto shared = kv::Runner::start(*fresh, {true, true}, how);
    ASSERT_TRUE(shared) << shared.error;
    // Proves that the buffers are truly shared; otherwise the equal output below would show
    // nothing about overlap.
    EXPECT_EQ(shared.value->out(0), shared.value->in(1));
    EXPECT_EQ(shared.value->tick({x, cutoff}), expected);

    how.inPlaceInlet = 2;
    EXPECT_FALSE(kv::Runner::start(*fresh, {true, true}, how));
    auto control = kvtest::make("kv.risefall");
    EXPECT_FALSE(kv::Runner::start(*control, {true}));
}

#if defined(__SSE__)
// Every perform routine runs with flush-to-zero and denormals-are-zero,
// whether the chain sets them or the caller holds a DenormalScope, and the
// caller's control register is as it was afterwards. A subnormal input
// sample shows the mode: read as zero, the lowpass's first output is 0.
TEST(Runtime, ChainRunsWithFlushToZeroAndRestoresTheMode) {
    kvtest::freshHost();
    const float subnormal = 1e-40f;
    ASSERT_EQ(std::fpclassify(subnormal), FP_SUBNORMAL);
    // Returns the first output sample of a new box fed one subnormal sample, so no state carries
    // over between calls. If the runner fails to start, that is recorded and -1 is returned.
    auto firstOutput = [subnormal](bool flush) {
        auto box = kvtest::make("kv.flatlow~ 10000");
        kv::RunOptions how;
        how.vs = 4;
        how.flushDenormals = flush;
        auto r = kv::Runner::start(*box, {true}, how);
        EXPECT_TRUE(r) << r.error;
        return r ? r.value->tick({{subnormal, 0.0f, 0.0f, 0.0f}})[0] : -1.0f;
    };
    // the mode bits, without the sticky exception flags (the low six)
    auto mode = [] { return _mm_getcsr() & ~0x3Fu; };
    const unsigned before = mode();
    // The mask is the flush-to-zero bit (0x8000) and the denormals-are-zero bit (0x0040). If both
    // were set already, the unflushed case could not be told apart.
    ASSERT_NE(before & 0x8040u, 0x8040u) << "the test thread already flushes";
    EXPECT_NE(firstOutput(false), 0.0f);
    EXPECT_EQ(firstOutput(true), 0.0f);
    EXPECT_EQ(mode(), before);
    {
        kv::DenormalScope scope;
        EXPECT_EQ(firstOutput(true), 0.0f);
        EXPECT_EQ(firstOutput(false), 0.0f);  // the caller's mode holds
    }
    EXPECT_EQ(mode(), before);
    // Once the scope has ended, subnormals count again, which confirms the restored mode by its
    // effect as well as by its bits.
    EXPECT_NE(firstOutput(false), 0.0f);
}
#endif

}  // namespace

namespace {

// A class with a "list" method and no number handler takes a number as a list of one.
TEST(Runtime, ANumberIsAListOfOneWithoutANumberHandler) {
    kv::Host::get().loadClass("kv.risefall");
    kvtest::freshHost();
    auto box = kvtest::make("kv.risefall");
    kvtest::takeLines();
    box->send("5");
    Lines lines = kvtest::takeLines();
    ASSERT_FALSE(lines.empty());
    // The text comes from the class and is not the host's "doesn't understand" line, so the lone 5
    // did reach the list method, which then rejected its length.
    EXPECT_EQ(lines[0], "error: kv.risefall: Invalid arguments for message");
}

}  // namespace
