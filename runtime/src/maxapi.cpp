// MaxAPI's exported surface: the C functions of ext.h that the plug-ins
// call. Each reads its C arguments (type-code lists, printf formats) and
// hands the work to the part that owns it.
#include <cstdarg>
#include <cstdio>

#include "atoms.hpp"
#include "blocks.hpp"
#include "box.hpp"
#include "console.hpp"
#include "registry.hpp"

namespace {

// Turns a plug-in's C calls into calls on the registry, the boxes, the console and the block
// allocator. The variadic functions first gather their arguments into a C++ value, a code list or
// a formatted string; the others pass theirs on with small conversions. The registration calls
// take effect only while the loader runs a plug-in's main, because the registry files them under
// the class being loaded.
constexpr size_t kMaxCodes = 8;

std::string vformat(const char* fmt, va_list ap) {
    if (!fmt) return "";
    va_list copy;
    va_copy(copy, ap);
    // This pass only measures. It reads a copy, because a va_list that has been read cannot be
    // used again and the second pass needs ap.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A negative count is a formatting failure and zero an empty result; both give an empty
    // string.
    if (n <= 0) return "";
    std::string s(static_cast<size_t>(n), '\0');
    // The extra byte is for the terminator: 42 through "%d" measures 2, so s holds two characters
    // and vsnprintf may write three.
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

// A type-code list: first, then the variadic ones up to A_NOTHING.
std::vector<short> readCodes(int first, va_list ap) {
    std::vector<short> codes;
    short c = static_cast<short>(first);
    while (c != A_NOTHING && codes.size() < kMaxCodes) {
        codes.push_back(c);
        // Variadic shorts arrive promoted to int, so they are read as int and narrowed afterwards.
        c = static_cast<short>(va_arg(ap, int));
    }
    return codes;
}

// post and error: a console line, kept in the class's record too while
// its main runs.
void printLine(const char* kind, void (*emit)(std::string), const char* fmt, va_list ap) {
    std::string text = vformat(fmt, ap);
    kv::registry::noteConsole(std::string(kind) + " " + text);
    emit(std::move(text));
}

using kv::detail::BoxSurface;

}  // namespace

extern "C" {

void setup(t_class** ident, method makefun, method freefun, long size, method /*menufun*/, int type, ...) {
    va_list ap;
    va_start(ap, type);
    std::vector<short> codes = readCodes(type, ap);
    va_end(ap);
    kv::registry::setup(ident, makefun, freefun, size, std::move(codes));
}

void addmess(method f, const char* name, int type, ...) {
    va_list ap;
    va_start(ap, type);
    std::vector<short> codes = readCodes(type, ap);
    va_end(ap);
    kv::registry::addMethod(name, f, std::move(codes));
}

void addbang(method f) { kv::registry::addHandler("addbang", &kv::ClassInfo::bang, f); }

void addint(method f) { kv::registry::addHandler("addint", &kv::ClassInfo::intMethod, f); }

void addfloat(method f) { kv::registry::addHandler("addfloat", &kv::ClassInfo::floatMethod, f); }

void finder_addclass(const char* category, const char* classname) {
    kv::registry::addFinderEntry(category, classname);
}

void* newobject(t_class* cls) { return BoxSurface::newRecord(cls); }

void* outlet_new(void* x, const char* type) { return BoxSurface::addOutlet(x, type); }

void* listout(void* x) { return BoxSurface::addOutlet(x, nullptr); }

void* outlet_list(void* o, t_symbol* /*s*/, short argc, t_atom* argv) {
    static t_symbol* const sList = kv::intern("list");
    return BoxSurface::send(static_cast<kv_outlet*>(o), sList, argc, argv);
}

void* outlet_anything(void* o, t_symbol* s, short argc, t_atom* argv) {
    return BoxSurface::send(static_cast<kv_outlet*>(o), s ? s : kv::intern(""), argc, argv);
}

void* outlet_float(void* o, double f) {
    static t_symbol* const sFloat = kv::intern("float");
    // The atom lives in this frame, so the pointer is good only until send returns.
    t_atom a = kv::floatAtom(static_cast<float>(f));
    return BoxSurface::send(static_cast<kv_outlet*>(o), sFloat, 1, &a);
}

void* proxy_new(void* x, long n, t_int32* stuffloc) { return BoxSurface::addProxy(x, n, stuffloc); }

t_symbol* gensym(const char* s) { return kv::intern(s); }

void post(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printLine("post", kv::console::post, fmt, ap);
    va_end(ap);
}

void error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printLine("error", kv::console::error, fmt, ap);
    va_end(ap);
}

void* sysmem_newptr(long size) { return kv::blocks::allocate(size); }

void sysmem_freeptr(void* ptr) { kv::blocks::release(ptr); }

// Does nothing, but has to stay exported: plug-ins are opened with RTLD_NOW, so one that calls it
// would fail to load without the symbol.
void notify_free(void* /*x*/) {}

}  // extern "C"
