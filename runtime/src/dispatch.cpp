// Typed dispatch, modelled on Pd's m_class.c: one routine converts the
// atoms by the registered type codes and calls through the matching
// signature.
#include "dispatch.hpp"

#include <algorithm>
#include <vector>

#include "atoms.hpp"
#include "console.hpp"

namespace kv {

namespace {

constexpr size_t kMaxTyped = 3;  // typed arguments a method may take
constexpr size_t kStackAtoms = 64;
constexpr size_t kMaxAtoms = 32767;  // counts travel as 16-bit integers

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
    enum Kind { Int,
                Double,
                Sym } kind;
    t_int32 i = 0;
    double d = 0;
    t_symbol* s = nullptr;
};

// Calls fn through the signature that the converted arguments spell out:
// (self, args...) for a method, (args...) for a constructor.
template <class R, class... Done>
R callTyped(method fn, void* self, const Arg* args, size_t n, Done... done) {
    if (n == 0) {
        if (self) return reinterpret_cast<R (*)(void*, Done...)>(fn)(self, done...);
        return reinterpret_cast<R (*)(Done...)>(fn)(done...);
    }
    if constexpr (sizeof...(Done) < 3) {
        switch (args->kind) {
        case Arg::Int: return callTyped<R>(fn, self, args + 1, n - 1, done..., args->i);
        case Arg::Double: return callTyped<R>(fn, self, args + 1, n - 1, done..., args->d);
        case Arg::Sym: return callTyped<R>(fn, self, args + 1, n - 1, done..., args->s);
        }
    }
    return R();
}

// The selectors dispatch treats apart, made when the library loads.
t_symbol* const sBang = intern("bang");
t_symbol* const sInt = intern("int");
t_symbol* const sFloat = intern("float");
t_symbol* const sList = intern("list");
t_symbol* const sAssist = intern("assist");

__attribute__((noinline)) void notUnderstood(const ClassInfo& cls, t_symbol* sel) {
    console::error(cls.name + ": doesn't understand \"" + sel->s_name + "\"");
}

// "<class>: <what>: <text>"
void refuse(const std::string& cls, const char* what, const std::string& text) {
    console::error(cls + ": " + what + ": " + text);
}

// Converts args by codes into out[0 .. codes.size()); on a mismatch posts
// one error and returns false.
bool convertArgs(const std::string& cls, const char* what, const std::vector<short>& codes, AtomSpan args,
                 Arg* out) {
    for (size_t k = 0; k < codes.size(); ++k) {
        short code = codes[k];
        bool have = k < args.size();
        auto nth = [k] { return "argument " + std::to_string(k + 1); };
        switch (code) {
        case A_LONG:
        case A_DEFLONG:
        case A_FLOAT:
            if (!have) {
                if (code != A_DEFLONG) {
                    refuse(cls, what, nth() + " is missing");
                    return false;
                }
                out[k] = {Arg::Int, 0, 0, nullptr};
            } else if (!isNumber(args[k])) {
                refuse(cls, what, nth() + " should be a number, not \"" + formatAtom(args[k]) + "\"");
                return false;
            } else if (code == A_FLOAT) {
                out[k] = {Arg::Double, 0, numberOf(args[k]), nullptr};
            } else {
                out[k] = {Arg::Int, intOf(args[k]), 0, nullptr};
            }
            break;
        case A_SYM:
            if (!have || args[k].a_type != A_SYM) {
                refuse(cls, what, nth() + " should be a symbol");
                return false;
            }
            out[k] = {Arg::Sym, 0, 0, args[k].a_w.w_sym};
            break;
        default:
            console::hostError(cls + ": " + what + ": unsupported argument-type code " + std::to_string(code));
            return false;
        }
    }
    return true;
}

// Calls a method (self set) or constructor (self null) as its codes say.
// Returns the constructor's result (methods: a non-null token on success).
void* callWithCodes(const std::string& cls, const char* what, method fn, void* self,
                    const std::vector<short>& codes, t_symbol* sel, AtomSpan args) {
    if (!codes.empty() && codes[0] == A_GIMME) {
        if (args.size() > kMaxAtoms) {
            refuse(cls, what, "too many arguments (" + std::to_string(args.size()) + ")");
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
    if (codes.size() > kMaxTyped) {
        console::hostError(cls + ": " + what + ": more than three typed arguments");
        return nullptr;
    }
    Arg converted[kMaxTyped];
    if (!convertArgs(cls, what, codes, args, converted)) return nullptr;
    if (self) {
        callTyped<void>(fn, self, converted, codes.size());
        return self;
    }
    return callTyped<void*>(fn, nullptr, converted, codes.size());
}

}  // namespace

void* dispatch::construct(const ClassInfo& cls, t_symbol* name, const t_atom* argv, size_t argc) {
    return callWithCodes(cls.name, "new", cls.ctor, nullptr, cls.ctorCodes, name, {argv, argc});
}

void dispatch::deliver(const ClassInfo& cls, void* obj, t_symbol* sel, const t_atom* argv, size_t argc) {
    AtomSpan args{argv, argc};

    if (sel == sBang && cls.bang) {
        reinterpret_cast<void (*)(void*)>(cls.bang)(obj);
        return;
    }
    if (sel == sInt || sel == sFloat) {
        if (args.empty() || !isNumber(args[0])) {
            console::error(cls.name + ": " + sel->s_name + " needs a number");
            return;
        }
        const t_atom& a = args[0];
        bool isInt = sel == sInt && a.a_type == A_LONG;
        method preferred = isInt ? cls.intMethod : cls.floatMethod;
        if (preferred && isInt) {
            reinterpret_cast<void (*)(void*, t_int32)>(preferred)(obj, a.a_w.w_long);
        } else if (preferred) {
            reinterpret_cast<void (*)(void*, double)>(preferred)(obj, numberOf(a));
        } else if (isInt && cls.floatMethod) {
            reinterpret_cast<void (*)(void*, double)>(cls.floatMethod)(obj, numberOf(a));
        } else if (!isInt && cls.intMethod) {
            reinterpret_cast<void (*)(void*, t_int32)>(cls.intMethod)(obj, intOf(a));
        } else if (const MethodInfo* list = cls.find(sList)) {
            // no number handler: a number is a list of one
            callWithCodes(cls.name, sList->s_name, list->fn, obj, list->codes, sList, {&a, 1});
        } else {
            notUnderstood(cls, sel);
        }
        return;
    }
    const MethodInfo* m = cls.find(sel);
    if (!m && sel == sList && args.size() == 1 && isNumber(args[0])) {
        deliver(cls, obj, args[0].a_type == A_LONG ? sInt : sFloat, argv, argc);
        return;
    }
    if (!m) {
        notUnderstood(cls, sel);
        return;
    }
    if (std::find(m->codes.begin(), m->codes.end(), A_CANT) != m->codes.end()) {
        console::error(cls.name + ": \"" + sel->s_name + "\" is sent by the host only");
        return;
    }
    callWithCodes(cls.name, sel->s_name, m->fn, obj, m->codes, sel, args);
}

std::string dispatch::assist(const ClassInfo& cls, void* obj, void* box, long kind, long index) {
    const MethodInfo* m = cls.find(sAssist);
    if (!m) return "";
    char text[512] = {0};
    reinterpret_cast<void (*)(void*, void*, long, long, char*)>(m->fn)(obj, box, kind, index, text);
    text[sizeof text - 1] = '\0';
    return text;
}

}  // namespace kv
