/*
 * Drives boxes from tests and hands back what they did as plain values. Boxes come from the host
 * that kv::Host::get() returns, and its event log carries over between tests until it is cleared
 * or taken. Signal boxes run over whole buffers or one vector at a time. Failed steps are recorded
 * as non-fatal gtest failures, so a helper still returns to its caller. The rest runs kvhost
 * through a shell and builds repeatable input signals.
 */
#include "support.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvtest {

kv::Host& freshHost() {
    kv::Host& host = kv::Host::get();
    host.clearEvents();
    return host;
}

std::unique_ptr<kv::Box> make(std::string_view text) {
    auto r = kv::Host::get().newBox(text);
    EXPECT_TRUE(r) << "creating \"" << text << "\": " << r.error;
    return std::move(r.value);
}

std::vector<std::string> takeLines() {
    std::vector<std::string> lines;
    for (const kv::Event& e : kv::Host::get().takeEvents()) lines.push_back(kv::formatEvent(e));
    return lines;
}

std::vector<std::string> takeConsole() {
    std::vector<std::string> lines;
    // Taking the events empties the log, so outlet messages skipped here are gone; a test that
    // needs both kinds should call takeLines once.
    for (const kv::Event& e : kv::Host::get().takeEvents())
        if (e.kind != kv::Event::Outlet) lines.push_back(kv::formatEvent(e));
    return lines;
}

std::vector<kv::Event> takeOutlets() {
    std::vector<kv::Event> out;
    for (kv::Event& e : kv::Host::get().takeEvents())
        if (e.kind == kv::Event::Outlet) out.push_back(std::move(e));
    return out;
}

Runner::Runner(kv::Box& box, std::vector<bool> connected, const SignalRun& how) {
    auto r = kv::Runner::start(box, std::move(connected), how);
    EXPECT_TRUE(r) << r.error;
    runner_ = std::move(r.value);
}

void Runner::restart() {
    auto r = runner_->restart();
    EXPECT_TRUE(r) << r.error;
}

std::vector<float> run(kv::Box& box, const std::vector<std::vector<float>>& inputs, const SignalRun& how) {
    auto r = kv::runBuffers(box, inputs, how);
    EXPECT_TRUE(r) << r.error;
    if (!r || r.value.empty()) return {};
    return std::move(r.value[0]);
}

namespace {

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace

int kvhost(const std::vector<std::string>& args, std::string* out, bool withStderr) {
#ifdef KV_KVHOST
    std::string cmd = shellQuote(KV_KVHOST);
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    cmd += withStderr ? " 2>&1" : " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // Reading to end of file comes first, so a child with much output can't block on a full pipe
    // while pclose waits for it.
    int status = pclose(p);
    if (out) *out = text;
    // A shell ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    (void)args;
    (void)withStderr;
    if (out) out->clear();
    ADD_FAILURE() << "kvhost was not built";
    return -1;
#endif
}

std::string atomText(const kv::Atoms& atoms) { return kv::formatAtoms(atoms); }

// A final newline adds no empty line, but blank lines inside stay: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}


std::vector<float> noise(size_t n, unsigned seed) {
    std::vector<float> s(n);
    for (float& v : s) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly: 0 gives -1, 8388608 gives 0, and 16777215 stays
        // just below 1.
        v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    return s;
}

std::vector<float> pink(size_t n, unsigned seed, float level) {
    std::vector<float> w = noise(n, seed), s(n);
    double b0 = 0, b1 = 0, b2 = 0;
    for (size_t i = 0; i < n; ++i) {
        b0 = 0.99765 * b0 + w[i] * 0.0990460;
        b1 = 0.96300 * b1 + w[i] * 0.2965164;
        b2 = 0.57000 * b2 + w[i] * 1.0526913;
        s[i] = static_cast<float>(b0 + b1 + b2 + w[i] * 0.1848);
    }
    float p = 0;
    for (float v : s) p = std::max(p, std::fabs(v));
    // Empty or silent input has no peak to divide by.
    if (p > 0)
        for (float& v : s) v *= level / p;
    return s;
}

}  // namespace kvtest
