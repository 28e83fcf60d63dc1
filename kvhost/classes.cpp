// Finding classes: "kvhost list", and the error for a class that is not
// on the search path, naming the folders searched and the nearest names.
#include <algorithm>
#include <filesystem>
#include <set>

#include "kvhost.hpp"

namespace kvhost {

namespace {

namespace fs = std::filesystem;

struct Found {
    std::string name, file;
};

// Every "<class>.so" on the search path, in search order, each name once
// (the first folder's copy is the one that loads).
std::vector<Found> classesOnPath() {
    std::vector<Found> all;
    std::set<std::string> seen;
    for (const std::string& dir : kv::Host::get().searchPath()) {
        std::error_code ec;
        std::vector<Found> here;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const fs::path& p = entry.path();
            if (p.extension() == ".so" && entry.is_regular_file(ec)) here.push_back({p.stem().string(), p.string()});
        }
        std::sort(here.begin(), here.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
        for (Found& f : here)
            if (seen.insert(f.name).second) all.push_back(std::move(f));
    }
    return all;
}

size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& s : items) text += (text.empty() ? "" : ", ") + s;
    return text;
}

}  // namespace

Outcome findClass(const std::string& boxText) {
    const size_t from = boxText.find_first_not_of(" \t\n");
    if (from == std::string::npos) return {};  // newBox names the fault
    const std::string name = boxText.substr(from, boxText.find_first_of(" \t\n", from) - from);
    auto loaded = kv::Host::get().loadClass(name);
    if (loaded) return {};

    std::error_code ec;
    bool onPath = false;
    for (const std::string& dir : kv::Host::get().searchPath())
        onPath = onPath || fs::exists(fs::path(dir) / (name + ".so"), ec);
    if (onPath || name.find('/') != std::string::npos) return fail(kRefused, loaded.error);

    // Up to three names within a third of the name's length in edits, the
    // name counted also with the collection's prefix ("flatlow~" is one
    // step from kv.flatlow~).
    std::vector<std::pair<size_t, std::string>> near;
    for (const Found& f : classesOnPath()) {
        const size_t d = std::min(editDistance(name, f.name), 1 + editDistance("kv." + name, f.name));
        if (d <= std::max<size_t>(2, name.size() / 3)) near.emplace_back(d, f.name);
    }
    std::sort(near.begin(), near.end());
    std::vector<std::string> names;
    for (size_t k = 0; k < near.size() && k < 3; ++k) names.push_back(near[k].second);
    std::string text = "no class named \"" + name + "\"; searched " + joined(kv::Host::get().searchPath());
    text += names.empty() ? " (kvhost list shows the classes there)" : "; nearest: " + joined(names);
    return fail(kRefused, text);
}

int runList(const std::vector<std::string>& args) {
    if (!args.empty()) return report(usage("list takes no arguments"));
    kv::Host& host = kv::Host::get();
    host.setKeepEvents(false);  // the classes' load banners are not the list
    const std::vector<Found> found = classesOnPath();
    size_t width = 0;
    for (const Found& f : found) width = std::max(width, f.name.size());
    int status = kOk;
    for (const Found& f : found) {
        auto loaded = host.loadClass(f.name);
        if (!loaded) {
            std::fflush(stdout);
            std::fprintf(stderr, "kvhost: %s\n", loaded.error.c_str());
            status = kRefused;
            continue;
        }
        std::printf("%-*s  %-7s  %s\n", static_cast<int>(width), f.name.c_str(),
                    loaded.value->isSignal ? "signal" : "control", f.file.c_str());
    }
    std::fflush(stdout);
    return status;
}

}  // namespace kvhost
