// The console: the event log, the sink it feeds, and Host's calls on both.
#include "console.hpp"

#include <utility>

namespace kv {

namespace {

struct Log {
    std::vector<Event> events;
    std::function<void(const Event&)> sink;
    bool keep = true;
};

Log& log() {
    static auto* l = new Log;  // never freed: boxes in statics may post after main
    return *l;
}

void line(Event::Kind kind, std::string text) {
    Event e;
    e.kind = kind;
    e.text = std::move(text);
    console::record(std::move(e));
}

void relisten() { console::listening = log().keep || static_cast<bool>(log().sink); }

}  // namespace

namespace console {

bool listening = true;  // the log is kept from the start

void record(Event e) {
    Log& l = log();
    if (l.sink) l.sink(e);
    if (l.keep) l.events.push_back(std::move(e));
}

void post(std::string text) { line(Event::Post, std::move(text)); }

void error(std::string text) { line(Event::Error, std::move(text)); }

void hostError(const std::string& text) { error("host: " + text); }

}  // namespace console

const std::vector<Event>& Host::events() const { return log().events; }

std::vector<Event> Host::takeEvents() {
    std::vector<Event> out;
    out.swap(log().events);
    return out;
}

void Host::clearEvents() { log().events.clear(); }

std::vector<std::string> Host::consoleLines() const {
    std::vector<std::string> lines;
    for (const Event& e : log().events)
        if (e.kind != Event::Outlet) lines.push_back(formatEvent(e));
    return lines;
}

void Host::setEventSink(std::function<void(const Event&)> sink) {
    log().sink = std::move(sink);
    relisten();
}

void Host::setKeepEvents(bool keep) {
    log().keep = keep;
    relisten();
}

}  // namespace kv
