// The class registry and loader: the search path, the plug-in folder
// beside the library, class names as file names, dlopen, the registration
// calls of a plug-in's main, and unloading when no instance is left.
#include "registry.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "atoms.hpp"
#include "console.hpp"

namespace kv {

namespace {

// Finds a class's plug-in on the search path, opens it and runs its main with that class marked as
// loading, so that the registration calls made by main fill in its ClassInfo. A successful load is
// kept by name and answers later requests; a failed one is dropped and its library closed. Boxes
// report their creation and release through the instance count, and a class can be unloaded only
// when that count is not above zero.
struct DlClose {
    void operator()(void* h) const {
        if (h) dlclose(h);
    }
};

struct Plugin {
    std::string path;
    // Declared before cls so that it is destroyed after it: the class record goes first, then
    // dlclose unmaps the code its method pointers refer to.
    std::unique_ptr<void, DlClose> handle;
    std::unique_ptr<kv_class> cls;
    long instances = 0;
};

struct Registry {
    std::vector<std::string> added;  // latest first
    // Each kv_class has its own heap block, so pointers given out by loadClass and setup stay
    // valid until the class is unloaded.
    std::map<std::string, std::unique_ptr<Plugin>> plugins;
    kv_class* loading = nullptr;  // the class whose main runs
};

Registry& state() {
    static auto* r = new Registry;  // never freed: boxes in statics may outlive main
    return *r;
}

// <dir of libMaxAPI>/kv when it exists (PREFIX/lib/kv, a Pd bundle), else
// <dir of libMaxAPI>/../externals (the build tree's lib/ and externals/).
std::string pluginFolder() {
    namespace fs = std::filesystem;
    Dl_info info{};
    // An address inside this library makes dladdr report the library's own file, wherever it is
    // installed.
    if (!dladdr(reinterpret_cast<void*>(&pluginFolder), &info) || !info.dli_fname) return "externals";
    std::error_code ec;
    fs::path lib = fs::canonical(info.dli_fname, ec);
    if (ec) lib = fs::absolute(info.dli_fname, ec);
    fs::path dir = lib.parent_path();
    if (fs::is_directory(dir / "kv", ec)) return (dir / "kv").string();
    return (dir.parent_path() / "externals").string();
}

// A class name becomes a file name: nothing in it may leave the folder.
bool safeClassName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    // The cast keeps UTF-8 bytes legal: as signed chars they would be negative and count as
    // control characters.
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

std::string joined(const std::vector<std::string>& dirs) {
    std::string s;
    for (const std::string& d : dirs) s += (s.empty() ? "" : ", ") + d;
    return s;
}

std::string codesText(const std::vector<short>& codes) {
    std::string s;
    for (short c : codes) s += ' ' + std::to_string(c);
    return s;
}

kv_class* loadingClass(const char* op) {
    kv_class* c = state().loading;
    if (!c) console::hostError(std::string(op) + " outside a plug-in's main");
    return c;
}

}  // namespace

Host& Host::get() {
    static Host host;
    return host;
}

void Host::addSearchPath(const std::string& dir) {
    auto& added = state().added;
    added.insert(added.begin(), dir);
}

std::vector<std::string> Host::searchPath() const {
    std::vector<std::string> dirs = state().added;
    if (const char* env = std::getenv("KV_PATH")) {
        std::string list = env;
        size_t start = 0;
        // Empty entries are skipped: "a::b" gives a and b. A missing colon must become list.size()
        // before the step to end + 1, since npos + 1 wraps to 0 and the scan would start over.
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) dirs.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    static const std::string beside = pluginFolder();
    dirs.push_back(beside);
    return dirs;
}

Result<const ClassInfo*> Host::loadClass(const std::string& name) {
    Result<const ClassInfo*> r;
    Registry& reg = state();
    // A loaded class is returned as it is, so a changed search path has no effect on it until it
    // is unloaded.
    auto it = reg.plugins.find(name);
    if (it != reg.plugins.end()) {
        r.value = &it->second->cls->info;
        return r;
    }
    if (!safeClassName(name)) {
        r.error = "not a class name: \"" + name + "\"";
        return r;
    }
    const std::vector<std::string> dirs = searchPath();
    std::string path;
    for (const std::string& dir : dirs) {
        std::string candidate = dir + "/" + name + ".so";
        // The first readable file decides; if it then fails to load, later folders are not tried.
        if (access(candidate.c_str(), R_OK) == 0) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) {
        r.error = "no class named \"" + name + "\": no " + name + ".so in " + joined(dirs);
        return r;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->path = path;
    // RTLD_NOW makes an unresolved symbol fail here instead of in a later call; RTLD_LOCAL keeps
    // one plug-in's symbols from resolving another's.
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
    // The registration calls carry no class argument and find theirs through this pointer. It is
    // cleared after main so that later calls are refused.
    reg.loading = plugin->cls.get();
    reinterpret_cast<int (*)()>(entry)();
    reg.loading = nullptr;
    // The constructor is the sign of an accepted setup; main's return value is ignored. Returning
    // here destroys plugin, which closes the library.
    if (!plugin->cls->info.ctor) {
        r.error = path + " registered no class";
        return r;
    }
    // Taken before the move empties plugin; the ClassInfo itself stays where it is.
    r.value = &plugin->cls->info;
    reg.plugins.emplace(name, std::move(plugin));
    return r;
}

Result<bool> Host::unloadClass(const std::string& name) {
    Result<bool> r;
    auto& plugins = state().plugins;
    auto it = plugins.find(name);
    if (it == plugins.end()) {
        r.error = "\"" + name + "\" is not loaded";
    } else if (it->second->instances > 0) {
        r.error = "\"" + name + "\" still has instances";
    } else {
        // Closes the library too, so ClassInfo pointers and handlers obtained from this class are
        // dead afterwards.
        plugins.erase(it);
        r.value = true;
    }
    return r;
}

// Compares symbol pointers, not text, so sel has to come from intern.
const MethodInfo* ClassInfo::find(t_symbol* sel) const {
    for (const MethodInfo& m : messages)
        if (m.sym == sel) return &m;
    return nullptr;
}

void registry::countInstance(const ClassInfo& cls, long delta) {
    auto& plugins = state().plugins;
    auto it = plugins.find(cls.name);
    if (it != plugins.end()) it->second->instances += delta;
}

// ---------------------------------------------------------------- registration

void registry::setup(t_class** ident, method ctor, method dtor, long size, std::vector<short> codes) {
    kv_class* c = loadingClass("setup");
    if (!c) return;
    if (!ctor || size < static_cast<long>(sizeof(t_object))) {
        console::hostError(c->info.name + ": setup without a constructor or with a record too small");
        return;
    }
    c->info.ctor = ctor;
    c->info.dtor = dtor;
    c->info.size = size;
    // Noted before the codes are moved away on the next line.
    c->info.record.push_back("setup" + codesText(codes));
    c->info.ctorCodes = std::move(codes);
    if (ident) *ident = c;
}

void registry::addMethod(const char* name, method f, std::vector<short> codes) {
    kv_class* c = loadingClass("addmess");
    if (!c || !f || !name) return;
    MethodInfo m;
    m.name = name;
    m.sym = intern(name);
    m.fn = f;
    m.codes = std::move(codes);
    c->info.record.push_back("addmess " + m.name + codesText(m.codes));
    // The first registration of a selector wins, though the record lists repeats as well. In
    // addHandler the latest call wins.
    if (!c->info.find(m.sym)) c->info.messages.push_back(std::move(m));
}

void registry::addHandler(const char* op, method ClassInfo::*slot, method f) {
    if (kv_class* c = loadingClass(op)) {
        c->info.*slot = f;
        c->info.record.push_back(op);
    }
}

void registry::addFinderEntry(const char* category, const char* name) {
    if (kv_class* c = loadingClass("finder_addclass")) {
        std::string cat = category ? category : "", cls = name ? name : "";
        c->info.categories.push_back(cat);
        c->info.finderNames.push_back(cls);
        c->info.record.push_back("finder_addclass " + cat + " " + cls);
    }
}

void registry::markSignal() {
    if (kv_class* c = loadingClass("z_add_signalmethod")) {
        c->info.isSignal = true;
        c->info.record.push_back("z_add_signalmethod");
    }
}

// Silent outside a main, unlike loadingClass, because plug-ins may post at any time.
void registry::noteConsole(const std::string& line) {
    if (kv_class* c = state().loading) c->info.record.push_back(line);
}

}  // namespace kv
