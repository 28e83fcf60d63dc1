// kvhost: runs kv plug-ins from the command line. "info" shows what a
// class registers, "msg" sends a box messages and prints what it says and
// sends, "dsp" runs a signal class over sound files, "demo" does a short
// tour of both. Exit statuses are in kvhost.hpp.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvhost.hpp"
#include "pictures.hpp"

namespace kvhost {

namespace {

const char kUsageText[] =
    "usage: kvhost [--path DIR]... COMMAND [ARGS]\n"
    "\n"
    "Runs kv plug-ins outside a patch: makes a box from its text, sends it\n"
    "messages and runs signal classes over sound files.\n"
    "\n"
    "Commands:\n"
    "  info CLASS\n"
    "      The class's registration calls in order, its browser category, and\n"
    "      the assist text of each inlet and outlet of an instance made with\n"
    "      no arguments.\n"
    "  msg 'BOX TEXT' [MESSAGE]...\n"
    "      Makes the box, then sends each MESSAGE in order. Prints console lines\n"
    "      (\"post: TEXT\", \"error: TEXT\") and outlet messages (\"out N: SELECTOR\n"
    "      ARGS...\") on stdout as they happen.\n"
    "  dsp 'BOX TEXT' -i IN.wav -o OUT.wav [OPTIONS]\n"
    "      Runs a signal class over a mono sound file (any format libsndfile\n"
    "      reads) and writes a 32-bit float WAV of the same length, one channel\n"
    "      per signal outlet. A short last vector is padded with zeros. Console\n"
    "      lines and outlet messages go to stderr, as msg prints them.\n"
    "        --sig N=FILE       feed signal inlet N (N >= 1) from a mono file, shorter\n"
    "                           files padded with zeros; without it inlet N is\n"
    "                           unconnected\n"
    "        --sr HZ            sample rate, an integer 1 to 1000000; default 44100,\n"
    "                           whatever the input file's own rate\n"
    "        --vs N             vector size, 1 to 4096; default 64\n"
    "        --at SAMPLE MESSAGE\n"
    "                           send MESSAGE before the first vector that starts at\n"
    "                           or after SAMPLE\n"
    "        --restart SAMPLE   rebuild the signal chain there (a new \"dsp\")\n"
    "      --at and --restart due before the same vector apply in the order given.\n"
    "  response 'BOX TEXT'... [--at MESSAGE]... [--sum] [--sr HZ] -o FILE.svg|FILE.csv\n"
    "      Frequency response of signal boxes from an impulse (docs/objects/README.md).\n"
    "  plot 'BOX TEXT' [MESSAGE]... [--box 'BOX TEXT' [MESSAGE]...]... -o FILE.svg|FILE.csv\n"
    "      What control boxes send after the messages, drawn (docs/objects/README.md).\n"
    "  demo [DIR]\n"
    "      Makes a one-second test signal, runs it through kv.flatlow~ 1000 as dsp\n"
    "      does and reports the levels, then bangs kv.bellcurve 0 100 2 1 5. The\n"
    "      WAV files go to DIR (default: a new folder in $TMPDIR or /tmp).\n"
    "  help\n"
    "      This text (also --help, -h).\n"
    "\n"
    "A MESSAGE is [N:]SELECTOR ARGS...: N: names the inlet (0 when absent); a\n"
    "number alone is an int or float message, several numbers make a list.\n"
    "  bang    1:500    'quality 1'    '2: set 3'    '1 2 3'\n"
    "\n"
    "Options before the command:\n"
    "  --path DIR   search DIR for plug-ins (repeatable, searched in the order\n"
    "               given), before the folders in KV_PATH and the build's\n"
    "               externals folder\n"
    "\n"
    "Exit status: 0 done; 1 the box could not be made (unknown class, refused by\n"
    "its constructor) or would not join the signal chain; 2 usage error (also a\n"
    "class that does not fit the command); 3 a file could not be read or written.\n";

Failure usage(const std::string& text) { return {kUsage, text + " (kvhost --help shows the usage)"}; }

// A whole decimal integer in [lo, hi].
bool readInt(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    if (text.empty() || std::strchr("+-0123456789", text[0]) == nullptr) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

Failure readMessage(const std::string& text, kv::Message* out) {
    auto m = kv::parseMessage(text);
    if (!m) return usage("bad message '" + text + "': " + m.error);
    *out = std::move(m.value);
    return {};
}

// ---------------------------------------------------------------- info

int runInfo(const std::vector<std::string>& args) {
    if (args.size() != 1) return report(usage("info takes one class name"));
    kv::Host& host = kv::Host::get();
    host.setKeepEvents(true);
    auto loaded = host.loadClass(args[0]);
    if (!loaded) return report({kRefused, loaded.error});
    const kv::ClassInfo& cls = *loaded.value;

    std::printf("%s%s\n", cls.name.c_str(), cls.isSignal ? " (signal class)" : "");
    std::printf("registration:\n");
    for (const std::string& line : cls.record) std::printf("  %s\n", line.c_str());
    std::string category;
    for (const std::string& c : cls.categories) category += (category.empty() ? "" : ", ") + c;
    std::printf("category: %s\n", category.empty() ? "(not filed)" : category.c_str());

    host.clearEvents();
    auto made = host.newBox(cls.name);
    std::vector<std::string> console = host.consoleLines();
    host.clearEvents();
    if (!made) {
        std::printf("instance with no arguments: refused\n");
        for (const std::string& line : console) std::printf("  %s\n", line.c_str());
        std::fflush(stdout);
        return kOk;
    }
    kv::Box& box = *made.value;
    auto plural = [](int n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::printf("instance with no arguments: %s (%d signal), %s (%d signal)\n",
                plural(box.inlets(), "inlet").c_str(), box.signalInlets(),
                plural(box.outlets(), "outlet").c_str(), box.signalOutlets());
    for (const std::string& line : console) std::printf("  %s\n", line.c_str());
    const struct { long kind; const char* name; int count; } ports[] = {
        {1, "inlet", box.inlets()}, {2, "outlet", box.outlets()}};
    for (const auto& p : ports)
        for (int i = 0; i < p.count; ++i) {
            std::string text = box.assist(p.kind, i);
            std::printf("  %s %d: %s\n", p.name, i, text.empty() ? "(no assist text)" : text.c_str());
        }
    std::fflush(stdout);
    return kOk;
}

// ---------------------------------------------------------------- msg

int runMsg(const std::vector<std::string>& args) {
    if (args.empty()) return report(usage("msg needs the box text"));
    std::vector<kv::Message> messages(args.size() - 1);
    for (size_t k = 1; k < args.size(); ++k)
        if (Failure f = readMessage(args[k], &messages[k - 1])) return report(f);

    printEventsTo(stdout);
    auto made = kv::Host::get().newBox(args[0]);
    if (!made) return report({kRefused, made.error});
    for (const kv::Message& m : messages) made.value->send(m);
    return kOk;
}

// ---------------------------------------------------------------- dsp

int runDspCommand(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("-", 0) == 0) return report(usage("dsp needs the box text first"));
    DspJob job;
    job.boxText = args[0];
    for (size_t k = 1; k < args.size(); ++k) {
        const std::string& flag = args[k];
        // The flag's value, or null when the command line ends first.
        auto value = [&]() -> const std::string* { return k + 1 < args.size() ? &args[++k] : nullptr; };
        int64_t n = 0;
        if (flag == "-i" || flag == "-o") {
            const std::string* v = value();
            if (!v) return report(usage(flag + " needs a file name"));
            (flag == "-i" ? job.input : job.output) = *v;
        } else if (flag == "--sig") {
            const std::string* v = value();
            size_t eq = v ? v->find('=') : std::string::npos;
            if (!v || eq == std::string::npos || eq + 1 == v->size() ||
                !readInt(v->substr(0, eq), 1, 1000, &n))
                return report(usage("--sig takes N=FILE with a signal inlet N >= 1"));
            for (const auto& s : job.signals)
                if (s.first == n) return report(usage("--sig " + std::to_string(n) + " given twice"));
            job.signals.emplace_back(static_cast<int>(n), v->substr(eq + 1));
        } else if (flag == "--sr") {
            const std::string* v = value();
            if (!v || !readInt(*v, 1, 1000000, &n))
                return report(usage("--sr takes a whole number of Hz from 1 to 1000000"));
            job.rate = static_cast<int>(n);
            job.rateGiven = true;
        } else if (flag == "--vs") {
            const std::string* v = value();
            if (!v || !readInt(*v, 1, 4096, &n))
                return report(usage("--vs takes a vector size from 1 to 4096"));
            job.vectorSize = static_cast<int>(n);
        } else if (flag == "--at" || flag == "--restart") {
            const std::string* v = value();
            if (!v || !readInt(*v, 0, INT64_MAX / 4, &n))
                return report(usage(flag + " takes a sample number >= 0"));
            Cue cue;
            cue.sample = n;
            cue.restart = flag == "--restart";
            if (!cue.restart) {
                if (k + 1 >= args.size()) return report(usage("--at " + *v + " needs a message"));
                cue.text = args[++k];
                if (Failure f = readMessage(cue.text, &cue.message)) return report(f);
            }
            job.cues.push_back(std::move(cue));
        } else {
            return report(usage("dsp does not take '" + flag + "'"));
        }
    }
    if (job.input.empty() || job.output.empty()) return report(usage("dsp needs -i IN.wav and -o OUT.wav"));
    if (Failure f = runDsp(job)) return report(f);
    return kOk;
}

}  // namespace

void printEventsTo(std::FILE* to) {
    kv::Host& host = kv::Host::get();
    host.setKeepEvents(false);
    host.setEventSink([to](const kv::Event& e) {
        std::fprintf(to, "%s\n", kv::formatEvent(e).c_str());
        std::fflush(to);
    });
}

int report(const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "kvhost: %s\n", f.text.c_str());
    return f.status;
}

}  // namespace kvhost

int main(int argc, char** argv) {
    using namespace kvhost;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> paths;
    size_t k = 0;
    while (k < args.size() && args[k] == "--path") {
        if (k + 1 >= args.size()) return report(usage("--path needs a folder"));
        paths.push_back(args[k + 1]);
        k += 2;
    }
    if (k == args.size()) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    // The host searches the folder added last first.
    for (auto p = paths.rbegin(); p != paths.rend(); ++p) kv::Host::get().addSearchPath(*p);

    const std::string command = args[k];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(k) + 1, args.end());
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    if (command == "info") return runInfo(rest);
    if (command == "msg") return runMsg(rest);
    if (command == "dsp") return runDspCommand(rest);
    if (command == "demo") return runDemo(rest);
    if (command == "response") return runResponse(rest);
    if (command == "plot") return runPlot(rest);
    return report(usage("unknown command '" + command + "'"));
}
