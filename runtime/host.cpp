// MaxAPI: classes, instances, typed dispatch, outlets, proxies, the
// console and memory blocks, plus the Host and Box of the C++ API.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "kv/detail.hpp"
#include "kv/runtime.hpp"

namespace kv {

namespace {

struct DlClose {
    void operator()(void* h) const {
        if (h) dlclose(h);
    }
};

struct Plugin {
    std::string path;
    // Members are destroyed in reverse order, so cls goes first and the library closes after it.
    // Swapping the two would leave a class record whose function pointers lead into unmapped code.
    std::unique_ptr<void, DlClose> handle;
    std::unique_ptr<kv_class> cls;
    long instances = 0;
};

// sym.s_name points into text, so a record must stay where it was built. Copying or moving one
// could leave s_name pointing at the old string's characters.
struct SymbolRec {
    std::string text;
    t_symbol sym;
};

// Symbols live as long as the process: atoms anywhere may point at them.
std::unordered_map<std::string, std::unique_ptr<SymbolRec>>& symbolTable() {
    static auto* table = new std::unordered_map<std::string, std::unique_ptr<SymbolRec>>;
    return *table;
}

constexpr int kMaxCodes = 8;
constexpr long kMaxInlets = 256;
constexpr size_t kMaxAtoms = 32767;  // counts travel as 16-bit integers

std::string vformat(const char* fmt, va_list ap) {
    if (!fmt) return "";
    // Measuring the length uses up an argument list, so the first pass runs on a copy and ap stays
    // fresh for the second. A negative result, meaning a format failure, gives the same empty
    // string as empty output.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return "";
    std::string s(static_cast<size_t>(n), '\0');
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

// Collects the codes of a variadic registration call, where first is the last named parameter and
// the rest follow as ints. The caller ends the list with A_NOTHING; the result holds eight codes
// at most. If first is already A_NOTHING, the list is empty.
std::vector<short> readCodes(int first, va_list ap) {
    std::vector<short> codes;
    short c = static_cast<short>(first);
    while (c != A_NOTHING && codes.size() < kMaxCodes) {
        codes.push_back(c);
        c = static_cast<short>(va_arg(ap, int));
    }
    return codes;
}

std::string codesText(const std::vector<short>& codes) {
    std::string s;
    for (short c : codes) s += ' ' + std::to_string(c);
    return s;
}

bool isNumber(const t_atom& a) { return a.a_type == A_LONG || a.a_type == A_FLOAT; }

double numberOf(const t_atom& a) {
    return a.a_type == A_LONG ? static_cast<double>(a.a_w.w_long) : static_cast<double>(a.a_w.w_float);
}

// A float given where an integer is due is truncated toward zero, held to
// the 32-bit range; NaN gives 0.
t_int32 truncateToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<t_int32>(v);
}

t_int32 intOf(const t_atom& a) { return a.a_type == A_LONG ? a.a_w.w_long : truncateToInt(a.a_w.w_float); }

// A message's atoms, wherever they live.
struct AtomSpan {
    const t_atom* p;
    size_t n;
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    const t_atom& operator[](size_t i) const { return p[i]; }
};

// One argument converted by its type code.
struct Arg {
    // convertArgs fills this by position, as in {Arg::Double, 0, 2.5, nullptr}, so the order of
    // the members matters. Only the member that kind names is passed on to the plug-in.
    enum Kind { Int, Double, Sym } kind;
    t_int32 i = 0;
    double d = 0;
    t_symbol* s = nullptr;
};

// Calls fn through the signature that the converted arguments spell out:
// (self, args...) for a method, (args...) for a constructor.
template <class R, class... Done>
R callTyped(method fn, void* self, const Arg* args, size_t n, Done... done) {
    // Each recursion moves one Arg into the parameter pack, and the last step casts fn to the
    // finished signature. A method with an Int and then a Double is called as R (*)(void*,
    // t_int32, double). A null self means a constructor, which takes no leading pointer.
    if (n == 0) {
        if (self) return reinterpret_cast<R (*)(void*, Done...)>(fn)(self, done...);
        return reinterpret_cast<R (*)(Done...)>(fn)(done...);
    }
    // This bound ends the template recursion. With three kinds per position it yields 1 + 3 + 9 +
    // 27 = 40 argument lists for each return type. A longer list would return R() without calling
    // fn, so callWithCodes checks the count first.
    if constexpr (sizeof...(Done) < 3) {
        switch (args->kind) {
        case Arg::Int: return callTyped<R>(fn, self, args + 1, n - 1, done..., args->i);
        case Arg::Double: return callTyped<R>(fn, self, args + 1, n - 1, done..., args->d);
        case Arg::Sym: return callTyped<R>(fn, self, args + 1, n - 1, done..., args->s);
        }
    }
    return R();
}

}  // namespace

struct Host::Impl {
    std::vector<std::string> added;  // latest first
    std::map<std::string, std::unique_ptr<Plugin>> plugins;
    // The C functions a plug-in calls have no parameter for the host's current work, so these
    // pointers carry it. Null means that no such work is going on, and the functions that need it
    // then report a host error.
    kv_class* loading = nullptr;     // the class main is registering
    Box* constructing = nullptr;     // the box whose constructor runs
    Chain* building = nullptr;       // the chain a "dsp" message fills
    void* buildingOwner = nullptr;
    std::set<Chain*> chains;
};

Host& Host::get() {
    static Host* host = new Host;  // never destroyed: boxes in statics may outlive main
    return *host;
}

Host::Host() : impl_(std::make_unique<Impl>()) {}
Host::~Host() = default;

// A new folder affects later loads only: loadClass answers from the loaded plug-ins before it
// looks at any folder.
void Host::addSearchPath(const std::string& dir) { impl_->added.insert(impl_->added.begin(), dir); }

namespace {

// The plug-ins beside this library: <its folder>/kv in an installed tree
// (PREFIX/lib/kv), else <its folder>/../externals (the build's folders).
std::string defaultPluginFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&defaultPluginFolder), &info) == 0 || !info.dli_fname) return "externals";
    const std::filesystem::path lib = std::filesystem::path(info.dli_fname).parent_path();
    // With an error code the folder test reports a failure as false instead of throwing, and the
    // build's folder is used.
    std::error_code ec;
    if (std::filesystem::is_directory(lib / "kv", ec)) return (lib / "kv").lexically_normal().string();
    return (lib / ".." / "externals").lexically_normal().string();
}

}  // namespace

// The order decides which file wins when two folders hold the same class: added folders first,
// then KV_PATH from left to right, then the built-in folder.
std::vector<std::string> Host::searchPath() const {
    std::vector<std::string> dirs = impl_->added;
    if (const char* env = std::getenv("KV_PATH")) {
        std::string list = env;
        size_t start = 0;
        // Empty entries are skipped. For "a::b", start 0 and end 1 give "a", start 2 equals end 2
        // and adds nothing, and start 3 with end 4 gives "b". start then becomes 5, past the size
        // of 4, and the loop ends.
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) dirs.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    static const std::string builtIn = defaultPluginFolder();
    dirs.push_back(builtIn);
    return dirs;
}

void Host::record(Event e) {
    // The sink must see the event before it is moved into the list, since afterwards its text and
    // atoms may be gone.
    if (sink_) sink_(e);
    if (keepEvents_) events_.push_back(std::move(e));
}

void Host::hostError(const std::string& text) {
    Event e;
    e.kind = Event::Error;
    e.text = "host: " + text;
    record(std::move(e));
}

// Hands over the kept events and leaves the list empty, so each event is returned once.
// consoleLines reads the same list without clearing it and finds nothing after this call.
std::vector<Event> Host::takeEvents() {
    std::vector<Event> out;
    out.swap(events_);
    return out;
}

std::vector<std::string> Host::consoleLines() const {
    std::vector<std::string> lines;
    for (const Event& e : events_)
        if (e.kind != Event::Outlet) lines.push_back(formatEvent(e));
    return lines;
}

namespace {

// A class name becomes a file name: nothing in it may leave the folder.
bool safeClassName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

}  // namespace

Result<const ClassInfo*> Host::loadClass(const std::string& name) {
    Result<const ClassInfo*> r;
    // A class is loaded once and its main runs once. The returned pointer leads into the Plugin's
    // own heap record, so it stays valid until unloadClass erases the entry.
    auto it = impl_->plugins.find(name);
    if (it != impl_->plugins.end()) {
        r.value = &it->second->cls->info;
        return r;
    }
    if (!safeClassName(name)) {
        r.error = "not a class name: \"" + name + "\"";
        return r;
    }
    std::string path;
    for (const std::string& dir : searchPath()) {
        std::string candidate = dir + "/" + name + ".so";
        if (access(candidate.c_str(), R_OK) == 0) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) {
        r.error = "no class named \"" + name + "\" in the search path";
        return r;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->path = path;
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, rather than at a
    // later call. RTLD_LOCAL keeps a plug-in's symbols out of the global scope; they all export
    // main, so the names would otherwise meet.
    plugin->handle.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!plugin->handle) {
        const char* why = dlerror();
        r.error = "cannot load " + path + ": " + (why ? why : "unknown reason");
        return r;
    }
    void* entry = dlsym(plugin->handle.get(), "main");
    if (!entry) {
        r.error = path + " has no main";
        return r;
    }
    plugin->cls = std::make_unique<kv_class>();
    plugin->cls->info.name = name;
    // main registers the class through setup, addmess and the like, which write into this record.
    // Outside this window they find null and refuse.
    impl_->loading = plugin->cls.get();
    reinterpret_cast<int (*)()>(entry)();
    impl_->loading = nullptr;
    // setup is what sets the constructor, so a refused or absent setup ends here. The plug-in is
    // then destroyed and its library closed, and since nothing was stored, the next request tries
    // the file again.
    if (!plugin->cls->info.ctor) {
        r.error = path + " registered no class";
        return r;
    }
    r.value = &plugin->cls->info;
    impl_->plugins.emplace(name, std::move(plugin));
    return r;
}

Result<bool> Host::unloadClass(const std::string& name) {
    Result<bool> r;
    auto it = impl_->plugins.find(name);
    if (it == impl_->plugins.end()) {
        r.error = "\"" + name + "\" is not loaded";
    } else if (it->second->instances > 0) {
        r.error = "\"" + name + "\" still has instances";
    } else {
        impl_->plugins.erase(it);
        r.value = true;
    }
    return r;
}

namespace {

constexpr size_t kMaxTyped = 3;  // typed arguments a method may take
constexpr size_t kStackAtoms = 64;

// Converts args by codes into out[0 .. codes.size()); on a mismatch posts
// one error and returns false.
bool convertArgs(const std::string& cls, const char* what, const std::vector<short>& codes, AtomSpan args,
                 Arg* out) {
    // Walks the codes, not the arguments: extra arguments are ignored. Only A_DEFLONG may be
    // missing and then gives 0. For codes A_LONG, A_FLOAT and arguments 3.9 2, out becomes Int 3
    // and Double 2.0. Messages count arguments from 1.
    for (size_t k = 0; k < codes.size(); ++k) {
        short code = codes[k];
        bool have = k < args.size();
        switch (code) {
        case A_LONG:
        case A_DEFLONG:
        case A_FLOAT:
            if (!have) {
                if (code != A_DEFLONG) {
                    error("%s: %s: argument %zu is missing", cls.c_str(), what, k + 1);
                    return false;
                }
                out[k] = {Arg::Int, 0, 0, nullptr};
            } else if (!isNumber(args[k])) {
                error("%s: %s: argument %zu should be a number, not \"%s\"", cls.c_str(), what, k + 1,
                      formatAtom(args[k]).c_str());
                return false;
            } else if (code == A_FLOAT) {
                out[k] = {Arg::Double, 0, numberOf(args[k]), nullptr};
            } else {
                out[k] = {Arg::Int, intOf(args[k]), 0, nullptr};
            }
            break;
        case A_SYM:
            if (!have || args[k].a_type != A_SYM) {
                error("%s: %s: argument %zu should be a symbol", cls.c_str(), what, k + 1);
                return false;
            }
            out[k] = {Arg::Sym, 0, 0, args[k].a_w.w_sym};
            break;
        default:
            Host::get().hostError(cls + ": " + what + ": unsupported argument-type code " +
                                  std::to_string(code));
            return false;
        }
    }
    return true;
}

// Calls a method or constructor as its codes say. Returns the
// constructor's result (methods: a non-null token on success).
void* callWithCodes(const std::string& cls, const char* what, method fn, void* self,
                    const std::vector<short>& codes, t_symbol* sel, AtomSpan args) {
    // A_GIMME counts only as the first code. The handler then gets the selector and the whole atom
    // array, and no conversion takes place.
    if (!codes.empty() && codes[0] == A_GIMME) {
        // argc is passed as a short, so a longer list is refused here; 32768 atoms would turn into
        // a negative count.
        if (args.size() > kMaxAtoms) {
            error("%s: %s: too many arguments (%zu)", cls.c_str(), what, args.size());
            return nullptr;
        }
        // handlers take a non-const array: they get a copy, on the stack when it is small
        t_atom small[kStackAtoms];
        std::vector<t_atom> large;
        t_atom* argv = small;
        if (args.size() > kStackAtoms) {
            large.assign(args.p, args.p + args.size());
            argv = large.data();
        } else if (args.size() > 0) {
            std::copy(args.p, args.p + args.size(), small);
        }
        short argc = static_cast<short>(args.size());
        if (argc == 0) argv = nullptr;
        if (self) {
            reinterpret_cast<void (*)(void*, t_symbol*, short, t_atom*)>(fn)(self, sel, argc, argv);
            return self;
        }
        return reinterpret_cast<void* (*)(t_symbol*, short, t_atom*)>(fn)(sel, argc, argv);
    }
    // This check keeps converted within its three slots and the call within what callTyped can
    // spell out.
    if (codes.size() > kMaxTyped) {
        Host::get().hostError(cls + ": " + what + ": more than three typed arguments");
        return nullptr;
    }
    Arg converted[kMaxTyped];
    if (!convertArgs(cls, what, codes, args, converted)) return nullptr;
    if (self) {
        // A method's own result is not used. Returning self tells the caller that the call was
        // made, while null means that it was refused.
        callTyped<void>(fn, self, converted, codes.size());
        return self;
    }
    return callTyped<void*>(fn, nullptr, converted, codes.size());
}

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
    const ClassInfo* info = loaded.value;
    Atoms args(atoms.begin() + 1, atoms.end());
    // The box must exist before the constructor runs, because newobject attaches the instance
    // record to it and the outlet and proxy calls find it through that record.
    auto box = std::unique_ptr<Box>(new Box(info));
    // The previous value is put back afterwards, so a constructor that itself creates a box can go
    // on with its own newobject.
    Box* outer = impl_->constructing;
    impl_->constructing = box.get();
    void* made = callWithCodes(name, "new", info->ctor, nullptr, info->ctorCodes, atoms[0].a_w.w_sym,
                               {args.data(), args.size()});
    impl_->constructing = outer;
    // The constructor has to return the very record newobject gave it. Otherwise release frees
    // what was made so far, and the plug-in's destructor does not run because alive_ is still
    // false.
    if (!made || made != box->obj_) {
        if (made && made != box->obj_) hostError(name + ": the constructor returned a foreign record");
        box->release();
        r.error = name + ": no object created";
        return r;
    }
    box->alive_ = true;
    // Balanced by the decrement in ~Box, which also happens only for a box that became alive.
    // unloadClass relies on this count.
    impl_->plugins.at(name)->instances++;
    r.value = std::move(box);
    return r;
}

// ---------------------------------------------------------------- Box

Box::Box(const ClassInfo* cls) : cls_(cls) {}

Box::~Box() {
    if (alive_) {
        // The plug-in's destructor comes first, while the record, outlets and proxies are still
        // there for it to use. release frees them afterwards.
        if (cls_->dtor) reinterpret_cast<void (*)(void*)>(cls_->dtor)(obj_);
        auto& plugins = Host::get().impl().plugins;
        auto it = plugins.find(cls_->name);
        if (it != plugins.end()) it->second->instances--;
    }
    release();
}

void Box::release() {
    // Chains must let go of the record before it is freed, since their entries may still refer to
    // it. obj_ is set to null below, so a second release does nothing harmful: free accepts null.
    if (obj_) detail::dropFromChains(obj_);
    std::free(obj_);
    obj_ = nullptr;
    outlets_.clear();
    proxies_.clear();
    alive_ = false;
}

int Box::signalInlets() const {
    // Only a signal class's record is read as a t_pxobject. The record starts zeroed, so z_nin is
    // 0 until z_dsp_setup sets it.
    if (!cls_->isSignal || !obj_) return 0;
    return static_cast<const t_pxobject*>(obj_)->z_nin;
}

int Box::signalOutlets() const {
    return static_cast<int>(std::count_if(outlets_.begin(), outlets_.end(),
                                          [](const auto& o) { return o->signal; }));
}

int Box::inlets() const {
    // There is at least one inlet, and the highest proxy number can raise the count. Two signal
    // inlets and a proxy for inlet 3 give max(2, 3 + 1) = 4.
    long n = std::max(1, signalInlets());
    for (const ProxyRec& p : proxies_) n = std::max(n, p.n + 1);
    return static_cast<int>(n);
}

void Box::setInlet(int inlet) {
    if (cls_->isSignal && obj_) static_cast<t_pxobject*>(obj_)->z_in = inlet;
    // Two passes are needed because several proxies may share one location. With proxies 1 and 2
    // on the same location and inlet 1, a single loop would write 1 for the first and clear it
    // again for the second.
    for (const ProxyRec& p : proxies_) *p.loc = 0;
    for (const ProxyRec& p : proxies_)
        if (p.n == inlet) *p.loc = inlet;
}

void Box::send(int inlet, t_symbol* selector, const Atoms& args) { send(inlet, selector, args.data(), args.size()); }

void Box::send(int inlet, t_symbol* selector, const t_atom* argv, size_t argc) {
    if (!alive_ || !selector || (argc > 0 && !argv)) return;
    if (inlet < 0 || inlet >= inlets()) {
        error("%s: no inlet %d", cls_->name.c_str(), inlet);
        return;
    }
    // The inlet number is stored before the method runs so that the plug-in can read it, and goes
    // back to 0 afterwards for calls that come with no inlet.
    setInlet(inlet);
    dispatch(selector, argv, argc);
    setInlet(0);
}

void Box::dispatch(t_symbol* sel, const t_atom* argv, size_t argc) {
    const char* cls = cls_->name.c_str();
    AtomSpan args{argv, argc};
    static t_symbol* const sBang = gensym("bang");
    static t_symbol* const sInt = gensym("int");
    static t_symbol* const sFloat = gensym("float");
    static t_symbol* const sList = gensym("list");

    // Without an addbang handler the message goes on to the general lookup below, where a method
    // registered under the name "bang" can still take it.
    if (sel == sBang && cls_->bang) {
        reinterpret_cast<void (*)(void*)>(cls_->bang)(obj_);
        return;
    }
    if (sel == sInt || sel == sFloat) {
        if (args.empty() || !isNumber(args[0])) {
            error("%s: %s needs a number", cls, sel->s_name);
            return;
        }
        const t_atom& a = args[0];
        // The atom's type counts as well as the selector. "int 2.7" is not an integer message: it
        // goes to the float method as 2.7, or, if there is none, to the int method as 2. "float 5"
        // prefers the float method too and arrives as 5.0.
        bool isInt = sel == sInt && a.a_type == A_LONG;
        method preferred = isInt ? cls_->intMethod : cls_->floatMethod;
        if (preferred && isInt) {
            reinterpret_cast<void (*)(void*, t_int32)>(preferred)(obj_, a.a_w.w_long);
        } else if (preferred) {
            reinterpret_cast<void (*)(void*, double)>(preferred)(obj_, numberOf(a));
        } else if (isInt && cls_->floatMethod) {
            reinterpret_cast<void (*)(void*, double)>(cls_->floatMethod)(obj_, numberOf(a));
        } else if (!isInt && cls_->intMethod) {
            reinterpret_cast<void (*)(void*, t_int32)>(cls_->intMethod)(obj_, intOf(a));
        } else if (const MethodInfo* list = cls_->find(sList)) {
            // no number handler: a number is a list of one
            callWithCodes(cls_->name, sList->s_name, list->fn, obj_, list->codes, sList, {&a, 1});
        } else {
            error("%s: doesn't understand \"%s\"", cls, sel->s_name);
        }
        return;
    }
    const MethodInfo* m = cls_->find(sel);
    // A list of one number falls back to the number handlers when the class has no list method.
    // This cannot loop, because the number branch returns to lists only if such a method exists.
    if (!m && sel == sList && args.size() == 1 && isNumber(args[0])) {
        dispatch(args[0].a_type == A_LONG ? sInt : sFloat, argv, argc);
        return;
    }
    if (!m) {
        error("%s: doesn't understand \"%s\"", cls, sel->s_name);
        return;
    }
    // A method marked A_CANT has a signature that the codes don't describe, so a call built from
    // them would pass the wrong arguments. The host calls such methods directly, as assist does.
    if (std::find(m->codes.begin(), m->codes.end(), A_CANT) != m->codes.end()) {
        error("%s: \"%s\" is sent by the host only", cls, sel->s_name);
        return;
    }
    callWithCodes(cls_->name, sel->s_name, m->fn, obj_, m->codes, sel, args);
}

void Box::send(std::string_view message) {
    auto m = parseMessage(message);
    if (!m) {
        Host::get().hostError(m.error);
        return;
    }
    send(m.value);
}

void Box::bang(int inlet) {
    static t_symbol* const sBang = gensym("bang");
    send(inlet, sBang, nullptr, 0);
}

void Box::sendInt(int inlet, t_int32 v) {
    static t_symbol* const sInt = gensym("int");
    t_atom a = intAtom(v);
    send(inlet, sInt, &a, 1);
}

void Box::sendFloat(int inlet, double v) {
    static t_symbol* const sFloat = gensym("float");
    // The value is rounded to a float before it is sent, so even a method taking a double receives
    // 0.1 as about 0.1000000015.
    t_atom a = floatAtom(static_cast<float>(v));
    send(inlet, sFloat, &a, 1);
}

std::string Box::assist(long kind, long index) {
    if (!alive_) return "";
    const MethodInfo* m = cls_->find(gensym("assist"));
    if (!m) return "";
    char text[512] = {0};
    // This goes past dispatch, which would refuse an A_CANT method, and uses a fixed signature.
    // The box itself is the second argument, and the plug-in writes its answer into text; if it
    // writes nothing, the result is empty.
    reinterpret_cast<void (*)(void*, void*, long, long, char*)>(m->fn)(obj_, this, kind, index, text);
    text[sizeof text - 1] = '\0';
    return text;
}

const MethodInfo* ClassInfo::find(t_symbol* sel) const {
    for (const MethodInfo& m : messages)
        if (m.sym == sel) return &m;
    return nullptr;
}

// ---------------------------------------------------------------- detail

namespace detail {

Box* boxOf(void* x) { return x ? static_cast<Box*>(static_cast<t_object*>(x)->o_box) : nullptr; }

void markSignalClass() {
    kv_class* c = Host::get().impl().loading;
    if (!c) {
        Host::get().hostError("z_add_signalmethod outside a plug-in's main");
        return;
    }
    c->info.isSignal = true;
    c->info.record.push_back("z_add_signalmethod");
}

void chainAppend(t_perfroutine f, long argc, const t_int* argv) {
    auto& impl = Host::get().impl();
    if (!impl.building) {
        Host::get().hostError("dsp_add outside a \"dsp\" message");
        return;
    }
    // The owner is stored along with the routine so that dropOwner can later find the entries of a
    // box that is going away.
    impl.building->append(impl.buildingOwner, f, argc, argv);
}

void dropFromChains(void* owner) {
    // Visits all registered chains, since nothing here records which of them the owner has joined.
    for (Chain* c : Host::get().impl().chains) c->dropOwner(owner);
}

// The set holds plain pointers and dropFromChains follows each of them, so a chain has to be taken
// out before it is destroyed.
void registerChain(Chain* c, bool add) {
    auto& chains = Host::get().impl().chains;
    if (add)
        chains.insert(c);
    else
        chains.erase(c);
}

void beginBuild(Chain* c, void* owner) {
    Host::get().impl().building = c;
    Host::get().impl().buildingOwner = owner;
}

}  // namespace detail

}  // namespace kv

// ---------------------------------------------------------------- C API

using kv::Host;

namespace {

kv_class* loadingClass(const char* op) {
    kv_class* c = Host::get().impl().loading;
    if (!c) Host::get().hostError(std::string(op) + " outside a plug-in's main");
    return c;
}

void addMethod(kv_class* c, const char* name, method f, std::vector<short> codes) {
    kv::MethodInfo m;
    m.name = name;
    m.sym = gensym(name);
    m.fn = f;
    m.codes = std::move(codes);
    c->info.record.push_back("addmess " + m.name + kv::codesText(m.codes));
    // The first registration of a name wins. A repeated one is still written to the record but
    // does not replace the method.
    if (!c->info.find(m.sym)) c->info.messages.push_back(std::move(m));
}

}  // namespace

extern "C" {

void setup(t_class** ident, method makefun, method freefun, long size, method /*menufun*/, int type, ...) {
    kv_class* c = loadingClass("setup");
    if (!c) return;
    va_list ap;
    va_start(ap, type);
    std::vector<short> codes = kv::readCodes(type, ap);
    va_end(ap);
    // newobject writes the class and box pointers into the start of the record, so a size below
    // t_object could not hold them. Returning here leaves ctor null, and loadClass then reports
    // that no class was registered.
    if (!makefun || size < static_cast<long>(sizeof(t_object))) {
        Host::get().hostError(c->info.name + ": setup without a constructor or with a record too small");
        return;
    }
    c->info.ctor = makefun;
    c->info.dtor = freefun;
    c->info.size = size;
    c->info.ctorCodes = codes;
    c->info.record.push_back("setup" + kv::codesText(codes));
    if (ident) *ident = c;
}

void addmess(method f, const char* name, int type, ...) {
    kv_class* c = loadingClass("addmess");
    if (!c || !f || !name) return;
    va_list ap;
    va_start(ap, type);
    std::vector<short> codes = kv::readCodes(type, ap);
    va_end(ap);
    addMethod(c, name, f, std::move(codes));
}

void addbang(method f) {
    if (kv_class* c = loadingClass("addbang")) {
        c->info.bang = f;
        c->info.record.push_back("addbang");
    }
}

void addint(method f) {
    if (kv_class* c = loadingClass("addint")) {
        c->info.intMethod = f;
        c->info.record.push_back("addint");
    }
}

void addfloat(method f) {
    if (kv_class* c = loadingClass("addfloat")) {
        c->info.floatMethod = f;
        c->info.record.push_back("addfloat");
    }
}

void finder_addclass(const char* category, const char* classname) {
    if (kv_class* c = loadingClass("finder_addclass")) {
        std::string cat = category ? category : "", name = classname ? classname : "";
        c->info.categories.push_back(cat);
        c->info.finderNames.push_back(name);
        c->info.record.push_back("finder_addclass " + cat + " " + name);
    }
}

void* newobject(t_class* cls) {
    auto& impl = Host::get().impl();
    kv::Box* box = impl.constructing;
    // The class given must be the one whose box is under construction, because its size decides
    // how much memory the record gets.
    if (!box || !cls || &cls->info != &box->classInfo()) {
        Host::get().hostError("newobject outside its class's constructor");
        return nullptr;
    }
    if (box->obj_) return box->obj_;  // a second call gets the same record
    // Zeroed memory gives the constructor a known start: fields it leaves alone read as 0 or null.
    void* rec = std::calloc(1, static_cast<size_t>(cls->info.size));
    if (!rec) return nullptr;
    static_cast<t_object*>(rec)->o_class = cls;
    static_cast<t_object*>(rec)->o_box = box;
    box->obj_ = rec;
    return rec;
}

void* outlet_new(void* x, const char* type) {
    kv::Box* box = kv::detail::boxOf(x);
    if (!box) {
        Host::get().hostError("outlet_new without an instance");
        return nullptr;
    }
    // Each outlet has its own heap block, so the pointer the plug-in keeps stays valid when the
    // vector grows. The box owns it until release.
    auto o = std::make_unique<kv_outlet>();
    o->box = box;
    o->ordinal = static_cast<int>(box->outlets_.size());
    o->signal = type && std::strcmp(type, "signal") == 0;
    box->outlets_.push_back(std::move(o));
    return box->outlets_.back().get();
}

void* listout(void* x) { return outlet_new(x, nullptr); }

namespace {

void* sendOut(void* o, t_symbol* sel, short argc, const t_atom* argv) {
    auto* out = static_cast<kv_outlet*>(o);
    if (!out) return nullptr;
    if (argc < 0 || (argc > 0 && !argv)) {
        Host::get().hostError(out->box->classInfo().name + ": outlet message with a bad atom count");
        return nullptr;
    }
    Host& host = Host::get();
    // When nobody wants events the message counts as sent, and the cost of copying its atoms is
    // saved.
    if (!host.wantsEvents()) return o;
    kv::Event e;
    e.kind = kv::Event::Outlet;
    e.box = out->box;
    // Outlets are created from right to left but numbered from the left. Of three, the first
    // created has ordinal 0 and is outlet 3 - 1 - 0 = 2, the last is outlet 0. This is worked out
    // at each send, since a constructor may still add outlets.
    e.outlet = out->box->outlets() - 1 - out->ordinal;
    e.selector = sel;
    e.atoms.assign(argv, argv + argc);
    host.record(std::move(e));
    return o;
}

}  // namespace

void* outlet_list(void* o, t_symbol* /*s*/, short argc, t_atom* argv) {
    static t_symbol* const sList = gensym("list");
    return sendOut(o, sList, argc, argv);
}

void* outlet_anything(void* o, t_symbol* s, short argc, t_atom* argv) {
    return sendOut(o, s ? s : gensym(""), argc, argv);
}

void* outlet_float(void* o, double f) {
    static t_symbol* const sFloat = gensym("float");
    t_atom a = kv::floatAtom(static_cast<float>(f));
    return sendOut(o, sFloat, 1, &a);
}

void* proxy_new(void* x, long n, t_int32* stuffloc) {
    kv::Box* box = kv::detail::boxOf(x);
    // Inlet 0 exists without a proxy, so numbers run from 1 to 255. setInlet writes through
    // stuffloc on every message, so the location must live as long as the box; a field of the
    // instance record does.
    if (!box || !stuffloc || n < 1 || n >= kv::kMaxInlets) {
        Host::get().hostError("proxy_new with a bad instance, inlet number or location");
        return nullptr;
    }
    box->proxies_.push_back({n, stuffloc});
    return stuffloc;
}

t_symbol* gensym(const char* s) {
    std::string text = s ? s : "";
    auto& table = kv::symbolTable();
    auto it = table.find(text);
    if (it == table.end()) {
        auto rec = std::make_unique<kv::SymbolRec>();
        rec->text = text;
        // s_name points at the record's own string, not at s, so callers may pass a temporary
        // buffer. The record is on the heap and stays put when the table rehashes.
        rec->sym.s_name = rec->text.c_str();
        it = table.emplace(text, std::move(rec)).first;
    }
    return &it->second->sym;
}

void post(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kv::Event e;
    e.kind = kv::Event::Post;
    e.text = kv::vformat(fmt, ap);
    va_end(ap);
    // Text posted while main runs also goes into the class's record, in order with its
    // registration calls.
    if (kv_class* c = Host::get().impl().loading) c->info.record.push_back("post " + e.text);
    Host::get().record(std::move(e));
}

void error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kv::Event e;
    e.kind = kv::Event::Error;
    e.text = kv::vformat(fmt, ap);
    va_end(ap);
    if (kv_class* c = Host::get().impl().loading) c->info.record.push_back("error " + e.text);
    Host::get().record(std::move(e));
}

void* sysmem_newptr(long size) {
    Host& host = Host::get();
    if (host.takeFailAllocation() || size < 0) return nullptr;
    // A size of 0 still allocates one byte, so a null result always means failure. Only blocks
    // really handed out are counted, and sysmem_freeptr takes one off for each non-null pointer,
    // which keeps the count level.
    void* p = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (p) host.countBlock(1);
    return p;
}

void sysmem_freeptr(void* ptr) {
    if (!ptr) return;
    std::free(ptr);
    Host::get().countBlock(-1);
}

// Does nothing because the instance record belongs to the box: Box::release frees it after the
// destructor returns, and freeing it here as well would free it twice.
void notify_free(void* /*x*/) {}

}  // extern "C"
