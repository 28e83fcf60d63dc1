// The host runtime's C++ face, for a host: load classes, create boxes from
// their text, send messages, capture the console and the outlets, and run
// signal chains (kv/runner.hpp runs one box). What only tests need is in
// kv/testing.hpp.
//
// The host is single-threaded, as the plug-ins expect: one process-wide
// Host, every call from one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "z_dsp.h"

namespace kv {

class Box;
struct ClassInfo;

// A value or the reason there is none.
template <class T>
struct Result {
    T value{};
    std::string error;
    explicit operator bool() const { return error.empty(); }
};

// ---------------------------------------------------------------- atoms

t_atom intAtom(t_int32 v);
t_atom floatAtom(float v);
t_atom symAtom(const char* text);
using Atoms = std::vector<t_atom>;

// Splits text at white space; each token becomes an integer atom when it
// reads whole as a decimal integer inside the 32-bit range, a float atom
// when it reads whole as a decimal number (an integer outside that range,
// or with a point or an exponent), and a symbol otherwise.
Atoms parseAtoms(std::string_view text);

// Integers in decimal; floats in the shortest form that reads back to the
// same 32-bit float, with a '.' added when the form has no '.' or
// exponent; symbols as their text.
std::string formatAtom(const t_atom& a);
std::string formatAtoms(const Atoms& atoms);  // joined by single spaces

// A message as kvhost takes it: "[N:]selector args...". A leading number
// makes an int or float message, several numbers a list.
struct Message {
    int inlet = 0;
    t_symbol* selector = nullptr;
    Atoms args;
};
Result<Message> parseMessage(std::string_view text);

// ---------------------------------------------------------------- events

// Console lines and outlet messages, in the order they happen.
struct Event {
    enum Kind { Post,
                Error,
                Outlet } kind = Post;
    std::string text;              // Post, Error
    const Box* box = nullptr;      // Outlet: the box that sent it
    int outlet = 0;                // Outlet: index from the left
    t_symbol* selector = nullptr;  // Outlet: "list" (outlet_list), "float", or the message's own
    Atoms atoms;                   // Outlet
};
// "post: TEXT", "error: TEXT", "out N: SELECTOR ARGS..." ("list ..." for a
// list, "float V" for a float, "list" for an empty list).
std::string formatEvent(const Event& e);

// ---------------------------------------------------------------- classes

struct MethodInfo {
    std::string name;
    t_symbol* sym = nullptr;
    method fn = nullptr;
    std::vector<short> codes;  // argument-type codes, without the closing 0
};

struct ClassInfo {
    std::string name;  // the name the box text uses
    method ctor = nullptr;
    method dtor = nullptr;  // may be null
    long size = 0;          // instance record size
    std::vector<short> ctorCodes;
    method bang = nullptr, intMethod = nullptr, floatMethod = nullptr;
    std::vector<MethodInfo> messages;  // in registration order
    bool isSignal = false;
    std::vector<std::string> categories;   // finder_addclass categories, in order
    std::vector<std::string> finderNames;  // the names given to finder_addclass
    std::vector<std::string> record;       // every registration call, in order
    const MethodInfo* find(t_symbol* sel) const;
};

// ---------------------------------------------------------------- host

// The process-wide runtime: its class registry, boxes and console. Its
// state lives in the library's parts (runtime/src/), one part per job.
class Host {
public:
    static Host& get();

    // Folders searched for "<class>.so", in order: those added here (the
    // latest first), then KV_PATH (colon-separated), then the plug-in
    // folder beside the library: <dir of libMaxAPI>/kv when it exists (an
    // installed tree, PREFIX/lib/kv, or a Pd bundle), else
    // <dir of libMaxAPI>/../externals (the build tree).
    void addSearchPath(const std::string& dir);
    std::vector<std::string> searchPath() const;

    // Loads the plug-in once and returns its class; a class found nowhere
    // gets an error naming every folder searched.
    Result<const ClassInfo*> loadClass(const std::string& name);
    // Drops a loaded plug-in; refused while instances of it live.
    Result<bool> unloadClass(const std::string& name);

    // Creates a box from its text ("kv.flatlow~ 1000"). Console lines the
    // constructor posts are in the event log either way; a refused
    // construction returns an error.
    Result<std::unique_ptr<Box>> newBox(std::string_view text);

    // The event log.
    const std::vector<Event>& events() const;
    std::vector<Event> takeEvents();
    void clearEvents();
    std::vector<std::string> consoleLines() const;  // formatted Post and Error events
    // Called for every event as it happens (kvhost prints from here).
    void setEventSink(std::function<void(const Event&)> sink);
    // Keep the log (default) or only hand events to the sink.
    void setKeepEvents(bool keep);

    // Memory blocks the plug-ins hold (sysmem_newptr not yet freed): 0 once
    // every box that held one is gone, for a host's own leak check.
    long heldBlocks() const;

private:
    Host() = default;
};

// ---------------------------------------------------------------- boxes

namespace detail {
struct BoxSurface;    // what the plug-ins' calls do to a box (src/box.hpp)
struct ChainSurface;  // what dsp_add and z_dsp_free do to chains (src/chain.hpp)
}  // namespace detail

// One instance of a class; deleting the box frees the instance.
class Box {
public:
    ~Box();
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    const ClassInfo& classInfo() const { return *cls_; }
    void* object() const { return obj_; }
    int inlets() const;
    int outlets() const { return static_cast<int>(outlets_.size()); }
    int signalInlets() const;
    int signalOutlets() const;

    // Delivers a message as a patch would: dispatch by the registered type
    // codes; a message the class cannot take gets one console error and
    // changes nothing.
    void send(int inlet, t_symbol* selector, const Atoms& args);
    void send(int inlet, t_symbol* selector, const t_atom* argv, size_t argc);
    void send(const Message& m) { send(m.inlet, m.selector, m.args); }
    void send(std::string_view message);  // parsed as by parseMessage
    void bang(int inlet = 0);
    void sendInt(int inlet, t_int32 v);
    void sendFloat(int inlet, double v);

    // The assist text for kind 1 (inlet) or 2 (outlet); empty when the
    // handler wrote nothing.
    std::string assist(long kind, long index);

    // A pointer the host keeps with the box (the Pd bridge: its own record
    // of the box), null until set.
    void setHostData(void* data) { hostData_ = data; }
    void* hostData() const { return hostData_; }

private:
    friend class Host;
    friend struct detail::BoxSurface;
    struct ProxyRec {
        long n;
        t_int32* loc;
    };
    explicit Box(const ClassInfo* cls);
    void setInlet(int inlet);
    void release();  // frees what the instance holds, without its destructor

    const ClassInfo* cls_;
    void* obj_ = nullptr;
    std::vector<std::unique_ptr<kv_outlet>> outlets_;  // in creation order
    std::vector<ProxyRec> proxies_;
    bool alive_ = false;  // constructor returned the record
    void* hostData_ = nullptr;
};

// ---------------------------------------------------------------- signal chain

// Flush-to-zero and denormals-are-zero for as long as it lives, as an audio
// thread holds them around its whole run; Chain::tick on the same thread
// then leaves the control register alone, without reading it. Code inside
// a scope must not clear the mode.
class DenormalScope {
public:
    DenormalScope();
    ~DenormalScope();
    DenormalScope(const DenormalScope&) = delete;
    DenormalScope& operator=(const DenormalScope&) = delete;

private:
    unsigned saved_ = 0;
    bool changed_ = false;
};

// Which memory each signal port uses, and which inlets have a signal.
struct SignalPorts {
    std::vector<float*> in;        // one per signal inlet
    std::vector<float*> out;       // one per signal outlet
    std::vector<short> connected;  // one per signal inlet; outlets count as connected
};

// A flat list of (perform routine, argument block) entries, built by
// sending "dsp" to each box; tick() runs every entry once. Building is the
// only time it allocates. kv::Runner (kv/runner.hpp) wraps one for a
// single box.
class Chain {
public:
    Chain();
    ~Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // Sends "dsp" to the box with signal records of n samples at sr Hz.
    Result<bool> add(Box& box, float sr, int n, const SignalPorts& ports);
    void clear();
    // Runs one vector: every entry in order, with flush-to-zero and
    // denormals-are-zero set around the perform routines when enabled and
    // not already set (see DenormalScope).
    void tick();
    void setFlushDenormals(bool on) { flushDenormals_ = on; }
    size_t entries() const { return entries_.size(); }
    // Entry i as dsp_add made it: the routine, then its argument words. A
    // host with a chain of its own (Pd's) runs these itself; they stay
    // valid until the chain changes.
    const std::vector<t_int>& words(size_t i) const { return entries_[i].words; }

private:
    friend struct detail::ChainSurface;
    struct Entry {
        void* owner;
        std::vector<t_int> words;  // routine, then the arguments
    };
    void append(void* owner, t_perfroutine f, long argc, const t_int* argv);
    void dropOwner(void* owner);

    std::vector<Entry> entries_;
    bool flushDenormals_ = true;
    bool reported_ = false;
};

}  // namespace kv
