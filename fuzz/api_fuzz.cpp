// A coverage-guided fuzzer over the runtime's public API, as a patch drives
// it. From the input it builds a box text for one class, then a sequence of
// messages to random inlets (every registered selector, unknown ones, "dsp"
// and "assist" sent from the patch, lists of 0 to 300 atoms of mixed types),
// interleaved with chain rebuilds (random connections, vector sizes 1 to
// 4096, in-place buffers) and runs of random signal vectors, non-finite
// samples included.
//
// It aborts, so that libFuzzer keeps the input, on:
//  - a sanitizer report (the build adds -fsanitize=fuzzer,address,undefined);
//  - a non-finite sample in a filter's output;
//  - a console error that does not begin with "<class>:" (kv.flatnotch~'s
//    own texts begin with "kv.t_flatnotch~:"), and any "host:" error: each
//    of those means a plug-in called the host wrongly;
//  - an outlet message of a shape the class never sends: more than 256
//    atoms from a list generator, anything but an (int, float) pair from
//    kv.shapetable, anything but 128 atoms or one float from kv.risefall,
//    any message at all from a filter;
//  - a memory block still held after every box is gone;
//  - a fresh instance, or one that lived beside the fuzzed box, behaving
//    unlike the first instance the process made (state shared between
//    instances).
//
// Built once per class with KV_FUZZ_CLASS set to the class name; without it
// the first input byte picks the class.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kv/runner.hpp"
#include "kv/runtime.hpp"
#include "kv/testing.hpp"

namespace {

enum class Kind { Filter,
                  List,
                  Table,
                  Envelope };

struct ClassSpec {
    const char* name;
    const char* ownPrefix;  // prefix of the class's own console texts, with the colon
    Kind kind;
    const char* probeText;  // a box whose behaviour must never depend on other instances
    const char* badText;    // a box whose constructor reports an error itself
};

const ClassSpec kClasses[] = {
    {"kv.flatlow~", "kv.flatlow~:", Kind::Filter, "kv.flatlow~ 1000", "kv.flatlow~ foo"},
    {"kv.flathigh~", "kv.flathigh~:", Kind::Filter, "kv.flathigh~ 1000", "kv.flathigh~ foo"},
    {"kv.flatband~", "kv.flatband~:", Kind::Filter, "kv.flatband~ 1000 4", "kv.flatband~ foo"},
    {"kv.flatnotch~", "kv.t_flatnotch~:", Kind::Filter, "kv.flatnotch~ 1000 4", "kv.flatnotch~ foo"},
    {"kv.bandsplit~", "kv.bandsplit~:", Kind::Filter, "kv.bandsplit~ low 1000", "kv.bandsplit~ low foo"},
    {"kv.bellcurve", "kv.bellcurve:", Kind::List, "kv.bellcurve 0 100 2 1 5", "kv.bellcurve 0 foo"},
    {"kv.scurve", "kv.scurve:", Kind::List, "kv.scurve 0 100 2 2 5", "kv.scurve 0 foo"},
    {"kv.rampcurve", "kv.rampcurve:", Kind::List, "kv.rampcurve 0 10 5", "kv.rampcurve 0 foo"},
    {"kv.shapetable", "kv.shapetable:", Kind::Table, "kv.shapetable 8 1", nullptr},
    {"kv.risefall", "kv.risefall:", Kind::Envelope, "kv.risefall -60 0", "kv.risefall foo"},
};

// Limits on the work one input may ask for, so that every input runs in
// well under a second under the sanitizers.
constexpr int kMaxOps = 160;
constexpr long kMaxSamples = 1L << 16;
constexpr long kMaxEvents = 1L << 17;

[[noreturn]] void finding(const ClassSpec& cls, const std::string& what) {
    std::fprintf(stderr, "\n==kv finding== %s: %s\n", cls.name, what.c_str());
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------- events

const ClassSpec* gCurrent = nullptr;
long gEvents = 0;

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void checkEvent(const kv::Event& e) {
    const ClassSpec& cls = *gCurrent;
    ++gEvents;
    if (e.kind == kv::Event::Error) {
        std::string own = std::string(cls.name) + ":";
        if (!startsWith(e.text, own) && !startsWith(e.text, cls.ownPrefix))
            finding(cls, "console error \"" + e.text + "\"");
        return;
    }
    if (e.kind != kv::Event::Outlet) return;
    std::string sel = e.selector ? e.selector->s_name : "(null)";
    size_t n = e.atoms.size();
    std::string shape = "outlet " + std::to_string(e.outlet) + ": " + sel + " of " + std::to_string(n) + " atoms";
    switch (cls.kind) {
    case Kind::Filter:
        finding(cls, "a filter sent a message: " + shape);
    case Kind::List:
        if (sel != "list" || n > 256) finding(cls, shape);
        break;
    case Kind::Table:
        if (sel != "list" || n != 2 || e.atoms[0].a_type != A_LONG || e.atoms[1].a_type != A_FLOAT)
            finding(cls, shape);
        break;
    case Kind::Envelope:
        if (!((sel == "list" && n == 128) || (sel == "float" && n == 1))) finding(cls, shape);
        break;
    }
}

// ---------------------------------------------------------------- values

const t_int32 kInts[] = {0, 1, -1, 2, 3, 4, 5, 7, 10, 63, 64, 65, 127, 128, 255, 256, 257, 300, 511, 512, 1000,
                         32767, 32768, 32769, 40000, 65535, 65536, 65537, -2, -3, -100, -32768, -65536,
                         2147483647, -2147483647 - 1, 2147483646, -2147483647};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

const float kFloats[] = {0.0f, -0.0f, 0.5f, 1.0f, -1.0f, 1.5f, 0.1f, 0.05f, 10.9f,
                         20.0f, 440.0f, 1000.0f, 0.707f, 100.0f, 1e-6f, 1e-30f, 1e-40f, 1e-45f,
                         FLT_MIN, FLT_MAX, -FLT_MAX, 1e30f, -1e30f, 2.2e9f, -2.2e9f, 22050.0f, 44100.0f,
                         30000.0f, 96000.0f, -20.0f, kInf, -kInf, kNaN, -kNaN, 16777216.0f, 3e38f};

const char* const kSymbols[] = {"low", "high", "foo", "", "list", "bang", "int",
                                "float", "set", "dsp", "assist", "clear", "quality", "size",
                                "nan", "inf", "-inf", "1e999", "kv.flatlow~", "%s%s%s%n", "%ld",
                                "\xff\xfe", "signal", "threshold", "steal", "allbang", "offset"};

// Texts of the box arguments: integers of every size and sign, floats with
// and without a point, NaN and infinity spellings, symbols.
const char* const kTokens[] = {
    "0", "-0", "+5", "7", "-7", "1", "2", "3",
    "5", "256", "257", "1000", "-1", "40000", "65536", "32769",
    "2147483647", "-2147483648", "2147483648", "-2147483649", "99999999999999999999",
    "1.", "-1.", ".5", "0.5", "1e3", "1E-3", "-2.5e10", "3.4e38",
    "3.5e38", "1e999", "-1e999", "1e-40", "1e-50", "0.", "-0.0", "62.5",
    "10.9", "0.05", "-90", "-60.5", "nan", "NaN", "-nan", "inf",
    "-inf", "Infinity", "INF", "1e309", "low", "foo", "kv.flatlow~", "@x",
    "%d", "-", "+", ".", "e5", "1e", "--1", "0x10",
    "1,", ";", "30000", "22050", "0.707", "100", "-60", "20"};

t_atom atomFrom(FuzzedDataProvider& f) {
    switch (f.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return kv::intAtom(f.PickValueInArray(kInts));
    case 1: return kv::intAtom(f.ConsumeIntegral<t_int32>());
    case 2: return kv::floatAtom(f.PickValueInArray(kFloats));
    case 3: return kv::floatAtom(f.ConsumeFloatingPoint<float>());
    case 4: return kv::symAtom(f.PickValueInArray(kSymbols));
    default: return kv::symAtom(f.ConsumeRandomLengthString(12).c_str());
    }
}

kv::Atoms atomsFrom(FuzzedDataProvider& f) {
    static const int kLengths[] = {0, 1, 2, 3, 4, 5, 6, 63, 64, 65, 127, 128, 129, 255, 256, 257, 300};
    int n = f.ConsumeBool() ? f.PickValueInArray(kLengths) : f.ConsumeIntegralInRange<int>(0, 300);
    kv::Atoms atoms;
    atoms.reserve(static_cast<size_t>(n));
    // long lists repeat a few drawn atoms, so that they cost few input bytes
    kv::Atoms pool;
    for (int i = 0; i < n; ++i) {
        if (i < 8 || pool.empty())
            pool.push_back(atomFrom(f));
        atoms.push_back(pool[static_cast<size_t>(i) % pool.size()]);
    }
    return atoms;
}

std::string boxText(const ClassSpec& cls, FuzzedDataProvider& f) {
    std::string text = cls.name;
    int n = f.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < n; ++i) {
        text += ' ';
        if (f.ConsumeIntegralInRange<int>(0, 7) == 0)
            text += f.ConsumeRandomLengthString(10);
        else
            text += f.PickValueInArray(kTokens);
    }
    return text;
}

// ---------------------------------------------------------------- signals

const float kRates[] = {8000.0f, 11025.0f, 16000.0f, 22050.0f, 32000.0f, 44100.0f,
                        48000.0f, 88200.0f, 96000.0f, 176400.0f, 192000.0f, 384000.0f};
const int kVectorSizes[] = {1, 2, 3, 7, 8, 63, 64, 65, 128, 512, 1024, 4096};

// A parameter or audio value: specials, values tied to the sample rate
// (0 Hz, Nyquist, past it), plain numbers.
float valueFrom(FuzzedDataProvider& f, float sr) {
    switch (f.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return f.PickValueInArray(kFloats);
    case 1: {
        static const float kScale[] = {-1.0f, -0.5f, 0.0f, 1e-7f, 0.001f, 0.1f, 0.25f, 0.475f,
                                       0.4999f, 0.5f, 0.5001f, 0.75f, 1.0f, 1.5f, 2.0f, 100.0f};
        return f.PickValueInArray(kScale) * sr;
    }
    case 2: return f.ConsumeFloatingPointInRange<float>(-2.0f * sr, 2.0f * sr);
    default: return f.ConsumeFloatingPoint<float>();
    }
}

// Fills one vector: silence, DC, a sine, noise, an impulse, a ramp between
// two values (a parameter sweeping through 0 Hz and past Nyquist), raw
// floats, a square wave between two values, or a signal with sparse
// non-finite and extreme samples.
void fill(FuzzedDataProvider& f, float sr, float* v, int n, unsigned& seed) {
    int kind = f.ConsumeIntegralInRange<int>(0, 8);
    float a = valueFrom(f, sr), b = valueFrom(f, sr);
    switch (kind) {
    case 0: std::fill(v, v + n, 0.0f); break;
    case 1: std::fill(v, v + n, a); break;
    case 2: {
        double w = 2.0 * 3.141592653589793 * static_cast<double>(f.ConsumeProbability<float>()) * 0.5;
        for (int i = 0; i < n; ++i) v[i] = a * static_cast<float>(std::sin(w * i));
        break;
    }
    case 3:
        for (int i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            v[i] = a * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        }
        break;
    case 4:
        std::fill(v, v + n, 0.0f);
        v[f.ConsumeIntegralInRange<int>(0, n - 1)] = a;
        break;
    case 5:
        for (int i = 0; i < n; ++i) v[i] = n > 1 ? a + (b - a) * static_cast<float>(i) / static_cast<float>(n - 1) : a;
        break;
    case 6:
        for (int i = 0; i < n; ++i) v[i] = f.remaining_bytes() >= 4 ? f.ConsumeFloatingPoint<float>() : a;
        break;
    case 7: {
        int half = f.ConsumeIntegralInRange<int>(1, 512);
        for (int i = 0; i < n; ++i) v[i] = (i / half) % 2 ? b : a;
        break;
    }
    default: {
        for (int i = 0; i < n; ++i) v[i] = a;
        int hits = f.ConsumeIntegralInRange<int>(1, 4);
        for (int k = 0; k < hits; ++k) v[f.ConsumeIntegralInRange<int>(0, n - 1)] = f.PickValueInArray(kFloats);
        break;
    }
    }
}

// ---------------------------------------------------------------- the session

// One box of the class and the runner that drives it.
struct Session {
    const ClassSpec& cls;
    FuzzedDataProvider& f;
    std::unique_ptr<kv::Box> box;
    std::unique_ptr<kv::Runner> runner;
    float sr = 44100.0f;  // the last rate a chain was built at
    long samples = 0;
    unsigned seed = 1;

    Session(const ClassSpec& c, FuzzedDataProvider& fdp) : cls(c), f(fdp) {}

    void create() {
        runner.reset();
        box.reset();
        std::string text = boxText(cls, f);
        auto r = kv::Host::get().newBox(text);
        if (!r) r = kv::Host::get().newBox(cls.name);
        if (!r) finding(cls, "the class refuses a box without arguments: " + r.error);
        box = std::move(r.value);
    }

    int pickInlet() {
        int n = box->inlets();
        switch (f.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return -1;
        case 1: return n;
        default: return f.ConsumeIntegralInRange<int>(0, n - 1);
        }
    }

    t_symbol* pickSelector() {
        const auto& msgs = box->classInfo().messages;
        switch (f.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1:
            if (!msgs.empty()) return msgs[f.ConsumeIntegralInRange<size_t>(0, msgs.size() - 1)].sym;
            return gensym("bang");
        case 2: {
            static const char* const kStd[] = {"bang", "int", "float", "list", "dsp", "assist", "signal", "anything"};
            return gensym(f.PickValueInArray(kStd));
        }
        case 3: return gensym(f.PickValueInArray(kSymbols));
        default: return gensym(f.ConsumeRandomLengthString(10).c_str());
        }
    }

    void rebuild() {
        if (cls.kind != Kind::Filter) return;
        int nin = box->signalInlets();
        kv::RunOptions how;
        sr = how.sr = f.ConsumeBool() ? f.PickValueInArray(kRates) : f.ConsumeFloatingPointInRange<float>(1000.0f, 768000.0f);
        how.vs = f.ConsumeBool() ? f.PickValueInArray(kVectorSizes) : f.ConsumeIntegralInRange<int>(1, 4096);
        std::vector<bool> connected;
        for (int k = 0; k < nin; ++k) connected.push_back(f.ConsumeBool());
        // the output may share memory with any input vector
        int shared = f.ConsumeIntegralInRange<int>(-2, nin - 1);
        how.inPlace = shared >= 0;
        how.inPlaceInlet = std::max(shared, 0);
        if (runner) f.ConsumeBool();  // once chose the old chain or a new one; kept for the corpus
        runner.reset();
        auto r = kv::Runner::start(*box, connected, how);
        if (!r) finding(cls, "Runner::start refused ports that fit: " + r.error);
        runner = std::move(r.value);
    }

    void run() {
        if (cls.kind != Kind::Filter || !runner) return;
        const kv::RunOptions& how = runner->options();
        int ticks = f.ConsumeIntegralInRange<int>(1, 8);
        for (int t = 0; t < ticks && samples < kMaxSamples; ++t) {
            for (int k = 0; k < runner->signalInlets(); ++k) fill(f, sr, runner->in(k), how.vs, seed);
            runner->tick();
            samples += how.vs;
            const float* out = runner->out(0);
            for (int i = 0; i < how.vs; ++i)
                if (!std::isfinite(out[i]))
                    finding(cls, "non-finite output sample " + std::to_string(out[i]) + " at " +
                                     std::to_string(i) + " of a vector of " + std::to_string(how.vs) + " at " +
                                     std::to_string(how.sr) + " Hz");
        }
    }

    void step() {
        switch (f.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:
        case 1:
        case 2: box->send(pickInlet(), pickSelector(), atomsFrom(f)); break;
        case 3: {
            // a number at an inlet: the parameter jumps
            int inlet = pickInlet();
            if (f.ConsumeBool())
                box->send(inlet, gensym("float"), {kv::floatAtom(valueFrom(f, sr))});
            else
                box->send(inlet, gensym("int"), {atomFrom(f)});
            break;
        }
        case 4: box->bang(pickInlet()); break;
        case 5: {
            static const long kKinds[] = {-1, 0, 1, 2, 3};
            static const long kIndexes[] = {-1, 0, 1, 2, 3, 4, 64, 1000, -2147483647L - 1, 2147483647L};
            std::string text = box->assist(f.PickValueInArray(kKinds), f.PickValueInArray(kIndexes));
            if (text.size() > 200) finding(cls, "assist text of " + std::to_string(text.size()) + " bytes");
            break;
        }
        case 6: rebuild(); break;
        case 7:
        case 8:
        case 9: run(); break;
        case 10:
            if (f.ConsumeIntegralInRange<int>(0, 3) == 0) create();
            break;
        default: kv::Host::get().clearEvents(); break;
        }
        kv::Host::get().clearEvents();
    }
};

// ---------------------------------------------------------------- probes

// What a box of the probe text does with a fixed sequence of inputs, as
// text: the same for every instance, whatever other instances went through.
std::string probe(const ClassSpec& cls, kv::Box& box) {
    kv::Host& host = kv::Host::get();
    host.clearEvents();
    std::string trace;
    auto collect = [&] {
        for (const kv::Event& e : host.takeEvents()) trace += kv::formatEvent(e) + "\n";
    };
    switch (cls.kind) {
    case Kind::Filter: {
        int nin = box.signalInlets();
        const int vs = 64;
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) box.send("quality 1");
            auto started = kv::Runner::start(box, std::vector<bool>(static_cast<size_t>(nin), pass == 1));
            if (!started) finding(cls, "probe chain refused");
            kv::Runner& runner = *started.value;
            unsigned seed = 7;
            for (int t = 0; t < 4; ++t) {
                for (int i = 0; i < vs; ++i) {
                    seed = seed * 1664525u + 1013904223u;
                    runner.in(0)[i] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
                    if (nin > 1) runner.in(1)[i] = 500.0f + 20.0f * static_cast<float>(t * vs + i);
                    if (nin > 2) runner.in(2)[i] = 2.0f + 0.01f * static_cast<float>(i);
                }
                runner.tick();
                for (int i = 0; i < vs; ++i) trace += kv::formatAtom(kv::floatAtom(runner.out(0)[i])) + " ";
            }
            trace += "\n";
        }
        break;
    }
    case Kind::List:
        box.bang();
        box.send("allbang 1");
        box.send("3: 2");
        box.send("1: 50");
        break;
    case Kind::Table:
        box.send("list 1 0.5 0.25");
        box.send("offset 2");
        box.bang();
        break;
    case Kind::Envelope:
        box.bang();
        box.send("list 0.5 20 500");
        break;
    }
    collect();
    return trace;
}

std::string gGolden[std::size(kClasses)];
bool gLoadable[std::size(kClasses)];

// A plug-in binds "error" to the first definition in the program's lookup
// order: MaxAPI must come before the C library's error(3), or the plug-in's
// console errors would leave the host.
void checkErrorBinding(const ClassSpec& cls) {
    kv::Host& host = kv::Host::get();
    host.clearEvents();
    if (cls.badText) {
        auto r = host.newBox(cls.badText);
    } else {
        kv::testing::failNextAllocation();  // kv.shapetable reports a failed table block itself
        auto r = host.newBox(cls.name);
    }
    bool seen = false;
    for (const kv::Event& e : host.events())
        if (e.kind == kv::Event::Error && startsWith(e.text, cls.ownPrefix)) seen = true;
    host.clearEvents();
    if (!seen) finding(cls, "the plug-in's error() did not reach the host console");
}

void initialise() {
    kv::Host& host = kv::Host::get();
    for (size_t k = 0; k < std::size(kClasses); ++k) {
        const ClassSpec& cls = kClasses[k];
        gLoadable[k] = static_cast<bool>(host.loadClass(cls.name));
        if (!gLoadable[k]) continue;
        checkErrorBinding(cls);
        auto r = host.newBox(cls.probeText);
        if (!r) finding(cls, "probe box refused: " + r.error);
        gGolden[k] = probe(cls, *r.value);
    }
    host.clearEvents();
    host.setEventSink(checkEvent);
}

int fuzzClass(size_t k, FuzzedDataProvider& f) {
    const ClassSpec& cls = kClasses[k];
    kv::Host& host = kv::Host::get();
    gCurrent = &cls;
    gEvents = 0;
    long blocks = kv::testing::liveBlocks();
    auto beside = host.newBox(cls.probeText);  // lives next to the fuzzed box
    if (!beside) finding(cls, "probe box refused: " + beside.error);
    {
        Session s(cls, f);
        s.create();
        for (int op = 0; op < kMaxOps && f.remaining_bytes() > 0 && gEvents < kMaxEvents; ++op) s.step();
    }
    host.clearEvents();
    host.setEventSink(nullptr);  // probes print what they may, unchecked by the fuzzed class's rules
    if (probe(cls, *beside.value) != gGolden[k]) finding(cls, "an instance beside the fuzzed one changed behaviour");
    beside.value.reset();
    {
        auto fresh = host.newBox(cls.probeText);
        if (!fresh || probe(cls, *fresh.value) != gGolden[k])
            finding(cls, "a fresh instance behaves unlike the first one made");
    }
    host.setEventSink(checkEvent);
    host.clearEvents();
    if (kv::testing::liveBlocks() != blocks)
        finding(cls, std::to_string(kv::testing::liveBlocks() - blocks) + " memory blocks still held after every box is gone");
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider f(data, size);
#ifdef KV_FUZZ_CLASS
    static const size_t k = [] {
        for (size_t i = 0; i < std::size(kClasses); ++i)
            if (std::string(kClasses[i].name) == KV_FUZZ_CLASS) return i;
        std::fprintf(stderr, "no class %s in the fuzzer's table\n", KV_FUZZ_CLASS);
        std::abort();
    }();
    if (!gLoadable[k]) {
        std::fprintf(stderr, "%s is not loadable\n", KV_FUZZ_CLASS);
        std::abort();
    }
#else
    size_t k = f.ConsumeIntegralInRange<size_t>(0, std::size(kClasses) - 1);
    if (!gLoadable[k]) return 0;
#endif
    return fuzzClass(k, f);
}
