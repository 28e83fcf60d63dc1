// The signal chain, modelled on Pd's d_ugen.c: "dsp" fills a flat list of
// (perform routine, argument block) entries; each tick walks it.
#include "chain.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <set>

#include "atoms.hpp"
#include "console.hpp"

namespace kv {

namespace {

constexpr long kMaxPerformArgs = 16;
constexpr int kMaxVector = 1 << 16;

constexpr unsigned kFlushBits = 0x8040;  // MXCSR flush-to-zero | denormals-are-zero

struct Chains {
    std::set<Chain*> all;           // every chain alive
    Chain* building = nullptr;      // the chain a "dsp" message fills
    void* buildingOwner = nullptr;  // the record whose "dsp" runs
};

Chains& chains() {
    static auto* c = new Chains;  // never freed: boxes in statics may outlive main
    return *c;
}

}  // namespace

// The DenormalScopes alive on this thread. While one lives the mode is
// set, so a chain ticked inside it neither reads nor writes the control
// register (reading it alone costs about 5 ns a vector). Initial-exec: one
// load from the thread pointer, no call; the 4 bytes fit the static TLS that
// glibc keeps spare for libraries opened later (Pd opening kvpd).
static thread_local int tScopes __attribute__((tls_model("initial-exec"))) = 0;

// Writing the control register stalls the pipeline, so it is written only
// when the bits are missing. A filter decaying into silence then costs what
// a busy one does.
DenormalScope::DenormalScope() {
#if defined(__SSE__)
    saved_ = _mm_getcsr();
    if ((saved_ & kFlushBits) != kFlushBits) {
        _mm_setcsr(saved_ | kFlushBits);
        changed_ = true;
    }
#endif
    ++tScopes;
}

DenormalScope::~DenormalScope() {
    --tScopes;
#if defined(__SSE__)
    if (changed_) _mm_setcsr(saved_);
#endif
}

Chain::Chain() { chains().all.insert(this); }

Chain::~Chain() { chains().all.erase(this); }

Result<bool> Chain::add(Box& box, float sr, int n, const SignalPorts& ports) {
    Result<bool> r;
    const ClassInfo& cls = box.classInfo();
    static t_symbol* const sDsp = intern("dsp");
    const MethodInfo* dsp = cls.find(sDsp);
    if (!cls.isSignal || !dsp || !box.object()) {
        r.error = cls.name + " is not a signal class";
        return r;
    }
    size_t nin = static_cast<size_t>(box.signalInlets()), nout = static_cast<size_t>(box.signalOutlets());
    if (ports.in.size() != nin || ports.out.size() != nout || ports.connected.size() != nin) {
        r.error = cls.name + " has " + std::to_string(nin) + " signal inlets and " + std::to_string(nout) +
                  " signal outlets";
        return r;
    }
    if (n < 1 || n > kMaxVector || !(sr > 0.0f)) {
        r.error = "vector size or sample rate out of range";
        return r;
    }
    for (float* p : ports.in)
        if (!p) r.error = "a signal inlet has no buffer";
    for (float* p : ports.out)
        if (!p) r.error = "a signal outlet has no buffer";
    if (!r.error.empty()) return r;

    std::vector<t_signal> records(nin + nout);
    std::vector<t_signal*> pointers(nin + nout);
    std::vector<short> counts(nin + nout, 1);
    for (size_t k = 0; k < nin + nout; ++k) {
        records[k] = {n, k < nin ? ports.in[k] : ports.out[k - nin], sr};
        pointers[k] = &records[k];
        if (k < nin) counts[k] = ports.connected[k];
    }
    dropOwner(box.object());
    Chains& c = chains();
    c.building = this;
    c.buildingOwner = box.object();
    reinterpret_cast<void (*)(void*, t_signal**, short*)>(dsp->fn)(box.object(), pointers.data(), counts.data());
    c.building = nullptr;
    c.buildingOwner = nullptr;
    r.value = true;
    return r;
}

void Chain::clear() { entries_.clear(); }

void Chain::append(void* owner, t_perfroutine f, long argc, const t_int* argv) {
    if (!f || argc < 0 || argc > kMaxPerformArgs) {
        console::hostError("dsp_add with a bad routine or argument count");
        return;
    }
    Entry e;
    e.owner = owner;
    e.words.reserve(static_cast<size_t>(argc) + 1);
    e.words.push_back(reinterpret_cast<t_int>(f));
    e.words.insert(e.words.end(), argv, argv + argc);
    entries_.push_back(std::move(e));
}

void Chain::dropOwner(void* owner) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [owner](const Entry& e) { return e.owner == owner; }),
                   entries_.end());
}

void Chain::tick() {
    auto run = [this] {
        for (Entry& e : entries_) {
            t_int* w = e.words.data();
            t_int* next = reinterpret_cast<t_perfroutine>(w[0])(w);
            if (next != w + e.words.size() && !reported_) [[unlikely]] {
                reported_ = true;
                console::hostError("a perform routine returned the wrong position");
            }
        }
    };
    if (flushDenormals_ && tScopes == 0) {
        DenormalScope flush;
        run();
    } else {
        run();
    }
}

void detail::ChainSurface::append(t_perfroutine f, long argc, const t_int* argv) {
    Chains& c = chains();
    if (!c.building) {
        console::hostError("dsp_add outside a \"dsp\" message");
        return;
    }
    c.building->append(c.buildingOwner, f, argc, argv);
}

void detail::ChainSurface::dropEverywhere(void* owner) {
    for (Chain* c : chains().all) c->dropOwner(owner);
}

}  // namespace kv
