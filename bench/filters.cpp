// The signal classes, run through kv::Runner as the host runs them, and
// their bounds.
//
// A bound is the filter's own arithmetic written as a plain loop over one
// vector, called once per vector: the recurrence with the coefficients
// held fixed; for a parameter signal, the same loop plus the coefficient
// work the update mode needs (one set per vector; two sets and the
// per-sample steps; one set per sample). The coefficient routines below
// are plain copies of each design, so that a bound does exactly the work
// the plug-in must do and nothing around it. Before timing, each bound is
// run against its plug-in on the same input and must give the same bits.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "kv/runner.hpp"
#include "kvbench.hpp"
#include "kvref/crossover.hpp"
#include "kvref/sos.hpp"

#define KV_NOINLINE __attribute__((noinline, aligned(64)))

namespace kvbench {

namespace {

constexpr float kSr = 44100.0f;
constexpr double kTwoPi = 6.283185307179586;

// ---------------------------------------------------------------- second order

struct Sos5 {
    float a0, a1, a2, b1, b2;
};
struct Sos4 {
    float a0, a2, b1, b2;
};
struct St {
    float x1, x2, y1, y2;
};

// y = a0·x + a1·x1 + a2·x2 − b1·y1 − b2·y2, left to right, in floats
inline float tick(const Sos5& k, float x, St& s) {
    float y = k.a0 * x + k.a1 * s.x1 + k.a2 * s.x2 - k.b1 * s.y1 - k.b2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// the bandpass has no x1 term
inline float tick(const Sos4& k, float x, St& s) {
    float y = k.a0 * x + k.a2 * s.x2 - k.b1 * s.y1 - k.b2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

inline void addStep(Sos5& k, const Sos5& d) {
    k.a0 += d.a0;
    k.a1 += d.a1;
    k.a2 += d.a2;
    k.b1 += d.b1;
    k.b2 += d.b2;
}

inline void addStep(Sos4& k, const Sos4& d) {
    k.a0 += d.a0;
    k.a2 += d.a2;
    k.b1 += d.b1;
    k.b2 += d.b2;
}

// The designs' sets, from the plain references (kvref/sos.hpp), in the
// shapes the bound loops run.
Sos5 sos5Of(const kvref::Sos& k) { return Sos5{k.a0, k.a1, k.a2, k.b1, k.b2}; }
Sos4 sos4Of(const kvref::Sos& k) { return Sos4{k.a0, k.a2, k.b1, k.b2}; }

Sos5 lowpassSet(float fc, float, float sr) { return sos5Of(kvref::sosSet(kvref::Sos2::Lowpass, fc, 0, sr)); }
Sos5 highpassSet(float fc, float, float sr) { return sos5Of(kvref::sosSet(kvref::Sos2::Highpass, fc, 0, sr)); }
Sos4 bandpassSet(float f, float q, float sr) { return sos4Of(kvref::sosSet(kvref::Sos2::Bandpass, f, q, sr)); }
Sos5 notchSet(float f, float q, float sr) { return sos5Of(kvref::sosSet(kvref::Sos2::Bandreject, f, q, sr)); }

// interpolated-mode steps: (E − S)/(N − 1) in floats, or
// (E − S)·(1/(N − 1)) with the reciprocal in double
inline float stepDivision(float s, float e, long n) { return kvref::rampStep(kvref::Ramp::Division, s, e, (size_t)n); }
inline float stepReciprocal(float s, float e, long n) {
    return kvref::rampStep(kvref::Ramp::Reciprocal, s, e, (size_t)n);
}

inline Sos5 steps(const Sos5& s, const Sos5& e, long n, bool recip) {
    auto r = recip ? stepReciprocal : stepDivision;
    return Sos5{r(s.a0, e.a0, n), r(s.a1, e.a1, n), r(s.a2, e.a2, n), r(s.b1, e.b1, n), r(s.b2, e.b2, n)};
}

inline Sos4 steps(const Sos4& s, const Sos4& e, long n, bool recip) {
    auto r = recip ? stepReciprocal : stepDivision;
    return Sos4{r(s.a0, e.a0, n), r(s.a2, e.a2, n), r(s.b1, e.b1, n), r(s.b2, e.b2, n)};
}

template <class K>
inline void loopFixed(const K& k, St& state, const float* in, float* out, long n) {
    St s = state;
    for (long i = 0; i < n; i++) out[i] = tick(k, in[i], s);
    state = s;
}

// The bounds proper: one call per vector, not inlined into the timing loop.
template <class K>
KV_NOINLINE void boundFixed(const K& k, St& state, const float* in, float* out, long n) {
    loopFixed(k, state, in, out, n);
}

template <class K, K (*Set)(float, float, float)>
KV_NOINLINE void boundPerVector(St& state, const float* in, const float* f, const float* q, float* out, long n) {
    K k = Set(f[0], q[0], kSr);
    loopFixed(k, state, in, out, n);
}

template <class K, K (*Set)(float, float, float), bool Recip>
KV_NOINLINE void boundInterpolated(St& state, const float* in, const float* f, const float* q, float* out, long n) {
    K k = Set(f[0], q[0], kSr);
    if (n == 1) {
        loopFixed(k, state, in, out, n);
        return;
    }
    K end = Set(f[n - 1], q[n - 1], kSr);
    K d = steps(k, end, n, Recip);
    St s = state;
    for (long i = 0; i < n; i++) {
        out[i] = tick(k, in[i], s);
        addStep(k, d);
    }
    state = s;
}

template <class K, K (*Set)(float, float, float)>
KV_NOINLINE void boundPerSample(St& state, const float* in, const float* f, const float* q, float* out, long n) {
    St s = state;
    for (long i = 0; i < n; i++) {
        K k = Set(f[i], q[i], kSr);
        out[i] = tick(k, in[i], s);
    }
    state = s;
}

using DrivenBound = void (*)(St&, const float*, const float*, const float*, float*, long);

// ---------------------------------------------------------------- fourth order

using kvref::Lr4;
struct St4 {
    double x1, x2, x3, x4, y1, y2, y3, y4;
};

// (Butterworth section)² at f, held to 10 Hz .. 0.475·sr
Lr4 crossoverSet(double f, float sr, bool low) { return kvref::crossoverSet(f, sr, low); }

inline void loopLr4(const Lr4& k, St4& state, const float* in, float* out, long n) {
    double x1 = state.x1, x2 = state.x2, x3 = state.x3, x4 = state.x4;
    double y1 = state.y1, y2 = state.y2, y3 = state.y3, y4 = state.y4;
    for (long i = 0; i < n; i++) {
        const double x = in[i];
        const double y = k.a0 * x + k.a1 * x1 + k.a2 * x2 + k.a3 * x3 + k.a4 * x4 - k.b1 * y1 - k.b2 * y2 -
                         k.b3 * y3 - k.b4 * y4;
        out[i] = (float)y;
        x4 = x3;
        x3 = x2;
        x2 = x1;
        x1 = x;
        y4 = y3;
        y3 = y2;
        y2 = y1;
        y1 = y;
    }
    state = St4{x1, x2, x3, x4, y1, y2, y3, y4};
}

KV_NOINLINE void boundLr4(const Lr4& k, St4& state, const float* in, float* out, long n) {
    loopLr4(k, state, in, out, n);
}

KV_NOINLINE void boundLr4Signal(bool low, St4& state, const float* in, const float* f, float* out, long n) {
    Lr4 k = crossoverSet((double)f[0], kSr, low);
    loopLr4(k, state, in, out, n);
}

// ---------------------------------------------------------------- signals

// A parameter signal that moves within each vector (so that the
// interpolated mode has real steps): base·(1 + depth·sin(2π(i + ½)/n)).
std::vector<float> sweep(int n, float base, float depth) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = base * (1.0f + depth * (float)std::sin(kTwoPi * (i + 0.5) / n));
    return v;
}

// One box run by a kv::Runner of its own, its inlets fed fixed buffers.
struct Rig {
    std::unique_ptr<kv::Box> box;
    std::unique_ptr<kv::Runner> runner;
    std::vector<std::vector<float>> ins;  // what each inlet was fed
    const float* out = nullptr;           // outlet 0

    // signals[k] feeds inlet k; an empty one leaves the inlet unconnected
    bool build(const std::string& text, int n, const std::vector<std::vector<float>>& signals,
               const std::vector<std::string>& messages, std::string* why) {
        box = tryBox(text, why);
        if (!box) return false;
        for (const std::string& m : messages) box->send(m);
        std::vector<bool> connected;
        ins.clear();
        for (size_t k = 0; k < static_cast<size_t>(box->signalInlets()); ++k) {
            bool on = k < signals.size() && !signals[k].empty();
            ins.push_back(on ? signals[k] : std::vector<float>(static_cast<size_t>(n), 0.0f));
            connected.push_back(on);
        }
        kv::RunOptions how;
        how.sr = kSr;
        how.vs = n;
        auto r = kv::Runner::start(*box, connected, how);
        if (!r) {
            *why = r.error;
            return false;
        }
        runner = std::move(r.value);
        for (size_t k = 0; k < ins.size(); ++k) std::copy(ins[k].begin(), ins[k].end(), runner->in(static_cast<int>(k)));
        out = runner->out(0);
        return true;
    }
};

void timeChain(benchmark::State& state, Rig& rig, int n) {
    FlushDenormals held;  // as the audio thread holds it; the chain then leaves the mode alone
    long a = allocations();
    for (auto _ : state) {
        rig.runner->tick();
        benchmark::ClobberMemory();
    }
    report(state, n, a);
}

// Runs the rig and a bound side by side for a few vectors from zero state;
// a bound that is not the plug-in's arithmetic is reported, since its
// ratio would then mean nothing.
void checkSame(const std::string& what, Rig& rig, const std::function<void(float*)>& bound, int n) {
    std::vector<float> ref(static_cast<size_t>(n));
    for (int v = 0; v < 8; ++v) {
        {
            FlushDenormals fd;
            bound(ref.data());
        }
        rig.runner->tick();
        if (std::memcmp(ref.data(), rig.out, sizeof(float) * static_cast<size_t>(n)) != 0) {
            std::string line = what + ": the bound's output differs from the plug-in's (vector " +
                               std::to_string(v) + ")";
            note(line);
            return;
        }
    }
}

// ---------------------------------------------------------------- registration

std::string sized(const std::string& base, int n) { return base + "/" + std::to_string(n); }

const char* const kModeNames[3] = {"q0", "q1", "q2"};
const double kModeTargets[3] = {1.05, 1.10, 1.10};

struct SosClass {
    const char* name;  // class name
    const char* args;  // creation arguments
    bool twoParams;    // centre and Q (band filters) or one cutoff
    bool sos4;         // no a1 term
    Sos5 (*set5)(float, float, float);
    Sos4 (*set4)(float, float, float);
    DrivenBound modes[3];  // per vector, interpolated, per sample
};

template <Sos5 (*Set)(float, float, float), bool Recip>
SosClass sos5Class(const char* name, const char* args, bool twoParams) {
    return SosClass{name,
                    args,
                    twoParams,
                    false,
                    Set,
                    nullptr,
                    {boundPerVector<Sos5, Set>, boundInterpolated<Sos5, Set, Recip>, boundPerSample<Sos5, Set>}};
}

template <Sos4 (*Set)(float, float, float), bool Recip>
SosClass sos4Class(const char* name, const char* args, bool twoParams) {
    return SosClass{name,
                    args,
                    twoParams,
                    true,
                    nullptr,
                    Set,
                    {boundPerVector<Sos4, Set>, boundInterpolated<Sos4, Set, Recip>, boundPerSample<Sos4, Set>}};
}

// The plain recurrence over one vector with a fixed set, as a bound.
template <class K>
void addLoopBound(const char* name, int n, K k) {
    add({sized(name, n), "", "", (double)n, "sample", 0, "", false}, [n, k](benchmark::State& state) {
        St s{};
        auto in = noise(n, 7);
        std::vector<float> out(n);
        FlushDenormals fd;
        long a = allocations();
        for (auto _ : state) {
            boundFixed(k, s, in.data(), out.data(), n);
            benchmark::ClobberMemory();
        }
        report(state, n, a);
    });
}

void registerSosLoops() {
    for (int n : kSizes) {
        addLoopBound("bound/sos5-loop", n, lowpassSet(1000.0f, 0, kSr));
        addLoopBound("bound/sos4-loop", n, bandpassSet(1000.0f, 2.0f, kSr));
    }
}

// Signal inputs of one routine: inlet 0 noise, then the parameters that
// have a signal (centre 1000 Hz or cutoff 1000 Hz ±10%, Q 2 ±10%).
std::vector<std::vector<float>> inputs(int n, bool param1, bool param2) {
    std::vector<std::vector<float>> s(3);
    s[0] = noise(static_cast<size_t>(n), 7);
    if (param1) s[1] = sweep(n, 1000.0f, 0.1f);
    if (param2) s[2] = sweep(n, 2.0f, 0.1f);
    return s;
}

void registerSos(const SosClass& c) {
    std::string why;
    if (!tryBox(std::string(c.name) + " " + c.args, &why)) {
        skip(c.name, why);
        return;
    }
    const std::string loop = c.sos4 ? "bound/sos4-loop" : "bound/sos5-loop";
    const std::string cls = c.name;
    const std::string text = cls + " " + c.args;
    const float f0 = 1000.0f, q0 = 2.0f;

    for (int n : kSizes) {
        // the mode bounds, fed the same parameter signals as the plug-in
        for (int m = 0; m < 3; ++m) {
            DrivenBound fn = c.modes[m];
            add({sized("bound/" + cls + "/" + kModeNames[m], n), "", "", (double)n, "sample", 0, "", false},
                [n, fn](benchmark::State& state) {
                    auto in = inputs(n, true, true);
                    std::vector<float> out(n);
                    St s{};
                    FlushDenormals fd;
                    long a = allocations();
                    for (auto _ : state) {
                        fn(s, in[0].data(), in[1].data(), in[2].data(), out.data(), n);
                        benchmark::ClobberMemory();
                    }
                    report(state, n, a);
                });
        }

        // number-driven: perform1
        Figure num{sized(cls + "/number", n), sized(loop, n), sized("bound/" + cls + "/q0", n), (double)n,
                   "sample", n == kTargetSize ? 1.05 : n == 8 ? 1.3
                                                              : 0,
                   "Second-order filters", true};
        add(num, [=](benchmark::State& state) {
            Rig rig;
            std::string err;
            if (!rig.build(text, n, inputs(n, false, false), {}, &err)) return state.SkipWithError(err.c_str());
            timeChain(state, rig, n);
        });
        {
            Rig rig;
            std::string err;
            if (rig.build(text, n, inputs(n, false, false), {}, &err)) {
                St s{};
                const float* in = rig.ins[0].data();
                std::function<void(float*)> b;
                if (c.sos4) {
                    Sos4 k = c.set4(f0, q0, kSr);
                    b = [k, s, in, n](float* out) mutable { boundFixed(k, s, in, out, n); };
                } else {
                    Sos5 k = c.set5(f0, q0, kSr);
                    b = [k, s, in, n](float* out) mutable { boundFixed(k, s, in, out, n); };
                }
                checkSame(num.name, rig, b, n);
            }
        }

        // signal-driven routines, each in the three update modes
        struct Routine {
            const char* label;
            bool p1, p2;
        };
        std::vector<Routine> routines;
        if (c.twoParams)
            routines = {{"centre-signal", true, false}, {"q-signal", false, true}, {"both-signals", true, true}};
        else
            routines = {{"cutoff-signal", true, false}};
        for (const Routine& r : routines) {
            for (int m = 0; m < 3; ++m) {
                std::string name = sized(cls + "/" + r.label + "/" + kModeNames[m], n);
                std::string bound = sized("bound/" + cls + "/" + kModeNames[m], n);
                std::string quality = std::string("quality ") + std::to_string(m);
                bool p1 = r.p1, p2 = r.p2;
                add({name, bound, "", (double)n, "sample", n == kTargetSize ? kModeTargets[m] : 0,
                     "Second-order filters", true},
                    [=](benchmark::State& state) {
                        Rig rig;
                        std::string err;
                        if (!rig.build(text, n, inputs(n, p1, p2), {quality}, &err))
                            return state.SkipWithError(err.c_str());
                        timeChain(state, rig, n);
                    });
                Rig rig;
                std::string err;
                if (rig.build(text, n, inputs(n, p1, p2), {quality}, &err)) {
                    // where a parameter has no signal its stored value stands in
                    std::vector<float> fv = p1 ? rig.ins[1] : std::vector<float>(n, f0);
                    std::vector<float> qv = (c.twoParams && p2) ? rig.ins[2] : std::vector<float>(n, q0);
                    St s{};
                    const float* in = rig.ins[0].data();
                    DrivenBound fn = c.modes[m];
                    checkSame(
                        name, rig,
                        [fn, s, in, fv, qv, n](float* out) mutable {
                            fn(s, in, fv.data(), qv.data(), out, n);
                        },
                        n);
                }
            }
        }
        // a parameter signal that holds still, in the per-sample mode: it
        // costs no more than the per-vector mode with the same signal moving
        {
            const Routine& r = routines[0];
            std::string name = sized(cls + (c.twoParams ? "/centre-held/q2" : "/cutoff-held/q2"), n);
            auto held = inputs(n, false, false);
            held[1] = std::vector<float>(static_cast<size_t>(n), f0);
            add({name, sized(cls + "/" + r.label + "/q0", n), "", (double)n, "sample", n == kTargetSize ? 1.05 : 0,
                 "Second-order filters", true},
                [=](benchmark::State& state) {
                    Rig rig;
                    std::string err;
                    if (!rig.build(text, n, held, {"quality 2"}, &err)) return state.SkipWithError(err.c_str());
                    timeChain(state, rig, n);
                });
            Rig rig;
            std::string err;
            if (rig.build(text, n, held, {"quality 2"}, &err)) {
                std::vector<float> fv(static_cast<size_t>(n), f0), qv(static_cast<size_t>(n), q0);
                St s{};
                const float* in = rig.ins[0].data();
                DrivenBound fn = c.modes[2];
                checkSame(
                    name, rig,
                    [fn, s, in, fv, qv, n](float* out) mutable { fn(s, in, fv.data(), qv.data(), out, n); }, n);
            }
        }
    }
}

void registerCrossover() {
    std::string why;
    if (!tryBox("kv.bandsplit~ 1000", &why)) {
        skip("kv.bandsplit~", why);
        return;
    }
    for (int n : kSizes) {
        add({sized("bound/lr4-loop", n), "", "", (double)n, "sample", 0, "", false},
            [n](benchmark::State& state) {
                Lr4 k = crossoverSet(1000.0, kSr, false);
                St4 s{};
                auto in = noise(n, 7);
                std::vector<float> out(n);
                FlushDenormals fd;
                long a = allocations();
                for (auto _ : state) {
                    boundLr4(k, s, in.data(), out.data(), n);
                    benchmark::ClobberMemory();
                }
                report(state, n, a);
            });
        for (bool low : {false, true}) {
            const std::string band = low ? "low" : "high";
            const std::string text = std::string("kv.bandsplit~ ") + (low ? "low " : "") + "1000";
            std::string sb = sized("bound/kv.bandsplit~/" + band + "/freq-signal", n);
            add({sb, "", "", (double)n, "sample", 0, "", false}, [n, low](benchmark::State& state) {
                auto in = inputs(n, true, false);
                std::vector<float> out(n);
                St4 s{};
                FlushDenormals fd;
                long a = allocations();
                for (auto _ : state) {
                    boundLr4Signal(low, s, in[0].data(), in[1].data(), out.data(), n);
                    benchmark::ClobberMemory();
                }
                report(state, n, a);
            });

            std::string numName = sized("kv.bandsplit~/" + band + "/number", n);
            add({numName, sized("bound/lr4-loop", n), "", (double)n, "sample", n == kTargetSize ? 1.05 : 0,
                 "Crossover", true},
                [=](benchmark::State& state) {
                    Rig rig;
                    std::string err;
                    if (!rig.build(text, n, inputs(n, false, false), {}, &err))
                        return state.SkipWithError(err.c_str());
                    timeChain(state, rig, n);
                });
            std::string sigName = sized("kv.bandsplit~/" + band + "/freq-signal", n);
            add({sigName, sb, "", (double)n, "sample", n == kTargetSize ? 1.05 : 0, "Crossover", true},
                [=](benchmark::State& state) {
                    Rig rig;
                    std::string err;
                    if (!rig.build(text, n, inputs(n, true, false), {}, &err))
                        return state.SkipWithError(err.c_str());
                    timeChain(state, rig, n);
                });
            // the frequency moves by 1% every vector: the state is carried
            // over to the new set each time
            std::string movName = sized("kv.bandsplit~/" + band + "/freq-moving", n);
            add({movName, sb, "", (double)n, "sample", n == kTargetSize ? 1.10 : 0, "Crossover", true},
                [=](benchmark::State& state) {
                    Rig rig;
                    std::string err;
                    if (!rig.build(text, n, inputs(n, true, false), {}, &err)) return state.SkipWithError(err.c_str());
                    const float f0 = rig.ins[1][0];
                    bool up = false;
                    FlushDenormals held;
                    long a = allocations();
                    for (auto _ : state) {
                        rig.runner->in(1)[0] = up ? f0 * 1.01f : f0;
                        up = !up;
                        rig.runner->tick();
                        benchmark::ClobberMemory();
                    }
                    report(state, n, a);
                });

            Rig rig;
            std::string err;
            if (rig.build(text, n, inputs(n, false, false), {}, &err)) {
                Lr4 k = crossoverSet(1000.0, kSr, low);
                St4 s{};
                const float* in = rig.ins[0].data();
                checkSame(
                    numName, rig, [k, s, in, n](float* out) mutable { boundLr4(k, s, in, out, n); }, n);
            }
            Rig rig2;
            if (rig2.build(text, n, inputs(n, true, false), {}, &err)) {
                St4 s{};
                const float* in = rig2.ins[0].data();
                const float* f = rig2.ins[1].data();
                checkSame(
                    sigName, rig2,
                    [low, s, in, f, n](float* out) mutable { boundLr4Signal(low, s, in, f, out, n); }, n);
            }
        }
    }
}

}  // namespace

void registerFilters() {
    registerSosLoops();
    // the lowpass and highpass step by a 32-bit division, the band filters
    // by a reciprocal taken in double
    registerSos(sos5Class<lowpassSet, false>("kv.flatlow~", "1000", false));
    registerSos(sos5Class<highpassSet, false>("kv.flathigh~", "1000", false));
    registerSos(sos4Class<bandpassSet, true>("kv.flatband~", "1000 2", true));
    registerSos(sos5Class<notchSet, true>("kv.flatnotch~", "1000 2", true));
    registerCrossover();
}

}  // namespace kvbench
