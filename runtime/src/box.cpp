// The box: one instance made from its text, its inlets (signal inlets and
// proxies), its outlets, and messages delivered through its inlets.
#include "box.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "atoms.hpp"
#include "chain.hpp"
#include "console.hpp"
#include "dispatch.hpp"
#include "registry.hpp"

namespace kv {

namespace {

// Exclusive bound for proxy inlet numbers, so addProxy takes 1 to 255.
constexpr long kMaxInlets = 256;

Box* gConstructing = nullptr;  // the box whose constructor runs

}  // namespace

Result<std::unique_ptr<Box>> Host::newBox(std::string_view text) {
    Result<std::unique_ptr<Box>> r;
    Atoms atoms = parseAtoms(text);
    if (atoms.empty() || atoms[0].a_type != A_SYM) {
        r.error = "a box begins with a class name";
        return r;
    }
    std::string name = atoms[0].a_w.w_sym->s_name;
    auto loaded = loadClass(name);
    if (!loaded) {
        r.error = loaded.error;
        return r;
    }
    const ClassInfo& cls = *loaded.value;
    auto box = std::unique_ptr<Box>(new Box(&cls));
    // A constructor may itself create a box. Saving and restoring the outer one lets its later
    // newobject calls still find their own box.
    Box* outer = gConstructing;
    gConstructing = box.get();
    void* made = dispatch::construct(cls, atoms[0].a_w.w_sym, atoms.data() + 1, atoms.size() - 1);
    gConstructing = outer;
    // Only the record newRecord stored in the box counts as success; null means the constructor
    // refused.
    if (!made || made != box->obj_) {
        if (made) console::hostError(name + ": the constructor returned a foreign record");
        // alive_ is still false, so the class destructor does not run for a half-made instance.
        // This frees a record already handed out, and the release in ~Box then finds nothing left.
        box->release();
        r.error = name + ": no object created";
        return r;
    }
    // alive_ goes with exactly one counted instance, which ~Box takes back. Until it is set, send
    // and assist do nothing, even when called from the constructor.
    box->alive_ = true;
    registry::countInstance(cls, 1);
    r.value = std::move(box);
    return r;
}

Box::Box(const ClassInfo* cls) : cls_(cls) {}

Box::~Box() {
    if (alive_) {
        // Runs before release, while the record, its outlets and its proxies still exist for the
        // destructor to use.
        if (cls_->dtor) reinterpret_cast<void (*)(void*)>(cls_->dtor)(obj_);
        registry::countInstance(*cls_, -1);
    }
    release();
}

void Box::release() {
    // Chain entries are found by the record's address and must go before the memory does, or a
    // later tick would run a perform routine on a freed record.
    if (obj_) detail::ChainSurface::dropEverywhere(obj_);
    std::free(obj_);
    obj_ = nullptr;
    outlets_.clear();
    proxies_.clear();
    alive_ = false;
}

int Box::signalInlets() const {
    // The record of a signal class is read as a t_pxobject, whose z_nin holds the count; before
    // newobject there is no record to read.
    if (!cls_->isSignal || !obj_) return 0;
    return static_cast<const t_pxobject*>(obj_)->z_nin;
}

int Box::signalOutlets() const {
    return static_cast<int>(std::count_if(outlets_.begin(), outlets_.end(),
                                          [](const auto& o) { return o->signal; }));
}

// At least one inlet, and enough to reach the highest proxy number: one signal inlet with proxies
// 1 and 2 gives 3.
int Box::inlets() const {
    long n = std::max(1, signalInlets());
    for (const ProxyRec& p : proxies_) n = std::max(n, p.n + 1);
    return static_cast<int>(n);
}

// The inlet a message arrives at, as the record sees it: z_in for a signal
// class, each proxy's location for the proxy of that inlet.
void Box::setInlet(int inlet) {
    if (cls_->isSignal && obj_) static_cast<t_pxobject*>(obj_)->z_in = inlet;
    // Clearing takes its own pass because proxies may share one location. With proxies 1 and 2 on
    // the same variable, a single pass for inlet 1 would write 1 and then overwrite it with 0.
    for (const ProxyRec& p : proxies_) *p.loc = 0;
    for (const ProxyRec& p : proxies_)
        if (p.n == inlet) *p.loc = inlet;
}

void Box::send(int inlet, t_symbol* selector, const Atoms& args) { send(inlet, selector, args.data(), args.size()); }

void Box::send(int inlet, t_symbol* selector, const t_atom* argv, size_t argc) {
    if (!alive_ || !selector || (argc > 0 && !argv)) return;
    if (inlet < 0 || inlet >= inlets()) {
        console::error(cls_->name + ": no inlet " + std::to_string(inlet));
        return;
    }
    setInlet(inlet);
    dispatch::deliver(*cls_, obj_, selector, argv, argc);
    // Back to the leftmost inlet, so that code run outside a message does not read a stale number.
    setInlet(0);
}

void Box::send(std::string_view message) {
    auto m = parseMessage(message);
    if (!m) {
        console::hostError(m.error);
        return;
    }
    send(m.value);
}

void Box::bang(int inlet) {
    static t_symbol* const sBang = intern("bang");
    send(inlet, sBang, nullptr, 0);
}

void Box::sendInt(int inlet, t_int32 v) {
    static t_symbol* const sInt = intern("int");
    t_atom a = intAtom(v);
    send(inlet, sInt, &a, 1);
}

void Box::sendFloat(int inlet, double v) {
    static t_symbol* const sFloat = intern("float");
    t_atom a = floatAtom(static_cast<float>(v));
    send(inlet, sFloat, &a, 1);
}

std::string Box::assist(long kind, long index) {
    if (!alive_) return "";
    return dispatch::assist(*cls_, obj_, this, kind, index);
}

// ---------------------------------------------------------------- the plug-ins' calls

namespace detail {

Box* BoxSurface::of(void* x) { return x ? static_cast<Box*>(static_cast<t_object*>(x)->o_box) : nullptr; }

void* BoxSurface::newRecord(t_class* cls) {
    Box* box = gConstructing;
    // cls_ points at the info inside the t_class, so comparing addresses tells whether the
    // constructor asks for its own class.
    if (!box || !cls || &cls->info != box->cls_) {
        console::hostError("newobject outside its class's constructor");
        return nullptr;
    }
    if (box->obj_) return box->obj_;  // a second call gets the same record
    // Matches the std::free in Box::release; the size comes from the class's registration.
    void* rec = std::calloc(1, static_cast<size_t>(cls->info.size));
    if (!rec) return nullptr;
    static_cast<t_object*>(rec)->o_class = cls;
    // The back pointer of() reads to get from a record to its box, so outlets and proxies can be
    // added only after this.
    static_cast<t_object*>(rec)->o_box = box;
    // Stored at once, so the record is freed even if the constructor then fails.
    box->obj_ = rec;
    return rec;
}

kv_outlet* BoxSurface::addOutlet(void* x, const char* type) {
    Box* box = of(x);
    if (!box) {
        console::hostError("outlet_new without an instance");
        return nullptr;
    }
    auto o = std::make_unique<kv_outlet>();
    o->box = box;
    o->ordinal = static_cast<int>(box->outlets_.size());
    o->signal = type && std::strcmp(type, "signal") == 0;
    // The box owns the outlet. Holding it by pointer keeps the handle given to the plug-in valid
    // as the vector grows.
    box->outlets_.push_back(std::move(o));
    return box->outlets_.back().get();
}

void* BoxSurface::send(kv_outlet* out, t_symbol* sel, short argc, const t_atom* argv) {
    if (!out) return nullptr;
    if (argc < 0 || (argc > 0 && !argv)) {
        console::hostError(out->box->cls_->name + ": outlet message with a bad atom count");
        return nullptr;
    }
    // Skips building an event nobody takes, yet returns the outlet as a delivered message does.
    if (!console::wanted()) return out;
    Event e;
    e.kind = Event::Outlet;
    e.box = out->box;
    // Ordinals count from the right, events from the left: of three outlets the first created has
    // ordinal 0 and index 3 - 1 - 0 = 2, the last created index 0.
    e.outlet = out->box->outlets() - 1 - out->ordinal;
    e.selector = sel;
    e.atoms.assign(argv, argv + argc);
    console::record(std::move(e));
    return out;
}

void* BoxSurface::addProxy(void* x, long n, t_int32* loc) {
    Box* box = of(x);
    // Inlet 0 is the box's own, so proxies begin at 1.
    if (!box || !loc || n < 1 || n >= kMaxInlets) {
        console::hostError("proxy_new with a bad instance, inlet number or location");
        return nullptr;
    }
    // setInlet writes through loc on every delivered message, so the location must stay valid
    // until the box is released.
    box->proxies_.push_back({n, loc});
    return loc;
}

}  // namespace detail

}  // namespace kv
