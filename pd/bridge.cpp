// libkvpd: our runtime with Pd as its console, inlets, outlets and
// scheduler. kv.pd_linux loads it into a link-map namespace of its own, so
// the runtime and every plug-in bind to the runtime's post, gensym,
// outlet_new ... and never to Pd's functions of the same names. Messages go
// through Box::send, signals through kv::Runner: the same dispatch and chain
// code as kvhost.
//
// Numbers: Pd has only floats. A float that is whole and inside the 32-bit
// range reaches the plug-in as an int, any other as a float, the way kvhost
// reads "5" and "5.5". A symbol that is a number followed by "f" ("5f",
// "0f", "-7.5f") reaches it as a float, as kvhost reads "5.": that is how a
// Pd user asks the list generators for float output ([kv.bellcurve 0f 255]).

#include "bridge.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kv/runner.hpp"
#include "kv/runtime.hpp"

struct kvb_box {
    void* owner;  // the Pd object
    std::unique_ptr<kv::Box> box;
    std::unique_ptr<kv::Runner> runner;  // while the box is in Pd's signal chain
};

namespace {

struct Library {
    kvb_callbacks cb{};
    std::vector<const kv::ClassInfo*> classes;
    std::unordered_map<const kv::Box*, kvb_box*> boxes;
    void* current = nullptr;                // the Pd object whose call is running
    std::vector<kv::Event>* held = nullptr; // console lines held while a box is made
};

Library& lib() {
    static Library* l = new Library;  // never destroyed: Pd may free boxes after exit handlers
    return *l;
}

// Console lines that come while it lives belong to owner.
class Speaking {
public:
    explicit Speaking(void* owner) : saved_(lib().current) { lib().current = owner; }
    ~Speaking() { lib().current = saved_; }
    Speaking(const Speaking&) = delete;
    Speaking& operator=(const Speaking&) = delete;

private:
    void* saved_;
};

void say(void* owner, bool error, const std::string& text) {
    if (lib().cb.console) lib().cb.console(owner, error ? 1 : 0, text.c_str());
}

// "5f", "-0.5f", "1e3f": a number kvhost would read, followed by "f".
bool floatSpelling(const char* text, float& value) {
    size_t n = std::char_traits<char>::length(text);
    if (n < 2 || text[n - 1] != 'f') return false;
    kv::Atoms read = kv::parseAtoms(std::string_view(text, n - 1));
    if (read.size() != 1 || read[0].a_type == A_SYM) return false;
    value = read[0].a_type == A_LONG ? static_cast<float>(read[0].a_w.w_long) : read[0].a_w.w_float;
    return true;
}

t_atom toAtom(const kvb_atom& a) {
    switch (a.type) {
    case KVB_INT:
        return kv::intAtom(a.i);
    case KVB_FLOAT:
        if (std::isfinite(a.f) && a.f == std::trunc(a.f) && a.f >= -2147483648.0f && a.f < 2147483648.0f)
            return kv::intAtom(static_cast<t_int32>(a.f));
        return kv::floatAtom(a.f);
    default: {
        const char* text = a.s ? a.s : "";
        float f;
        if (floatSpelling(text, f)) return kv::floatAtom(f);
        return kv::symAtom(text);
    }
    }
}

kv::Atoms toAtoms(int argc, const kvb_atom* argv) {
    kv::Atoms atoms;
    for (int i = 0; i < argc; ++i) atoms.push_back(toAtom(argv[i]));
    return atoms;
}

void onEvent(const kv::Event& e) {
    Library& l = lib();
    if (e.kind != kv::Event::Outlet) {
        if (l.held)
            l.held->push_back(e);
        else
            say(l.current, e.kind == kv::Event::Error, e.text);
        return;
    }
    auto it = l.boxes.find(e.box);
    if (it == l.boxes.end() || !l.cb.outlet) return;
    std::vector<kvb_atom> out(e.atoms.size());
    for (size_t i = 0; i < e.atoms.size(); ++i) {
        const t_atom& a = e.atoms[i];
        kvb_atom& b = out[i];
        if (a.a_type == A_LONG) {
            b.type = KVB_INT;
            b.i = a.a_w.w_long;
        } else if (a.a_type == A_FLOAT) {
            b.type = KVB_FLOAT;
            b.f = a.a_w.w_float;
        } else {
            b.type = KVB_SYMBOL;
            b.s = a.a_w.w_sym ? a.a_w.w_sym->s_name : "";
        }
    }
    Speaking speaking(it->second->owner);
    l.cb.outlet(it->second->owner, e.outlet, e.selector ? e.selector->s_name : "",
                static_cast<int>(out.size()), out.data());
}

int init(const char* pluginDir, const kvb_callbacks* callbacks) {
    Library& l = lib();
    if (callbacks) l.cb = *callbacks;
    kv::Host& host = kv::Host::get();
    host.setKeepEvents(false);
    host.setEventSink(onEvent);
    host.addSearchPath(pluginDir);
    std::vector<std::string> names;
    if (DIR* dir = opendir(pluginDir)) {
        while (const dirent* entry = readdir(dir)) {
            std::string file = entry->d_name;
            if (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0 && file[0] != '.')
                names.push_back(file.substr(0, file.size() - 3));
        }
        closedir(dir);
    } else {
        say(nullptr, true, std::string("kv: no plug-in folder ") + pluginDir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        kv::Result<const kv::ClassInfo*> loaded = host.loadClass(name);
        if (loaded)
            l.classes.push_back(loaded.value);
        else
            say(nullptr, true, "kv: " + loaded.error);
    }
    return static_cast<int>(l.classes.size());
}

int classCount() { return static_cast<int>(lib().classes.size()); }

const char* className(int i) {
    const auto& c = lib().classes;
    return i >= 0 && i < static_cast<int>(c.size()) ? c[static_cast<size_t>(i)]->name.c_str() : "";
}

int classIsSignal(int i) {
    const auto& c = lib().classes;
    return i >= 0 && i < static_cast<int>(c.size()) && c[static_cast<size_t>(i)]->isSignal;
}

kvb_box* boxNew(void* owner, const char* cls, int argc, const kvb_atom* argv) {
    Library& l = lib();
    std::string text = cls ? cls : "";
    kv::Atoms args = toAtoms(argc, argv);
    if (!args.empty()) text += " " + kv::formatAtoms(args);
    std::vector<kv::Event> held;
    l.held = &held;
    kv::Result<std::unique_ptr<kv::Box>> made = kv::Host::get().newBox(text);
    l.held = nullptr;
    kvb_box* b = nullptr;
    if (made) {
        b = new kvb_box{owner, std::move(made.value), nullptr};
        l.boxes[b->box.get()] = b;
    }
    // Console lines of a refused box belong to no object: Pd frees it.
    for (const kv::Event& e : held) say(b ? owner : nullptr, e.kind == kv::Event::Error, e.text);
    if (!made) say(nullptr, true, made.error);
    return b;
}

void boxFree(kvb_box* b) {
    if (!b) return;
    Speaking speaking(b->owner);
    b->runner.reset();
    lib().boxes.erase(b->box.get());
    b->box.reset();
    delete b;
}

kvb_ports boxPorts(const kvb_box* b) {
    const kv::Box& box = *b->box;
    return {box.inlets(), box.outlets(), box.signalInlets(), box.signalOutlets()};
}

void boxSend(kvb_box* b, int inlet, const char* selector, int argc, const kvb_atom* argv) {
    kv::Atoms args = toAtoms(argc, argv);
    std::string sel = selector ? selector : "";
    float spelled;
    if (sel == "float" && args.size() == 1) {
        sel = args[0].a_type == A_LONG ? "int" : "float";
    } else if (floatSpelling(sel.c_str(), spelled)) {  // [5f( or [0f 1 2(
        args.insert(args.begin(), kv::floatAtom(spelled));
        sel = args.size() == 1 ? "float" : "list";
    }
    Speaking speaking(b->owner);
    b->box->send(inlet, gensym(sel.c_str()), args);
}

int boxDsp(kvb_box* b, float sr, int vs, const int* connected) {
    Speaking speaking(b->owner);
    b->runner.reset();
    std::vector<bool> flags(static_cast<size_t>(b->box->signalInlets()));
    for (size_t k = 0; k < flags.size(); ++k) flags[k] = connected[k] != 0;
    kv::RunOptions how;
    how.sr = sr;
    how.vs = vs;
    kv::Result<std::unique_ptr<kv::Runner>> started = kv::Runner::start(*b->box, flags, how);
    if (!started) {
        say(b->owner, true, b->box->classInfo().name + ": " + started.error);
        return 0;
    }
    b->runner = std::move(started.value);
    return 1;
}

float* boxIn(kvb_box* b, int k) { return b->runner ? b->runner->in(k) : nullptr; }
const float* boxOut(const kvb_box* b, int k) { return b->runner ? b->runner->out(k) : nullptr; }

void boxTick(kvb_box* b) {
    if (!b->runner) return;
    Speaking speaking(b->owner);
    b->runner->tick();
}

void status(long* boxes, long* blocks) {
    if (boxes) *boxes = static_cast<long>(lib().boxes.size());
    if (blocks) *blocks = kv::Host::get().heldBlocks();
}

const kvb_api api = {KVB_API_VERSION, init,   classCount, className, classIsSignal, boxNew, boxFree,
                     boxPorts,        boxSend, boxDsp,    boxIn,     boxOut,        boxTick, status};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kvb_api* kvb_get_api(void) { return &api; }
