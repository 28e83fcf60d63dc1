// kvhost: runs kv plug-ins from the command line. "info" shows what a
// class registers, "list" the classes there are, "msg" sends a box
// messages and prints what it says and sends, "dsp" runs a signal class
// over sound files, "demo" does a short tour of both. Exit statuses are in
// kvhost.hpp.
#include <signal.h>

#include <cerrno>
#include <cmath>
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

// Handles the command line of kvhost and holds the small helpers the commands share. main takes
// --path and --quiet out of the arguments, registers the folders with the host, then looks the
// first remaining word up in kCommands and returns that command's result as the process exit
// status. Failures travel as Outcome values until report prints them on stderr and turns them into
// a status. Box output takes one of two paths: info has the host keep events and reads them back,
// while msg installs the sink from printEventsTo before it touches a class. gQuiet must be settled
// before a command runs, since the sink and note consult it at each line.
const char kUsageText[] =
    "usage: kvhost COMMAND [ARGS] [--path DIR]... [--quiet]\n"
    "\n"
    "Runs kv plug-ins outside a patch: makes a box from its text, sends it\n"
    "messages and runs signal classes over sound files.\n"
    "\n"
    "Commands:\n"
    "  info CLASS\n"
    "      The class's registration calls in order, its browser category, and\n"
    "      the assist text of each inlet and outlet of an instance made with\n"
    "      no arguments.\n"
    "  list\n"
    "      Every class on the search path, one a line: name, kind (signal or\n"
    "      control) and the file it comes from.\n"
    "  msg 'BOX TEXT' [MESSAGE]...\n"
    "      Makes the box, then sends each MESSAGE in order. Prints console lines\n"
    "      (\"post: TEXT\", \"error: TEXT\") and outlet messages (\"out N: SELECTOR\n"
    "      ARGS...\") on stdout as they happen.\n"
    "  dsp 'BOX TEXT' -i IN -o OUT [OPTIONS]\n"
    "      Runs a signal class over a sound file (any format libsndfile reads;\n"
    "      MP3 to its end, whatever length its header estimates), a block at a\n"
    "      time, at the file's own rate: one box per channel, each sent the same\n"
    "      messages at the same times. OUT has the input's length and C channels\n"
    "      per signal outlet (outlet 0's C channels first); its container follows\n"
    "      its extension (.wav .flac .aiff .caf .ogg .mp3 ...), its samples are\n"
    "      the input's where it holds them, its speakers the input's. OUT is\n"
    "      written beside its place and renamed into it when complete; a failed\n"
    "      run leaves no file and changes none.\n"
    "      Console lines and outlet messages go to stderr, as msg prints them.\n"
    "        --sig N=SOURCE     feed signal inlet N (N >= 1) from SOURCE: a sound\n"
    "                           file at the run's rate, of 1 channel (every box)\n"
    "                           or C (one each), its samples taken as they are\n"
    "                           (a cutoff of 1000 Hz is the sample value 1000),\n"
    "                           shorter files padded with zeros; or a generator\n"
    "                           over the input's length:\n"
    "                             const:V         V throughout\n"
    "                             lin:A:B         a straight line from A to B\n"
    "                             exp:A:B         exponential from A to B (> 0)\n"
    "                             sine:HZ:LO:HI   a sine at HZ between LO and HI\n"
    "                           without --sig inlet N is unconnected\n"
    "        --sr HZ            run (and label the output) at HZ, 1 to 1000000,\n"
    "                           instead of the input's rate\n"
    "        --vs N             vector size, 1 to 4096; default 64\n"
    "        --bits B           output samples: 16, 24, 32, float or double\n"
    "        --at WHEN MESSAGE  send MESSAGE before the first vector that starts\n"
    "                           at or after WHEN: a sample number, or seconds\n"
    "                           with an s (1.5s)\n"
    "        --restart WHEN     rebuild the signal chain there (a new \"dsp\")\n"
    "      --at and --restart due before the same vector apply in the order given.\n"
    "      A progress line shows on a terminal when the run takes a while.\n"
    "  response 'BOX TEXT'... [--at MESSAGE]... [--sum] [--sr HZ] -o FILE.svg|FILE.csv\n"
    "      Frequency response of signal boxes from an impulse (docs/objects/README.md).\n"
    "  plot 'BOX TEXT' [MESSAGE]... [--box 'BOX TEXT' [MESSAGE]...]... -o FILE.svg|FILE.csv\n"
    "      What control boxes send after the messages, drawn (docs/objects/README.md).\n"
    "  demo [DIR]\n"
    "      Makes a one-second test signal, runs it through kv.flatlow~ 1000 as dsp\n"
    "      does and reports the levels, then bangs kv.bellcurve 0 100 2 1 5. The\n"
    "      WAV files go to DIR (made if missing; files there are not replaced)\n"
    "      or a new folder in $TMPDIR or /tmp.\n"
    "  help, --help, -h     this text\n"
    "  --version            kvhost's version\n"
    "\n"
    "A MESSAGE is [N:]SELECTOR ARGS...: N: names the inlet (0 when absent); a\n"
    "number alone is an int or float message, several numbers make a list.\n"
    "  bang    1:500    'quality 1'    '2: set 3'    '1 2 3'\n"
    "\n"
    "Options anywhere on the command line:\n"
    "  --path DIR   search DIR for plug-ins (repeatable, searched in the order\n"
    "               given), before the folders in KV_PATH and the plug-in folder\n"
    "               beside kvhost's runtime library\n"
    "  --quiet      no progress line, notes or console posts; errors and\n"
    "               warnings still print\n"
    "\n"
    "Exit status: 0 done; 1 the box could not be made (unknown class, refused by\n"
    "its constructor) or would not join the signal chain; 2 usage error (also a\n"
    "class that does not fit the command, an output naming an input); 3 a file\n"
    "could not be read or written, is damaged, or does not fit the run; 4 dsp\n"
    "wrote its output, but a box printed an error during the run.\n";

// ---------------------------------------------------------------- info

int runInfo(const std::vector<std::string>& args) {
    if (args.size() != 1) return report(usage("info takes one class name"));
    kv::Host& host = kv::Host::get();
    // Kept events are what consoleLines reads back further down. No sink is installed here, so
    // without this the lines printed by the constructor could not be shown under the instance
    // heading.
    host.setKeepEvents(true);
    // Goes before loadClass because its error names the folders searched and the nearest class
    // names.
    if (Outcome found = findClass(args[0]); !found) return report(found);
    auto loaded = host.loadClass(args[0]);
    if (!loaded) return report(fail(kRefused, loaded.error));
    const kv::ClassInfo& cls = *loaded.value;

    std::printf("%s%s\n", cls.name.c_str(), cls.isSignal ? " (signal class)" : "");
    std::printf("registration:\n");
    for (const std::string& line : cls.record) std::printf("  %s\n", line.c_str());
    std::string category;
    // Joins with a separator only once something is there: categories A and B give "A, B", and
    // none leaves the string empty, which prints as "(not filed)".
    for (const std::string& c : cls.categories) category += (category.empty() ? "" : ", ") + c;
    std::printf("category: %s\n", category.empty() ? "(not filed)" : category.c_str());

    // Drops whatever loading the class printed, so that the lines collected next belong to making
    // this one instance.
    host.clearEvents();
    auto made = host.newBox(cls.name);
    std::vector<std::string> console = host.consoleLines();
    host.clearEvents();
    // A refusal here is a finding, not a failure: many classes may need arguments, and the
    // registration above has already been printed. So the constructor's lines are listed and the
    // status stays kOk, whereas msg reports the same refusal as kRefused.
    if (!made) {
        std::printf("instance with no arguments: refused\n");
        for (const std::string& line : console) std::printf("  %s\n", line.c_str());
        std::fflush(stdout);
        return kOk;
    }
    kv::Box& box = *made.value;
    // Only a count of exactly 1 goes without the s: "1 inlet", but "0 inlets" and "2 inlets".
    auto plural = [](int n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::printf("instance with no arguments: %s (%d signal), %s (%d signal)\n",
                plural(box.inlets(), "inlet").c_str(), box.signalInlets(),
                plural(box.outlets(), "outlet").c_str(), box.signalOutlets());
    for (const std::string& line : console) std::printf("  %s\n", line.c_str());
    // Pairs each kind number that assist expects with its printed word and count, so one loop
    // serves both inlets and outlets.
    const struct {
        long kind;
        const char* name;
        int count;
    } ports[] = {
        {1, "inlet", box.inlets()}, {2, "outlet", box.outlets()}};
    for (const auto& p : ports)
        for (int i = 0; i < p.count; ++i) {
            // Inlet and outlet numbers start at 0, matching the N: prefix of a message.
            std::string text = box.assist(p.kind, i);
            std::printf("  %s %d: %s\n", p.name, i, text.empty() ? "(no assist text)" : text.c_str());
        }
    std::fflush(stdout);
    return kOk;
}

// ---------------------------------------------------------------- msg

int runMsg(const std::vector<std::string>& args) {
    if (args.empty()) return report(usage("msg needs the box text"));
    // The subtraction cannot wrap, because an empty args has already returned. Message k of the
    // command line lands in slot k - 1, after the box text.
    std::vector<kv::Message> messages(args.size() - 1);
    // All messages are parsed before the box is made, so a mistake in the last one ends with a
    // usage error and none of the earlier ones sent.
    for (size_t k = 1; k < args.size(); ++k)
        if (Outcome o = readMessage(args[k], &messages[k - 1]); !o) return report(o);

    // Stands before the class is loaded and the box made, so that lines printed during either step
    // are shown too, and in their place.
    printEventsTo(stdout);
    if (Outcome found = findClass(args[0]); !found) return report(found);
    auto made = kv::Host::get().newBox(args[0]);
    if (!made) return report(fail(kRefused, made.error));
    // An error the box prints while handling a message appears through the sink but does not
    // change the status; consoleErrors is not consulted here.
    for (const kv::Message& m : messages) made.value->send(m);
    return kOk;
}

// Help that was asked for goes to stdout with status 0; a command line without a command gets the
// same text from main on stderr with kUsage.
int runHelp(const std::vector<std::string>&) {
    std::fputs(kUsageText, stdout);
    return kOk;
}

int runVersion(const std::vector<std::string>&) {
    std::printf("kvhost %s\n", KV_VERSION);
    return kOk;
}

// Every command; one line each.
const struct {
    // Compared whole with the first word left after main's option pass; several spellings may
    // share one function, as the three for help do.
    const char* name;
    Command run;
} kCommands[] = {
    {"info", runInfo},
    {"list", runList},
    {"msg", runMsg},
    {"dsp", runDspCommand},
    {"demo", runDemo},
    {"response", runResponse},
    {"plot", runPlot},
    {"help", runHelp},
    {"--help", runHelp},
    {"-h", runHelp},
    {"--version", runVersion},
};

}  // namespace

bool gQuiet = false;

// The text should read as the start of a sentence: "msg needs the box text" comes out as "kvhost:
// msg needs the box text (kvhost --help shows the usage)".
Outcome usage(const std::string& text) { return fail(kUsage, text + " (kvhost --help shows the usage)"); }

bool readInt(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    // strtoll skips leading blanks, so the first character is checked here to refuse " 12".
    if (text.empty() || std::strchr("+-0123456789", text[0]) == nullptr) return false;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The end test refuses trailing text such as "12x", and also a lone "-", where nothing is
    // converted and end stays at the start. On any refusal *out keeps its old value.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool readNumber(const std::string& text, double* out) {
    // Refuses leading blanks and the words "inf" and "nan", which strtod would accept.
    if (text.empty() || std::strchr("+-.0123456789", text[0]) == nullptr) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // "-inf" gets past the first-character check and is stopped by isfinite; "1e999" overflows and
    // is stopped by errno.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

Outcome readMessage(const std::string& text, kv::Message* out) {
    auto m = kv::parseMessage(text);
    // The parser's own reason is kept in the error, and *out is assigned only when parsing
    // succeeds.
    if (!m) return usage("bad message '" + text + "': " + m.error);
    *out = std::move(m.value);
    return {};
}

namespace {
// Raised only by the sink that printEventsTo installs, so it stays 0 in a command that never calls
// it.
int64_t gConsoleErrors = 0;
}  // namespace

int64_t consoleErrors() { return gConsoleErrors; }

void printEventsTo(std::FILE* to) {
    kv::Host& host = kv::Host::get();
    host.setKeepEvents(false);
    // The lambda holds a copy of the pointer, so the stream must stay open for as long as the host
    // can deliver events.
    host.setEventSink([to](const kv::Event& e) {
        // The comparison adds 1 for an error and 0 otherwise. It comes before the quiet test, so
        // the count does not depend on what is printed.
        gConsoleErrors += e.kind == kv::Event::Error;
        if (gQuiet && e.kind != kv::Event::Error) return;
        std::fprintf(to, "%s\n", kv::formatEvent(e).c_str());
        // Flushed line by line so that output sent to a pipe or file still appears as it happens.
        std::fflush(to);
    });
}

void note(std::FILE* to, const std::string& text) {
    if (gQuiet) return;
    std::fprintf(to, "kvhost: note: %s\n", text.c_str());
    std::fflush(to);
}

void warn(std::FILE* to, const std::string& text) {
    std::fprintf(to, "kvhost: warning: %s\n", text.c_str());
    std::fflush(to);
}

int report(const Outcome& o) {
    if (o) return kOk;
    // stdout may still hold buffered results; flushing first keeps them ahead of the error when
    // both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "kvhost: %s\n", o.error.c_str());
    return o.status;
}

}  // namespace kvhost

int main(int argc, char** argv) {
    using namespace kvhost;
    // Past a file-size limit a write fails and the run cleans up, instead
    // of the process dying with its temporary file left behind; so does a
    // write to a closed pipe (kvhost dsp ... 2>&1 | head): the console
    // lines are lost and the run goes on to write its file.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    // --path DIR and --quiet wherever they stand.
    std::vector<std::string> args, paths;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        // The word after --path is taken as the folder whatever it looks like, so "--path --quiet"
        // names a folder called --quiet.
        if (a == "--path") {
            if (k + 1 >= argc) return report(usage("--path needs a folder"));
            // Kept in the order given and added to the host in reverse: --path A --path B adds B,
            // then A, and A is searched first.
            paths.push_back(argv[++k]);
        } else if (a == "--quiet") {
            gQuiet = true;
        } else {
            args.push_back(a);
        }
    }
    // Also reached when only options were given, as in "kvhost --quiet". Past this point args[0]
    // exists, which the lines below rely on.
    if (args.empty()) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    // The host searches the folder added last first.
    for (auto p = paths.rbegin(); p != paths.rend(); ++p) kv::Host::get().addSearchPath(*p);

    const std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const auto& c : kCommands)
        if (args[0] == c.name) return c.run(rest);
    return report(usage("unknown command '" + args[0] + "'"));
}
