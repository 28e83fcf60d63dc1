// The runtime's own cost, measured through kv.benchnull~, whose handlers
// and perform routine do nothing: the dispatch of one int, float or bang
// to an inlet (bound: the class's handler called directly), and one empty
// perform call per vector through kv::Runner (bound: a number-driven
// lowpass vector of the same size, of which it must stay under 5%).
#include "kv/runner.hpp"
#include "kvbench.hpp"

namespace kvbench {

namespace {

// Builds one box as a probe before registering anything: if that fails, a single skip entry
// carries the reason and no dispatch figure is added. Otherwise the direct calls go in first, then
// the send and convenience variants that name them as bounds, and last a lowpass pair if that
// class can be built too.
void registerDispatch() {
    std::string why;
    if (!tryBox("kv.benchnull~", &why)) {
        skip("kv.benchnull~ (runtime figures)", why);
        return;
    }
    const char* section = "Runtime: message dispatch";

    // the handlers called directly: what any dispatch must at least pay
    add({"bound/direct-int-call", "", "", 1, "message", 0, "", false}, [](benchmark::State& state) {
        // The lambda captures nothing, so the box and its error text are made afresh inside the
        // body, outside the timed loop.
        std::string err;
        auto box = tryBox("kv.benchnull~", &err);
        // SkipWithError returns void, so this one statement both marks the failure and leaves
        // before the timed loop is entered.
        if (!box) return state.SkipWithError(err.c_str());
        // The cast has to name the handler's real signature, object pointer first and then a
        // t_int32, because the compiler can't check a call made through a reinterpreted pointer.
        auto fn = reinterpret_cast<void (*)(void*, t_int32)>(box->classInfo().intMethod);
        void* obj = box->object();
        // Makes the compiler treat the pointer as used and unknown, so it can't reason about the
        // call's target.
        benchmark::DoNotOptimize(fn);
        // The baseline for report, read once the box exists so that the allocations of building it
        // come before the count.
        long a = allocations();
        t_int32 v = 0;
        for (auto _ : state) {
            // The mask cycles the argument through 0..1023: v = 1023 passes 1023 and v = 1024
            // passes 0 again.
            fn(obj, v++ & 1023);
            benchmark::ClobberMemory();
        }
        report(state, 1, a);
    });
    add({"bound/direct-float-call", "", "", 1, "message", 0, "", false}, [](benchmark::State& state) {
        std::string err;
        auto box = tryBox("kv.benchnull~", &err);
        if (!box) return state.SkipWithError(err.c_str());
        // The number is passed as a double, not a float; naming float here would pass the argument
        // in the wrong form.
        auto fn = reinterpret_cast<void (*)(void*, double)>(box->classInfo().floatMethod);
        void* obj = box->object();
        benchmark::DoNotOptimize(fn);
        long a = allocations();
        for (auto _ : state) {
            fn(obj, 0.5);
            benchmark::ClobberMemory();
        }
        report(state, 1, a);
    });
    add({"bound/direct-bang-call", "", "", 1, "message", 0, "", false}, [](benchmark::State& state) {
        std::string err;
        auto box = tryBox("kv.benchnull~", &err);
        if (!box) return state.SkipWithError(err.c_str());
        // A bang carries no value, so the handler receives the object pointer alone.
        auto fn = reinterpret_cast<void (*)(void*)>(box->classInfo().bang);
        void* obj = box->object();
        benchmark::DoNotOptimize(fn);
        long a = allocations();
        for (auto _ : state) {
            fn(obj);
            benchmark::ClobberMemory();
        }
        report(state, 1, a);
    });

    // Box::send with the selector and atoms made once, as a patch holds them
    struct Send {
        const char* name;
        // Has to equal, character for character, the name of one of the direct-call benchmarks
        // added above.
        const char* bound;
        int inlet;
        const char* selector;
        kv::Atoms args;
    };
    const Send sends[] = {
        {"runtime/int-to-inlet-1/send", "bound/direct-int-call", 1, "int", {kv::intAtom(5)}},
        {"runtime/float-to-inlet-1/send", "bound/direct-float-call", 1, "float", {kv::floatAtom(0.5f)}},
        {"runtime/bang-to-inlet-0/send", "bound/direct-bang-call", 0, "bang", {}},
    };
    for (const Send& s : sends) {
        // The lambda captures this copy by value, atoms included, so it doesn't depend on the
        // local array, which ends with this function. The name and selector pointers refer to
        // string literals and stay valid.
        Send c = s;
        add({c.name, c.bound, "", 1, "message", 0, section, true}, [c](benchmark::State& state) {
            std::string err;
            auto box = tryBox("kv.benchnull~", &err);
            if (!box) return state.SkipWithError(err.c_str());
            // Looked up before the loop, so the symbol table search is not part of the timed cost.
            t_symbol* sel = gensym(c.selector);
            long a = allocations();
            for (auto _ : state) {
                box->send(c.inlet, sel, c.args);
                benchmark::ClobberMemory();
            }
            report(state, 1, a);
        });
    }

    // the convenience calls, which take a number or nothing and find the
    // selector themselves
    auto convenience = [&](const char* name, const char* bound, void (*send)(kv::Box&)) {
        // Only the function pointer is captured, by value. Each timed pass therefore includes one
        // indirect call on top of the convenience call itself.
        add({name, bound, "", 1, "message", 0, section, false}, [send](benchmark::State& state) {
            std::string err;
            auto box = tryBox("kv.benchnull~", &err);
            if (!box) return state.SkipWithError(err.c_str());
            long a = allocations();
            for (auto _ : state) {
                send(*box);
                benchmark::ClobberMemory();
            }
            report(state, 1, a);
        });
    };
    // A lambda without captures converts to the plain function pointer that convenience takes;
    // adding a capture would stop this compiling.
    convenience("runtime/int-to-inlet-1/sendInt", "bound/direct-int-call", [](kv::Box& b) { b.sendInt(1, 5); });
    convenience("runtime/float-to-inlet-1/sendFloat", "bound/direct-float-call",
                [](kv::Box& b) { b.sendFloat(1, 0.5); });
    convenience("runtime/bang-to-inlet-0/bang", "bound/direct-bang-call", [](kv::Box& b) { b.bang(0); });

    // a real handler: the lowpass's cutoff at inlet 1
    if (tryBox("kv.flatlow~", &why)) {
        add({"bound/kv.flatlow~/direct-int-call", "", "", 1, "message", 0, "", false},
            [](benchmark::State& state) {
                std::string err;
                auto box = tryBox("kv.flatlow~", &err);
                if (!box) return state.SkipWithError(err.c_str());
                auto fn = reinterpret_cast<void (*)(void*, t_int32)>(box->classInfo().intMethod);
                void* obj = box->object();
                // A direct call bypasses the dispatch that would record the inlet, so it is
                // written by hand. The cast relies on the filter's record beginning with its
                // t_pxobject, as kv_cutoff_record lays it out.
                static_cast<t_pxobject*>(obj)->z_in = 1;  // as dispatch sets it for inlet 1
                long a = allocations();
                t_int32 v = 0;
                for (auto _ : state) {
                    // Varies the cutoff from 500 to 1523, so successive calls carry different
                    // values: v = 1023 gives 1523, v = 1024 gives 500 again.
                    fn(obj, 500 + (v++ & 1023));
                    benchmark::ClobberMemory();
                }
                report(state, 1, a);
            });
        add({"runtime/kv.flatlow~/int-to-inlet-1/send", "bound/kv.flatlow~/direct-int-call", "", 1, "message", 0,
             section, true},
            [](benchmark::State& state) {
                std::string err;
                auto box = tryBox("kv.flatlow~", &err);
                if (!box) return state.SkipWithError(err.c_str());
                t_symbol* sel = gensym("int");
                kv::Atoms args{kv::intAtom(500)};
                long a = allocations();
                for (auto _ : state) {
                    box->send(1, sel, args);
                    benchmark::ClobberMemory();
                }
                report(state, 1, a);
            });
    }
}

void registerPerVector() {
    std::string why;
    if (!tryBox("kv.benchnull~", &why)) return;  // already reported
    // Only whether the lowpass can be built is kept; the probe box itself is gone at the end of
    // this statement.
    const bool haveLowpass = static_cast<bool>(tryBox("kv.flatlow~", &why));
    for (int n : kSizes) {
        // For n = 64 this gives "kv.flatlow~/number/64". Without the lowpass the name is empty,
        // and the empty perform call is still measured.
        std::string bound = haveLowpass ? "kv.flatlow~/number/" + std::to_string(n) : "";
        for (bool ftz : {true, false}) {
            std::string name = std::string("runtime/empty-perform") + (ftz ? "" : "-no-ftz") + "/" + std::to_string(n);
            // Just one combination carries the 5% limit: denormal flushing on, at kTargetSize. The
            // others pass 0, as the message benchmarks do.
            double target = ftz && n == kTargetSize ? 0.05 : 0;
            add({name, bound, "", 1, "vector", target, "Runtime: one empty perform call per vector", true},
                [n, ftz](benchmark::State& state) {
                    std::string err;
                    auto box = tryBox("kv.benchnull~", &err);
                    if (!box) return state.SkipWithError(err.c_str());
                    kv::RunOptions how;
                    how.vs = n;
                    how.flushDenormals = ftz;
                    // The runner works on the box by reference. Being declared after it, the
                    // result is destroyed first, so the box outlives the runner.
                    auto r = kv::Runner::start(*box, {true, false}, how);
                    if (!r) return state.SkipWithError(r.error.c_str());
                    kv::Runner& runner = *r.value;
                    std::optional<FlushDenormals> held;  // the audio thread's mode, when on
                    // Built in place only when flushing is asked for, and held until the body
                    // ends, so the mode covers the whole loop. It matches the flag given to the
                    // runner above.
                    if (ftz) held.emplace();
                    // Read after the runner has started, which keeps its setup out of the
                    // per-vector allocation figure.
                    long a = allocations();
                    for (auto _ : state) {
                        runner.tick();
                        benchmark::ClobberMemory();
                    }
                    report(state, 1, a);
                });
        }
    }
}

}  // namespace

void registerRuntime() {
    // Goes first because it reports a kv.benchnull~ that can't be built; registerPerVector returns
    // silently in that case and relies on this report.
    registerDispatch();
    registerPerVector();
}

}  // namespace kvbench
