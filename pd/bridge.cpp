// libkvpd: our runtime with Pd as its console, inlets, outlets and
// scheduler. kv.pd_linux loads it into a link-map namespace of its own, so
// the runtime and every plug-in bind to the runtime's post, gensym,
// outlet_new ... and never to Pd's functions of the same names. Messages go
// through Box::send, the same dispatch code as kvhost's; at "dsp" the
// plug-in's perform routines are collected through a kv::Chain over Pd's
// own vectors and handed to kv.pd_linux, which puts them into Pd's chain:
// Pd calls the plug-in's routine itself, with nothing in between.
//
// Numbers: Pd has only floats. A float that is whole and inside the 32-bit
// range reaches the plug-in as an int, any other as a float, the way kvhost
// reads "5" and "5.5". A symbol that is a number followed by "f" ("5f",
// "0f", "-7.5f") reaches it as a float, as kvhost reads "5.": that is how a
// Pd user asks the list generators for float output ([kv.bellcurve 0f 255]).
//
// Channels: a signal box on an N-channel connection is N boxes of the same
// text, one per channel, each with its own state; every message goes to
// each. A channel made after messages came gets, in their order, the last
// message of each kind (inlet, selector, argument count) the box has had:
// what the plug-ins' messages set is the last one's, so the channel starts
// as a box that had every message would. Console lines are channel 0's.

#include "bridge.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kv/runtime.hpp"

namespace {

// A message as a channel made later gets it.
struct Logged {
    int inlet;
    t_symbol* selector;
    kv::Atoms args;
};

}  // namespace

struct kvb_box {
    void* owner;                                     // the Pd object
    std::string text;                                // the box text, for channels made later (with several channels possible)
    std::vector<std::unique_ptr<kv::Box>> channels;  // [0] made with the Pd object
    std::vector<Logged> log;                         // with several channels possible: the last message of each kind
};

namespace {

struct Library {
    kvb_callbacks cb{};
    bool channels = false;  // signal boxes may run on several channels
    std::vector<const kv::ClassInfo*> classes;
    long boxes = 0;                          // every channel's box alive
    void* current = nullptr;                 // the Pd object whose call is running
    std::vector<kv::Event>* held = nullptr;  // console lines held while a box is made
    kv::Chain collector;                     // what the last "dsp" added
    std::vector<kvb_entry> entries;          // the same, as box_dsp hands it out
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

// Console lines that come while it lives go nowhere: channels past the
// first say what channel 0 has said.
class Quiet {
public:
    Quiet() : saved_(lib().held) { lib().held = &dropped_; }
    ~Quiet() { lib().held = saved_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    std::vector<kv::Event>* saved_;
    std::vector<kv::Event> dropped_;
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
    kvb_box* b = e.box ? static_cast<kvb_box*>(e.box->hostData()) : nullptr;
    if (!b || !l.cb.outlet) return;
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
    Speaking speaking(b->owner);
    l.cb.outlet(b->owner, e.outlet, e.selector ? e.selector->s_name : "",
                static_cast<int>(out.size()), out.data());
}

// The box becomes b's next channel.
void adopt(kvb_box* b, std::unique_ptr<kv::Box> box) {
    box->setHostData(b);
    b->channels.push_back(std::move(box));
    ++lib().boxes;
}

int init(const char* pluginDir, const kvb_callbacks* callbacks, int channels) {
    Library& l = lib();
    if (callbacks) l.cb = *callbacks;
    l.channels = channels != 0;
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
        b = new kvb_box{owner, l.channels ? text : std::string(), {}, {}};
        adopt(b, std::move(made.value));
    }
    // Console lines of a refused box belong to no object: Pd frees it.
    for (const kv::Event& e : held) say(b ? owner : nullptr, e.kind == kv::Event::Error, e.text);
    if (!made) say(nullptr, true, made.error);
    return b;
}

void dropChannel(kvb_box* b) {
    b->channels.pop_back();
    --lib().boxes;
}

void boxFree(kvb_box* b) {
    if (!b) return;
    Speaking speaking(b->owner);
    while (!b->channels.empty()) dropChannel(b);
    delete b;
}

kvb_ports boxPorts(const kvb_box* b) {
    const kv::Box& box = *b->channels[0];
    return {box.inlets(), box.outlets(), box.signalInlets(), box.signalOutlets()};
}

// A message the class has a handler for, which a channel made later needs.
bool answers(const kv::ClassInfo& cls, t_symbol* selector) {
    static t_symbol* const sInt = gensym("int");
    static t_symbol* const sFloat = gensym("float");
    static t_symbol* const sBang = gensym("bang");
    if (selector == sInt || selector == sFloat) return cls.intMethod || cls.floatMethod;
    if (selector == sBang) return cls.bang != nullptr;
    const kv::MethodInfo* m = cls.find(selector);
    return m && std::find(m->codes.begin(), m->codes.end(), A_CANT) == m->codes.end();
}

void remember(kvb_box* b, int inlet, t_symbol* selector, const kv::Atoms& args) {
    auto same = [&](const Logged& m) {
        return m.inlet == inlet && m.selector == selector && m.args.size() == args.size();
    };
    b->log.erase(std::remove_if(b->log.begin(), b->log.end(), same), b->log.end());
    b->log.push_back({inlet, selector, args});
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
    t_symbol* s = gensym(sel.c_str());
    Speaking speaking(b->owner);
    b->channels[0]->send(inlet, s, args);
    if (b->channels.size() > 1) {
        Quiet quiet;
        for (size_t c = 1; c < b->channels.size(); ++c) b->channels[c]->send(inlet, s, args);
    }
    const kv::ClassInfo& cls = b->channels[0]->classInfo();
    if (lib().channels && cls.isSignal && answers(cls, s)) remember(b, inlet, s, args);
}

// The next channel: a box of the same text that has had the logged messages.
bool addChannel(kvb_box* b) {
    Quiet quiet;
    kv::Result<std::unique_ptr<kv::Box>> made = kv::Host::get().newBox(b->text);
    if (!made) return false;
    for (const Logged& m : b->log) made.value->send(m.inlet, m.selector, m.args);
    adopt(b, std::move(made.value));
    return true;
}

int boxDsp(kvb_box* b, int channel, const kvb_vectors* v, const kvb_entry** entries) {
    Library& l = lib();
    Speaking speaking(b->owner);
    const std::string& name = b->channels[0]->classInfo().name;
    if (channel < 0 || static_cast<size_t>(channel) > b->channels.size() || !v) {
        say(b->owner, true, name + ": no channel " + std::to_string(channel));
        return -1;
    }
    if (static_cast<size_t>(channel) == b->channels.size() && !addChannel(b)) {
        say(b->owner, true, name + ": cannot make channel " + std::to_string(channel + 1));
        return -1;
    }
    kv::Box& box = *b->channels[static_cast<size_t>(channel)];
    kv::SignalPorts ports;
    ports.in.assign(v->in, v->in + box.signalInlets());
    ports.connected.assign(v->connected, v->connected + box.signalInlets());
    ports.out.assign(v->out, v->out + box.signalOutlets());
    l.collector.clear();
    kv::Result<bool> added;
    if (channel == 0) {
        added = l.collector.add(box, v->sr, v->vs, ports);
    } else {
        Quiet quiet;
        added = l.collector.add(box, v->sr, v->vs, ports);
    }
    if (!added) {
        say(b->owner, true, name + ": " + added.error);
        return -1;
    }
    l.entries.clear();
    for (size_t i = 0; i < l.collector.entries(); ++i) {
        const std::vector<t_int>& w = l.collector.words(i);
        l.entries.push_back({reinterpret_cast<kvb_perform>(w[0]), static_cast<int>(w.size() - 1), w.data() + 1});
    }
    *entries = l.entries.data();
    return static_cast<int>(l.entries.size());
}

void boxChannels(kvb_box* b, int n) {
    Speaking speaking(b->owner);
    while (b->channels.size() > static_cast<size_t>(std::max(n, 1))) dropChannel(b);
}

void status(long* boxes, long* blocks) {
    if (boxes) *boxes = lib().boxes;
    if (blocks) *blocks = kv::Host::get().heldBlocks();
}

const kvb_api api = {KVB_API_VERSION, init, classCount, className, classIsSignal, boxNew,
                     boxFree, boxPorts, boxSend, boxDsp, boxChannels, status};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kvb_api* kvb_get_api(void) { return &api; }
