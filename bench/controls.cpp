// The control classes, sent their messages through the runtime as a patch
// sends them, and their bounds.
//
// A control bound is what the message must at least cost: the dispatch of
// a bang (to kv.benchnull~, which does nothing), the class's arithmetic
// written as a plain loop, and the same outlet calls through the runtime,
// on the real box's own outlets. Before timing, each bound is checked to
// write the same atoms as its plug-in.
#include <cmath>
#include <cstring>

#include "kv/testing.hpp"
#include "kvbench.hpp"

// Noinline keeps each bound a real call, so the compiler cannot fold its arguments into the timing
// loop. The 64-byte alignment keeps the function's start from shifting with the code placed before
// it.
#define KV_NOINLINE __attribute__((noinline, aligned(64)))

namespace kvbench {

namespace {

t_symbol* sym(const char* s) { return gensym(s); }

// Built once and shared by both timing loops, so no argument list is made while the clock runs.
const kv::Atoms kNone;

// The outlet of box counted from the left, as outlet calls take it.
void* outletOf(kv::Box& box, int fromLeft) { return kv::testing::outletOf(box, fromLeft); }

// floor(v + 0.5), held to the 32-bit range, NaN to 0
inline t_int32 roundHalfUp(double v) {
    // Halves go up, towards positive infinity: 2.5 gives 3 and -2.5 gives -2.
    double r = std::floor(v + 0.5);
    // NaN alone differs from itself. It has to be caught here, because both range tests below are
    // false for NaN and the final cast would then be undefined.
    if (r != r) return 0;
    if (r >= 2147483647.0) return 2147483647;
    if (r <= -2147483648.0) return (t_int32)(-2147483647 - 1);
    return (t_int32)r;
}

// ---------------------------------------------------------------- list generators

struct ListBound {
    // The bound loops write only w_long, so each a_type must already be A_LONG, which prepare in
    // registerLists sees to. Nothing checks count against the 256 places.
    t_atom atoms[256];
    void* outlet = nullptr;
    t_symbol* list = nullptr;
};

// element i = floor + (peak − floor)·exp(−(i − centre)² / (2 sd²))
KV_NOINLINE void boundBellcurve(ListBound& b, int count, float floorv, float peak, float centre, float sd) {
    // With the defaults w is 2·11² = 242. Element 128 has d = 0 and gives 255; element 139 has d =
    // 121, so exp(-0.5)·255 is about 154.67 and gives 155. A zero sd makes the centre 0/0, which
    // roundHalfUp turns into 0, and the other elements fall to the floor value.
    float w = (float)(2.0 * pow((double)sd, 2.0));
    float r = peak - floorv;
    for (int i = 0; i < count; i++) {
        double d = pow((double)i - (double)centre, 2.0);
        b.atoms[i].a_w.w_long = roundHalfUp(exp(-d / (double)w) * (double)r + (double)floorv);
    }
    outlet_anything(b.outlet, b.list, (short)count, b.atoms);
}

// element i = m + h·tanh(ln 3·(i − centre)/width)
KV_NOINLINE void boundScurve(ListBound& b, int count, float low, float high, float centre, float width) {
    // With the limits 0 and 255, h and m are both 127.5, so the centre element is 127.5 and rounds
    // up to 128.
    float k = (float)(log(3.0) / (double)width);
    float h = (high - low) * 0.5f;
    float m = (float)(((double)high + (double)low) * 0.5);
    for (int i = 0; i < count; i++) {
        double d = (double)i - (double)centre;
        // A zero width makes k infinite, and 0 times infinity would be NaN. The test keeps the
        // centre at the midpoint, while elements on either side become exactly low or high.
        double t = d == 0.0 ? 0.0 : tanh(d * (double)k);
        b.atoms[i].a_w.w_long = roundHalfUp(t * (double)h + (double)m);
    }
    outlet_anything(b.outlet, b.list, (short)count, b.atoms);
}

// start + i·step by repeated addition
KV_NOINLINE void boundRampcurve(ListBound& b, int count, float start, float end) {
    // From 0 to 255 over 256 elements the step is exactly 1, so element i is i and the last one
    // reaches 255. With a count of 1 the step is not finite, but the one element is written before
    // the step is added.
    double s = ((double)end - (double)start) / (double)(count - 1);
    double a = start;
    for (int i = 0; i < count; i++) {
        b.atoms[i].a_w.w_long = roundHalfUp(a);
        // Adding up gathers rounding error differently from start + i·s, and a value near a half
        // could then round to another integer.
        a = a + s;
    }
    outlet_anything(b.outlet, b.list, (short)count, b.atoms);
}

// Runs fn with the event log on and returns the outlet events it caused.
template <class Fn>
std::vector<kv::Event> captured(Fn fn) {
    // The log belongs to the shared host, so older events are dropped first. Recording is off
    // again on return, which keeps later timing loops from paying for it.
    kv::Host& h = host();
    h.clearEvents();
    h.setKeepEvents(true);
    fn();
    h.setKeepEvents(false);
    return h.takeEvents();
}

// Events must agree in order, outlet and length as well as content, so both sides have to be
// captured from the same box. Atoms that are neither A_LONG nor A_FLOAT are matched by type alone.
bool sameAtoms(const std::vector<kv::Event>& a, const std::vector<kv::Event>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].outlet != b[k].outlet || a[k].atoms.size() != b[k].atoms.size()) return false;
        for (size_t j = 0; j < a[k].atoms.size(); ++j) {
            const t_atom &x = a[k].atoms[j], &y = b[k].atoms[j];
            if (x.a_type != y.a_type) return false;
            if (x.a_type == A_LONG && x.a_w.w_long != y.a_w.w_long) return false;
            // Compares bits instead of values: 0.0 and -0.0 count as different, while two NaNs
            // with the same bits count as equal.
            if (x.a_type == A_FLOAT && std::memcmp(&x.a_w.w_float, &y.a_w.w_float, sizeof(float)) != 0)
                return false;
        }
    }
    return true;
}

// A box, the null box whose bang dispatch the bound pays, and the bang.
struct ControlRig {
    std::unique_ptr<kv::Box> box, null;
    bool build(const std::string& text, std::string* why) {
        box = tryBox(text, why);
        null = tryBox("kv.benchnull~", why);
        return box && null;
    }
};

// The symbol lookup and the starting allocation count come before the loop, so neither the lookup
// nor the building of the box enters the figures.
void timeBang(benchmark::State& state, kv::Box& box) {
    t_symbol* bang = sym("bang");
    long a = allocations();
    for (auto _ : state) {
        box.send(0, bang, kNone);
        // Makes the compiler treat memory as read and changed here, so writes from one pass cannot
        // be dropped or merged with the next.
        benchmark::ClobberMemory();
    }
    report(state, 1, a);
}

// Has the same loop as timeBang, with the work split in two: the null box takes the bang, then
// bound does the arithmetic and the outlet calls. Being a template, it takes the callable
// directly, without the indirect call of a std::function.
template <class Bound>
void timeBound(benchmark::State& state, kv::Box& null, Bound bound) {
    t_symbol* bang = sym("bang");
    long a = allocations();
    for (auto _ : state) {
        null.send(0, bang, kNone);
        bound();
        benchmark::ClobberMemory();
    }
    report(state, 1, a);
}

void registerLists() {
    struct Gen {
        const char* name;
        float p[4];  // the class's defaults, inlet by inlet
        int kind;    // 0 bell, 1 s-curve, 2 ramp
    };
    // The bell reads these as floor, peak, centre and deviation, the s-curve as low, high, centre
    // and width. The ramp reads only the first two, so its last two zeros are filler.
    const Gen gens[] = {{"kv.bellcurve", {0, 255, 128, 11}, 0},
                        {"kv.scurve", {0, 255, 128, 11}, 1},
                        {"kv.rampcurve", {0, 255, 0, 0}, 2}};
    for (const Gen& g : gens) {
        ControlRig probe;
        std::string why;
        if (!probe.build(g.name, &why)) {
            skip(g.name, why);
            continue;
        }
        std::string name = std::string(g.name) + "/bang/256";
        std::string bound = std::string("bound/") + g.name + "/256";
        std::string cls = g.name;
        Gen gen = g;
        // Holds its own copy of the parameters, because the benchmark lambdas keep a copy of run
        // beyond this pass of the loop.
        auto run = [gen](ListBound& b) {
            if (gen.kind == 0) boundBellcurve(b, 256, gen.p[0], gen.p[1], gen.p[2], gen.p[3]);
            if (gen.kind == 1) boundScurve(b, 256, gen.p[0], gen.p[1], gen.p[2], gen.p[3]);
            if (gen.kind == 2) boundRampcurve(b, 256, gen.p[0], gen.p[1]);
        };
        // Must come before run, which relies on the atom types, the outlet and the selector set
        // here. The outlet is borrowed from box, so box has to outlive every use of b.
        auto prepare = [](ListBound& b, kv::Box& box) {
            for (t_atom& a : b.atoms) a.a_type = A_LONG;
            b.outlet = outletOf(box, 0);
            b.list = sym("list");
        };
        add({bound, "", "", 1, "bang", 0, "", false}, [cls, run, prepare](benchmark::State& state) {
            ControlRig rig;
            std::string err;
            if (!rig.build(cls, &err)) return state.SkipWithError(err.c_str());
            auto b = std::make_unique<ListBound>();
            prepare(*b, *rig.box);
            timeBound(state, *rig.null, [&] { run(*b); });
        });
        // The second field repeats the name of the bound added just above; the two strings must
        // stay identical for the pair to be matched.
        add({name, bound, "", 1, "bang", 0, "List generators", true}, [cls](benchmark::State& state) {
            ControlRig rig;
            std::string err;
            if (!rig.build(cls, &err)) return state.SkipWithError(err.c_str());
            timeBang(state, *rig.box);
        });
        // Both captures go through the probe box, since sameAtoms also compares outlets. A
        // mismatch is only noted, and both entries stay registered.
        auto b = std::make_unique<ListBound>();
        prepare(*b, *probe.box);
        auto mine = captured([&] { run(*b); });
        auto theirs = captured([&] { probe.box->bang(); });
        if (!sameAtoms(mine, theirs)) note(name + ": the bound's list differs from the plug-in's");
    }
}

// ---------------------------------------------------------------- kv.shapetable

struct ShapeBound {
    // The sizes are those of the largest case, N = 32768 and K = 64. boundShapetable does not
    // check them, so a bigger case needs bigger arrays.
    std::vector<float> table = std::vector<float>(32768);
    float amps[64] = {};
    void* left = nullptr;   // transfer function
    void* right = nullptr;  // normalisation function
};

inline void sendPair(void* outlet, t_int32 index, float value) {
    t_atom pair[2];
    pair[0].a_type = A_LONG;
    pair[0].a_w.w_ptr = nullptr;
    pair[0].a_w.w_long = index;
    pair[1].a_type = A_FLOAT;
    // Clears the pointer-sized union first, because on a 64-bit system the float fills only half
    // of it and the rest would be left undetermined.
    pair[1].a_w.w_ptr = nullptr;
    pair[1].a_w.w_float = value;
    outlet_list(outlet, nullptr, 2, pair);
}

// The table Σ amps[k]·p(k+1)(x) over x = j/h − 1, the polynomials by
// their recurrence in double and each partial sum rounded to a 32-bit
// float, its peak, then the centre-out normalising pass and the 2N sends.
KV_NOINLINE void boundShapetable(ShapeBound& b, int n, int count, int offset) {
    // Each call rebuilds the table before normalising it in place, so repeated calls do not divide
    // twice. n must be at least 2, because h is a divisor: for n = 512 it is 255.5 and x runs from
    // -1 to 1.
    float* table = b.table.data();
    float h = (float)(n - 1) / 2.0f;
    float peak = 0.0f, level = 0.0f;
    for (int j = 0; j < n; j++) {
        double x = (double)j / (double)h - 1.0;
        // These are the Chebyshev polynomials. cur starts at the first one, so amps[0] weighs x
        // itself; at x = 0.5 the series goes on with -0.5, -1, -0.5.
        double prev = 1.0, cur = x;
        float sum = 0.0f;
        for (int k = 0; k < count; k++) {
            // The narrowing at every term is part of the result: rounding once at the end could
            // change the last bit, which sameAtoms would see.
            sum = (float)((double)sum + (double)b.amps[k] * cur);
            double next = 2.0 * x * cur - prev;
            prev = cur;
            cur = next;
        }
        table[j] = sum;
        if (std::fabs(sum) > peak) peak = std::fabs(sum);
    }
    // An even n has two middle entries, 256 and 255 for n = 512; an odd n has one, since n = 5
    // gives m = q = 2. The peak must be complete before this point, because every entry is divided
    // by it.
    int m = n / 2, q = n - m - 1;
    t_int32 base = offset * n;
    if (q == m) {
        table[m] /= peak;
        if (std::fabs(table[m]) > level) level = std::fabs(table[m]);
        sendPair(b.right, m + base, level);
        sendPair(b.left, m + base, table[m]);
    } else {
        table[m] /= peak;
        table[q] /= peak;
        // Both entries enter level before either is sent, so mirrored indices carry the same
        // value. level is the largest magnitude met so far from the centre outwards.
        if (std::fabs(table[m]) > level) level = std::fabs(table[m]);
        if (std::fabs(table[q]) > level) level = std::fabs(table[q]);
        sendPair(b.right, m + base, level);
        sendPair(b.right, q + base, level);
        sendPair(b.left, m + base, table[m]);
        sendPair(b.left, q + base, table[q]);
    }
    for (int i = m + 1; i < n; i++) {
        // Stepping q first keeps i + q at n - 1, so the pass ends with i = n - 1 and q = 0 and
        // touches each remaining entry once.
        q--;
        table[i] /= peak;
        table[q] /= peak;
        if (std::fabs(table[i]) > level) level = std::fabs(table[i]);
        if (std::fabs(table[q]) > level) level = std::fabs(table[q]);
        sendPair(b.right, i + base, level);
        sendPair(b.right, q + base, level);
        sendPair(b.left, i + base, table[i]);
        sendPair(b.left, q + base, table[q]);
    }
}

// amplitudes 1, 1/2, 1/3, ... with the signs +, +, −, −, ... applied
std::string ampList(int count, float* signedAmps) {
    std::string text = "list";
    for (int k = 0; k < count; ++k) {
        float a = 1.0f / (float)(k + 1);
        // k = 0 and 1 are positive, 2 and 3 negative, 4 and 5 positive again. The message text
        // keeps the unsigned amplitudes; only the bound's array carries the signs.
        signedAmps[k] = ((k / 2) % 2 ? -1.0f : 1.0f) * a;
        text += " " + kv::formatAtom(kv::floatAtom(a));
    }
    return text;
}

void registerShapetable() {
    ControlRig probe;
    std::string why;
    if (!probe.build("kv.shapetable", &why)) {
        skip("kv.shapetable", why);
        return;
    }
    struct Case {
        int n, k;
        double target;
    };
    for (Case c : {Case{512, 8, 0.0}, Case{32768, 64, 1.25}}) {
        std::string tag = "N=" + std::to_string(c.n) + "/K=" + std::to_string(c.k);
        std::string name = "kv.shapetable/bang/" + tag;
        std::string bound = "bound/kv.shapetable/" + tag;
        std::string text = "kv.shapetable " + std::to_string(c.n);
        // Sending the list also fills b.amps, so this must run before either the bound or the
        // bang; without it the bound would have all-zero amplitudes and divide by a zero peak.
        auto setup = [c, text](ControlRig& rig, ShapeBound& b, std::string* err) {
            if (!rig.build(text, err)) return false;
            rig.box->send(ampList(c.k, b.amps));  // computes and sends once
            b.left = outletOf(*rig.box, 0);
            b.right = outletOf(*rig.box, 1);
            return true;
        };
        add({bound, "", "", 1, "bang", 0, "", false}, [c, setup](benchmark::State& state) {
            ControlRig rig;
            auto b = std::make_unique<ShapeBound>();
            std::string err;
            if (!setup(rig, *b, &err)) return state.SkipWithError(err.c_str());
            timeBound(state, *rig.null, [&] { boundShapetable(*b, c.n, c.k, 0); });
        });
        add({name, bound, "", 1, "bang", c.target, "kv.shapetable", true}, [setup](benchmark::State& state) {
            ControlRig rig;
            auto b = std::make_unique<ShapeBound>();
            std::string err;
            if (!setup(rig, *b, &err)) return state.SkipWithError(err.c_str());
            timeBang(state, *rig.box);
        });
        ControlRig rig;
        auto b = std::make_unique<ShapeBound>();
        std::string err;
        if (setup(rig, *b, &err)) {
            auto mine = captured([&] { boundShapetable(*b, c.n, c.k, 0); });
            auto theirs = captured([&] { rig.box->bang(); });
            // Each table index goes out once on each outlet, so N = 512 must give 1024 events.
            if (mine.size() != static_cast<size_t>(2 * c.n))
                note(name + ": the bound sent " + std::to_string(mine.size()) + " pairs");
            if (!sameAtoms(mine, theirs)) note(name + ": the bound's pairs differ from the plug-in's");
        }
    }
}

// ---------------------------------------------------------------- kv.risefall

void registerRisefall() {
    ControlRig probe;
    std::string why;
    if (!probe.build("kv.risefall", &why)) {
        skip("kv.risefall", why);
        return;
    }
    // the envelope as the class keeps it, 128 float atoms
    auto envelope = [](kv::Box& box) {
        // Picks the event by its length, so a lone float sent ahead of the envelope is passed
        // over.
        kv::Atoms list;
        auto ev = captured([&] { box.bang(); });
        for (const kv::Event& e : ev)
            if (e.atoms.size() == 128) list = e.atoms;
        return list;
    };
    for (bool steal : {false, true}) {
        std::string tag = steal ? "steal-on" : "steal-off";
        // The last argument runs opposite to steal: 0 goes with steal-on and 1 with steal-off.
        std::string text = steal ? "kv.risefall -90 0" : "kv.risefall -90 1";
        std::string calls = steal ? "float+list" : "list";
        // Two bounds are kept because the class is timed in two ways: this one includes a bang
        // dispatch, the direct one leaves it out for the handler called by pointer.
        std::string bound = "bound/dispatch+" + calls;
        std::string direct = "bound/" + calls;
        add({bound, "", "", 1, "bang", 0, "", false}, [text, envelope, steal](benchmark::State& state) {
            ControlRig rig;
            std::string err;
            if (!rig.build(text, &err)) return state.SkipWithError(err.c_str());
            // The envelope is captured once before timing, so the loop pays for the outlet calls
            // and not for making the list.
            kv::Atoms env = envelope(*rig.box);
            void* o = outletOf(*rig.box, 0);
            timeBound(state, *rig.null, [&] {
                if (steal) outlet_float(o, 0.0);
                outlet_list(o, nullptr, 128, env.data());
            });
        });
        // Has a loop of its own because timeBound would add the null box's bang to each pass.
        add({direct, "", "", 1, "bang", 0, "", false}, [text, envelope, steal](benchmark::State& state) {
            ControlRig rig;
            std::string err;
            if (!rig.build(text, &err)) return state.SkipWithError(err.c_str());
            kv::Atoms env = envelope(*rig.box);
            void* o = outletOf(*rig.box, 0);
            long a = allocations();
            for (auto _ : state) {
                if (steal) outlet_float(o, 0.0);
                outlet_list(o, nullptr, 128, env.data());
                benchmark::ClobberMemory();
            }
            report(state, 1, a);
        });
        // through the runtime's dispatch, as a patch sends the bang
        add({"kv.risefall/bang/" + tag, bound, "", 1, "bang", 1.05, "kv.risefall", true},
            [text](benchmark::State& state) {
                ControlRig rig;
                std::string err;
                if (!rig.build(text, &err)) return state.SkipWithError(err.c_str());
                timeBang(state, *rig.box);
            });
        // the handler alone, called as dispatch ends up calling it
        add({"kv.risefall/bang-handler/" + tag, direct, "", 1, "bang", 1.05, "kv.risefall", true},
            [text](benchmark::State& state) {
                ControlRig rig;
                std::string err;
                if (!rig.build(text, &err)) return state.SkipWithError(err.c_str());
                // The stored pointer must be cast back to the handler's real signature, taking
                // just the object, since a call through any other type is undefined. The object
                // belongs to rig.box, so rig must live through the loop.
                auto fn = reinterpret_cast<void (*)(void*)>(rig.box->classInfo().bang);
                void* obj = rig.box->object();
                long a = allocations();
                for (auto _ : state) {
                    fn(obj);
                    benchmark::ClobberMemory();
                }
                report(state, 1, a);
            });
    }
}

}  // namespace

// The order of these calls does not affect the checks: each one builds its own boxes, and captured
// clears the shared log before use.
void registerControls() {
    registerLists();
    registerShapetable();
    registerRisefall();
}

}  // namespace kvbench
