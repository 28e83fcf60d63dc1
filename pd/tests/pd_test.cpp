// The kv library inside Pure Data, headless: every class creates; signal
// classes give in Pd, bit for bit, what `kvhost dsp` gives for the same input
// at the same rate and vector size; control classes send in Pd what
// `kvhost msg` prints; kv.envline~ plays the (target time) pairs it gets;
// the help patches open cleanly from File -> Open and from a box's Help and
// list in their reference what the box has; closing a patch frees every
// instance.
//
// Each test writes a patch into a fresh folder, runs
// `pd -nogui -nosound -nrt -noprefs -batch -stderr`, and reads its console
// (a box Pd cannot create does not change Pd's exit status, so the console
// is checked for "couldn't create" and "error").
//
// The Pd is the one named by --pd=PATH (the build's first Pd without it);
// --pd-version=V makes the run check that it is Pd V. CMake registers every
// test once per Pd it found.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace fs = std::filesystem;

namespace {

std::string gPd = KV_PD, gPdVersion;

// ------------------------------------------------------------ processes

struct Outcome {
    int status = -1;
    std::string output;  // stdout and stderr
};

Outcome runCommand(const std::string& command) {
    Outcome r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A fresh folder per test, removed afterwards.
class Folder {
public:
    Folder() {
        std::string templ = (fs::temp_directory_path() / "kvpd-XXXXXX").string();
        if (mkdtemp(templ.data())) dir_ = templ;
    }
    ~Folder() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// The Pd under test, headless, in folder dir; a timeout guards a patch that
// never quits.
std::string pdIn(const std::string& dir, const std::string& environment = "") {
    return "cd " + quote(dir) + " && " + environment + " timeout 60 " KV_PD_LAUNCH " " + quote(gPd) +
           " -nogui -nosound -nrt -noprefs -batch -stderr ";
}

// Pd with the library from the build's folder, opening one patch; the
// patch ends with "; pd quit".
Outcome runPd(const Folder& f, const std::string& patch, const std::string& extra = "") {
    std::ofstream(f.path("main.pd")) << patch;
    return runCommand(pdIn(f.dir()) + extra + " -path " + quote(KV_PD_DIR) + " -lib kv -open main.pd");
}

TEST(PdVersion, IsTheOneNamed) {
    Outcome r = runCommand(KV_PD_LAUNCH " " + quote(gPd) + " -version");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("Pd-" + gPdVersion, 0), 0u) << gPd << ": " << r.output;
}

// What a Pd run's console says, without the library's load lines.
std::vector<std::string> patchConsole(const Outcome& r) {
    std::vector<std::string> all = kvtest::splitLines(r.output), out;
    bool loaded = false;
    for (const std::string& l : all) {
        if (loaded) out.push_back(l);
        if (l.rfind("kv: ", 0) == 0 && l.find(" classes") != std::string::npos) loaded = true;
    }
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& l : v) s += l + "\n";
    return s;
}

void expectClean(const Outcome& r) {
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("couldn't create"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
}

// ------------------------------------------------------------ patches

// A Pd patch built object by object; objects are numbered in order.
class Patch {
public:
    int obj(const std::string& text) { return add("#X obj 10 " + y() + " " + text + ";"); }
    int msg(const std::string& text) { return add("#X msg 10 " + y() + " " + text + ";"); }
    int sub(const std::string& name, const Patch& inner) {
        body_ += "#N canvas 0 0 450 300 " + name + " 0;\n" + inner.text(false);
        return add("#X restore 10 " + y() + " pd " + name + ";");
    }
    void connect(int from, int outlet, int to, int inlet) {
        links_ += "#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " + std::to_string(to) +
                  " " + std::to_string(inlet) + ";\n";
    }
    std::string text(bool top = true) const {
        return (top ? "#N canvas 0 0 450 300 12;\n" : "") + body_ + links_;
    }

private:
    int add(const std::string& line) {
        body_ += line + "\n";
        return count_++;
    }
    std::string y() const { return std::to_string(10 + 30 * count_); }
    std::string body_, links_;
    int count_ = 0;
};

// kvhost's text to Pd's: a number kvhost reads as a float but whose value
// is whole ("0.", "10.") is spelled "0f" for Pd, which has only floats and
// would otherwise hand the plug-in an int.
std::string pdText(const std::string& text) {
    std::istringstream in(text);
    std::string out, tok;
    while (in >> tok) {
        if (!out.empty()) out += " ";
        char* end = nullptr;
        double v = std::strtod(tok.c_str(), &end);
        bool floatForm = end && *end == 0 && tok.find_first_of(".eE") != std::string::npos &&
                         tok.find_first_not_of("0123456789.eE+-") == std::string::npos;
        if (floatForm && std::isfinite(v) && v == std::trunc(v)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%gf", v);
            tok = buf;
        }
        out += tok;
    }
    return out;
}

// ------------------------------------------------------------ sound files

void writeWav(const std::string& path, const std::vector<float>& s, int sr) {
    SF_INFO info{};
    info.samplerate = sr;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_write_float(f, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
}

std::vector<float> readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f || info.channels != 1) {
        if (f) sf_close(f);
        return {};
    }
    std::vector<float> s(static_cast<size_t>(info.frames));
    sf_read_float(f, s.data(), info.frames);
    sf_close(f);
    return s;
}

// A parameter signal: around `centre`, moving by `depth` of it.
std::vector<float> sweep(size_t n, float centre, float depth, double rate) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = centre * (1.0f + depth * static_cast<float>(std::sin(rate * static_cast<double>(i))));
    return s;
}

// ------------------------------------------------------------ every class creates

struct Creation {
    const char* cls;
    const char* args;
};

const Creation kCreations[] = {
    {"kv.flatlow~", "1000"},
    {"kv.flathigh~", "200"},
    {"kv.flatband~", "1000 5"},
    {"kv.flatnotch~", "1000 5"},
    {"kv.bandsplit~", "low 500"},
    {"kv.bellcurve", "0 100 2 1 5"},
    {"kv.scurve", "0 100 2 2 5"},
    {"kv.rampcurve", "0f 10 5"},
    {"kv.shapetable", "1024 2"},
    {"kv.risefall", "-60 1"},
};

// "flatlowS" for kv.flatlow~: test names take letters only.
std::string letters(const char* cls) {
    std::string n = cls + 3;
    if (n.back() == '~') n.back() = 'S';
    return n;
}

std::string creationName(const testing::TestParamInfo<Creation>& i) { return letters(i.param.cls); }

void PrintTo(const Creation& c, std::ostream* os) { *os << c.cls << " " << c.args; }

class PdCreate : public testing::TestWithParam<Creation> {};

TEST_P(PdCreate, WithAndWithoutArguments) {
    const Creation& c = GetParam();
    Folder f;
    Patch p;
    p.obj(std::string(c.cls));
    p.obj(std::string(c.cls) + " " + c.args);
    int lb = p.obj("loadbang");
    int quit = p.msg("\\; pd quit 0");
    p.connect(lb, 0, quit, 0);
    Outcome r = runPd(f, p.text());
    expectClean(r);
    // The plug-in's load banner, posted through our runtime, reaches Pd.
    EXPECT_NE(r.output.find(std::string(c.cls) + ": "), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(EveryClass, PdCreate, testing::ValuesIn(kCreations),
                         creationName);

TEST(PdCreate, RefusedConstructorLeavesCouldNotCreate) {
    Folder f;
    Patch p;
    p.obj("kv.bellcurve 0 foo");
    p.obj("kv.rampcurve 0 10 -1");
    int lb = p.obj("loadbang");
    int quit = p.msg("\\; pd quit 0");
    p.connect(lb, 0, quit, 0);
    Outcome r = runPd(f, p.text());
    EXPECT_NE(r.output.find("error: kv.bellcurve: Invalid argument(s)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("error: kv.rampcurve: Invalid argument(s)"), std::string::npos) << r.output;
    size_t first = r.output.find("couldn't create");
    ASSERT_NE(first, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("couldn't create", first + 1), std::string::npos) << r.output;
}

// ------------------------------------------------------------ signals: Pd against kvhost dsp

struct Cue {
    int sample;
    std::string message;  // kvhost syntax, "N: value", or "rebuild"
};

// A rebuild of the signal chain: kvhost's --restart; in Pd a signal edit
// anywhere, here a connection made in the main patch between two boxes
// that have nothing to do with the one under test.
const char* const kRebuild = "rebuild";

struct SignalCase {
    std::string name;
    std::string box;  // kvhost's box text
    int sr, vs;
    std::vector<int> driven;         // signal inlets fed from a signal, besides 0
    float centre, depth;             // of the parameter signals
    std::vector<std::string> start;  // messages to inlet 0 once the chain is built
    std::vector<Cue> cues;
    bool cuesChangeNothing = false;  // a rebuild that keeps the filter's memory
};

const SignalCase kSignalCases[] = {
    {"LowNumberMidRun", "kv.flatlow~ 1000", 44100, 64, {}, 0, 0, {}, {{640, "1: 3000"}}},
    {"LowSignalInterpolated", "kv.flatlow~", 44100, 64, {1}, 2000, 0.8f, {"quality 1"}, {}},
    {"LowSignalPerSample", "kv.flatlow~", 96000, 8, {1}, 3000, 0.9f, {"quality 2"}, {}},
    {"HighNumberVs1", "kv.flathigh~ 500", 48000, 1, {}, 0, 0, {}, {{320, "1: 2000"}}},
    {"HighSignal128", "kv.flathigh~", 88200, 128, {1}, 800, 0.7f, {}, {}},
    {"BandNumberVs4096", "kv.flatband~ 1000 5", 22050, 4096, {}, 0, 0, {}, {}},
    {"BandSignalBoth", "kv.flatband~", 192000, 16, {1, 2}, 2000, 0.5f, {"quality 1"}, {}},
    {"NotchNumberQMidRun", "kv.flatnotch~ 1000 5", 44100, 32, {}, 0, 0, {}, {{384, "2: 20"}, {768, "1: 300"}}},
    {"NotchSignalQ", "kv.flatnotch~ 2000", 32000, 64, {2}, 10, 0.6f, {}, {}},
    {"SplitLowNumberMidRun", "kv.bandsplit~ low 500", 44100, 64, {}, 0, 0, {}, {{640, "1: 2500"}}},
    {"SplitHighSignal", "kv.bandsplit~ 300", 22050, 256, {1}, 1000, 0.9f, {}, {}},
    // both inlets set the frequency: the same number again at inlet 1 counts
    {"SplitBothInlets", "kv.bandsplit~ 500", 44100, 64, {}, 0, 0, {}, {{640, "1: 2500"}, {1280, "0: 800"}, {1920, "1: 2500"}}},
    // every rebuild clears these two: they start from silence again
    {"BandRebuiltMidRun", "kv.flatband~ 1000 5", 44100, 64, {}, 0, 0, {}, {{1024, kRebuild}}},
    {"SplitRebuiltTwice", "kv.bandsplit~ low 500", 48000, 64, {}, 0, 0, {}, {{640, kRebuild}, {1920, kRebuild}}},
    // and these keep their memory over it
    {"LowRebuiltMidRun", "kv.flatlow~ 1000", 44100, 64, {}, 0, 0, {}, {{1024, kRebuild}}, true},
    {"NotchRebuiltMidRun", "kv.flatnotch~ 1000 5", 44100, 64, {}, 0, 0, {}, {{1024, kRebuild}}, true},
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.box; }

class PdSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(PdSignal, BitIdenticalToKvhost) {
    const SignalCase& c = GetParam();
    Folder f;
    const size_t length = static_cast<size_t>(std::max(3000, 2 * c.vs + 500));
    writeWav(f.path("in.wav"), kvtest::noise(length, 12345u), c.sr);
    for (int k : c.driven)
        writeWav(f.path("sig" + std::to_string(k) + ".wav"),
                 sweep(length, c.centre, c.depth, 0.002 * k), c.sr);

    // The box in a subpatch with [block~ vs]: tabplay~ feeds it, tabwrite~
    // records it, both started with the chain in one logical time.
    Patch sub;
    int play = sub.obj("r play");
    int src = sub.obj("tabplay~ in");
    int box = sub.obj(pdText(c.box));
    int rec = sub.obj("tabwrite~ out");
    sub.obj("block~ " + std::to_string(c.vs));
    sub.connect(play, 0, src, 0);
    sub.connect(play, 0, rec, 0);
    sub.connect(src, 0, box, 0);
    sub.connect(box, 0, rec, 0);
    for (int k : c.driven) {
        int s = sub.obj("tabplay~ sig" + std::to_string(k));
        sub.connect(play, 0, s, 0);
        sub.connect(s, 0, box, k);
    }
    const bool threeInlets = c.box.rfind("kv.flatband~", 0) == 0 || c.box.rfind("kv.flatnotch~", 0) == 0;
    for (int k = 0; k < (threeInlets ? 3 : 2); ++k) sub.connect(sub.obj("r in" + std::to_string(k)), 0, box, k);

    Patch p;
    std::string reads = "read -resize in.wav in \\, read -resize in.wav out";
    for (int k : c.driven) reads += " \\, read -resize sig" + std::to_string(k) + ".wav sig" + std::to_string(k);
    std::string start = "\\; pd dsp 1";
    for (const std::string& m : c.start) start += " \\; in0 " + pdText(m);
    start += " \\; play bang";
    int lb = p.obj("loadbang");
    int trig = p.obj("t b b b");
    int readMsg = p.msg(reads);
    int filer = p.obj("soundfiler");
    int startMsg = p.msg(start);
    // The recording is done one vector after the input's length at most;
    // a block~ larger than Pd's 64 may start up to one of its vectors late.
    int done = p.obj("delay " + std::to_string(length + 2 * std::max(c.vs, 64) + 64) + " 1 samp");
    int writeMsg = p.msg("write -wave -bytes 4 pd.wav out");
    int writer = p.obj("soundfiler");
    int quit = p.msg("\\; pd quit 0");
    p.obj("table in");
    p.obj("table out");
    for (int k : c.driven) p.obj("table sig" + std::to_string(k));
    p.sub("dsp", sub);
    p.connect(lb, 0, trig, 0);
    p.connect(trig, 2, readMsg, 0);
    p.connect(readMsg, 0, filer, 0);
    p.connect(trig, 1, startMsg, 0);
    p.connect(trig, 0, done, 0);
    p.connect(done, 0, writeMsg, 0);
    p.connect(writeMsg, 0, writer, 0);
    p.connect(writer, 0, quit, 0);
    // A cue at sample S: Pd's clock for S runs before the vector holding S,
    // as kvhost's --at S does with vectors that start at S.
    for (const Cue& cue : c.cues) {
        int d = p.obj("delay " + std::to_string(cue.sample) + " 1 samp"), m;
        if (cue.message == kRebuild) {
            int from = p.obj("osc~"), to = p.obj("*~");
            m = p.msg("\\; pd-main.pd connect " + std::to_string(from) + " 0 " + std::to_string(to) + " 0");
        } else {
            size_t colon = cue.message.find(':');
            m = p.msg("\\; in" + cue.message.substr(0, colon) + " " + pdText(cue.message.substr(colon + 1)));
        }
        p.connect(trig, 1, d, 0);
        p.connect(d, 0, m, 0);
    }
    Outcome pd = runPd(f, p.text(), "-r " + std::to_string(c.sr));
    expectClean(pd);

    std::string kvhost = std::string(KV_KVHOST) + " dsp " + quote(c.box) + " -i " + quote(f.path("in.wav")) +
                         " -o " + quote(f.path("kv.wav")) + " --sr " + std::to_string(c.sr) + " --vs " +
                         std::to_string(c.vs);
    for (int k : c.driven) kvhost += " --sig " + std::to_string(k) + "=" + quote(f.path("sig" + std::to_string(k) + ".wav"));
    for (const std::string& m : c.start) kvhost += " --at 0 " + quote(m);
    std::string withoutCues = kvhost;
    withoutCues.replace(withoutCues.find(quote(f.path("kv.wav"))), quote(f.path("kv.wav")).size(),
                        quote(f.path("plain.wav")));
    for (const Cue& cue : c.cues)
        kvhost += cue.message == kRebuild ? " --restart " + std::to_string(cue.sample)
                                          : " --at " + std::to_string(cue.sample) + " " + quote(cue.message);
    Outcome kv = runCommand(kvhost);
    ASSERT_EQ(kv.status, 0) << kv.output;

    std::vector<float> fromPd = readWav(f.path("pd.wav")), fromKv = readWav(f.path("kv.wav"));
    ASSERT_EQ(fromPd.size(), length);
    ASSERT_EQ(fromKv.size(), length);
    size_t firstDiff = length;
    for (size_t i = 0; i < length && firstDiff == length; ++i)
        if (std::memcmp(&fromPd[i], &fromKv[i], sizeof(float)) != 0) firstDiff = i;
    EXPECT_EQ(firstDiff, length) << "Pd " << fromPd[firstDiff < length ? firstDiff : 0] << " kvhost "
                                 << fromKv[firstDiff < length ? firstDiff : 0];
    EXPECT_NE(fromPd, kvtest::noise(length, 12345u)) << "the box passed its input through";

    if (!c.cues.empty()) {  // and the cues changed something, or left it as it was
        ASSERT_EQ(runCommand(withoutCues).status, 0);
        if (c.cuesChangeNothing)
            EXPECT_EQ(readWav(f.path("plain.wav")), fromPd);
        else
            EXPECT_NE(readWav(f.path("plain.wav")), fromPd);
    }
}

INSTANTIATE_TEST_SUITE_P(SignalClasses, PdSignal, testing::ValuesIn(kSignalCases),
                         [](const testing::TestParamInfo<SignalCase>& i) { return i.param.name; });

// ------------------------------------------------------------ messages: Pd against kvhost msg

// kvhost's line as Pd's [print outN] and console show it.
std::string asPd(const std::string& line) {
    if (line.rfind("post: ", 0) == 0) return line.substr(6);
    if (line.rfind("error: ", 0) == 0) return line;
    if (line.rfind("out ", 0) != 0) return "?" + line;
    size_t colon = line.find(':');
    std::string out = "out" + line.substr(4, colon - 4) + ":";
    std::istringstream in(line.substr(colon + 1));
    std::vector<std::string> toks;
    for (std::string t; in >> t;) toks.push_back(t);
    auto number = [](const std::string& t, std::string& shown) {
        char* end = nullptr;
        float v = std::strtof(t.c_str(), &end);
        if (t.empty() || *end) return false;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
        shown = buf;
        return true;
    };
    if (toks.size() == 1 && toks[0] == "list") return out + " bang";  // Pd's empty list is a bang
    size_t from = 0;
    std::string shown;
    if (!toks.empty() && (toks[0] == "list" || toks[0] == "float" || toks[0] == "int") && toks.size() > 1 &&
        number(toks[1], shown))
        from = 1;  // Pd prints a list that begins with a number, and a number, bare
    for (size_t i = from; i < toks.size(); ++i) out += " " + (number(toks[i], shown) ? shown : toks[i]);
    return out;
}

struct MessageCase {
    std::string name;
    std::string box;
    std::vector<std::string> messages;  // kvhost syntax
    int inlets = 1, outlets = 1;
};

// "list 1 0.5 0.25 ..." of n amplitudes: longer than any buffer on the way.
std::string longList(int n) {
    std::string m = "list";
    for (int i = 0; i < n; ++i) m += " " + std::to_string(1.0 / (1 + i)).substr(0, 6);
    return m;
}

const MessageCase kMessageCases[] = {
    {"BellInts", "kv.bellcurve 0 100 2 1 5", {"bang", "1: 50", "bang", "3: set 0", "bang", "allbang 1", "2: 1"}, 4},
    {"BellFloats", "kv.bellcurve 0. 100 2 1 5", {"bang", "3: 0.05", "bang", "set foo"}, 4},
    {"BellDefaults", "kv.bellcurve", {"bang"}, 4},
    {"SCurve", "kv.scurve -10 10 2 2 5", {"allbang 1", "3: -2", "1: 20.5", "0. 1"}, 4},
    {"RampFloats", "kv.rampcurve 0. 10 5", {"bang", "1: 1e3"}, 2},
    {"RampInts", "kv.rampcurve 0 10 5", {"1: 20", "0", "set 7", "bang", "0 1 2"}, 2},
    {"RampEmpty", "kv.rampcurve 0 10 0", {"bang"}, 2},
    {"ShapeFour", "kv.shapetable 4", {"list 1", "offset 2", "bang", "size 0", "size 5", "list 0.5 foo 0.25"}, 1, 2},
    {"ShapeLongList", "kv.shapetable 6", {longList(300)}, 1, 2},
    {"ShapeOdd", "kv.shapetable 64 -1", {"list 1 0 0.333 0 0.2", "list 1e30 1e30"}, 1, 2},
    {"RiseFallDefaults", "kv.risefall", {"bang"}},
    {"RiseFall", "kv.risefall -60 1", {"list 1 2 300", "threshold 0", "set 0.25 foo 300", "steal 0", "bang", "threshold -30", "list 1 2"}},
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.box; }

class PdMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(PdMessages, SameAsKvhost) {
    const MessageCase& c = GetParam();
    std::string kvhost = std::string(KV_KVHOST) + " msg " + quote(c.box);
    for (const std::string& m : c.messages) kvhost += " " + quote(m);
    Outcome kv = runCommand(kvhost);
    ASSERT_EQ(kv.status, 0) << kv.output;
    std::vector<std::string> expected;
    std::vector<std::string> kvLines = kvtest::splitLines(kv.output);
    std::string cls = c.box.substr(0, c.box.find(' '));
    for (size_t i = 0; i < kvLines.size(); ++i)
        if (!(i == 0 && kvLines[i].rfind("post: " + cls + ": ", 0) == 0))  // the load banner
            expected.push_back(asPd(kvLines[i]));

    Folder f;
    Patch p;
    int box = p.obj(pdText(c.box));
    for (int k = 0; k < c.inlets; ++k) p.connect(p.obj("r in" + std::to_string(k)), 0, box, k);
    for (int k = 0; k < c.outlets; ++k) p.connect(box, k, p.obj("print out" + std::to_string(k)), 0);
    std::string all;
    for (const std::string& m : c.messages) {
        size_t colon = m.find(':');
        bool hasInlet = colon != std::string::npos && m.find_first_not_of("0123456789") == colon;
        all += "\\; in" + (hasInlet ? m.substr(0, colon) : std::string("0")) + " " +
               pdText(hasInlet ? m.substr(colon + 1) : m) + " ";
    }
    int lb = p.obj("loadbang");
    int send = p.msg(all + "\\; pd quit 0");
    p.connect(lb, 0, send, 0);
    Outcome pd = runPd(f, p.text());
    EXPECT_EQ(pd.status, 0);
    EXPECT_EQ(joined(patchConsole(pd)), joined(expected));
}

INSTANTIATE_TEST_SUITE_P(ControlClasses, PdMessages, testing::ValuesIn(kMessageCases),
                         [](const testing::TestParamInfo<MessageCase>& i) { return i.param.name; });

// The values themselves, bit for bit: Pd's [print] shows six digits, so the
// last list (or, for kv.shapetable, every (index, value) pair) goes into a
// Pd array, which is written as a 32-bit float file and compared with the
// numbers kvhost prints.
struct ValueCase {
    std::string name;
    std::string box;
    std::vector<std::string> messages;  // to inlet 0, kvhost syntax
    bool pairs = false;                 // (index, value) pairs into the array
};

const ValueCase kValueCases[] = {
    {"Bell", "kv.bellcurve 0.5 100 2 1.5 9", {"bang"}},
    {"SCurve", "kv.scurve -1. 1 3 2.5 7", {"bang"}},
    {"Ramp", "kv.rampcurve 0.1 1 7", {"bang"}},
    {"RiseFallDefaults", "kv.risefall", {"bang"}},
    {"RiseFall", "kv.risefall -60 1", {"list 0.7 2.5 300"}},
    {"Shape", "kv.shapetable 257", {"list 1 0.5 0.333 0.25 0.2"}, true},
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.box; }

class PdValues : public testing::TestWithParam<ValueCase> {};

TEST_P(PdValues, BitIdenticalToKvhost) {
    const ValueCase& c = GetParam();
    const size_t size = 300;
    std::string kvhost = std::string(KV_KVHOST) + " msg " + quote(c.box);
    for (const std::string& m : c.messages) kvhost += " " + quote(m);
    Outcome kv = runCommand(kvhost);
    ASSERT_EQ(kv.status, 0) << kv.output;
    std::vector<float> expected(size, 0.0f);
    size_t lists = 0;
    for (const std::string& l : kvtest::splitLines(kv.output)) {
        if (l.rfind("out 0: list ", 0) != 0) continue;
        std::istringstream in(l.substr(12));
        std::vector<float> v;
        for (std::string t; in >> t;) v.push_back(std::strtof(t.c_str(), nullptr));
        ++lists;
        if (c.pairs) {
            ASSERT_EQ(v.size(), 2u) << l;
            expected.at(static_cast<size_t>(v[0])) = v[1];
        } else {
            std::fill(expected.begin(), expected.end(), 0.0f);
            std::copy(v.begin(), v.end(), expected.begin());
        }
    }
    ASSERT_GT(lists, 0u) << kv.output;

    Folder f;
    Patch p;
    int in = p.obj("r in0");
    int box = p.obj(pdText(c.box));
    p.connect(in, 0, box, 0);
    if (c.pairs) {
        int swap = p.msg("\\$2 \\$1");
        int split = p.obj("unpack f f");
        int write = p.obj("tabwrite vals");
        p.connect(box, 0, swap, 0);
        p.connect(swap, 0, split, 0);
        p.connect(split, 0, write, 0);
        p.connect(split, 1, write, 1);
    } else {
        p.connect(box, 0, p.obj("array set vals"), 0);
    }
    p.obj("table vals " + std::to_string(size));
    p.connect(p.obj("r dump"), 0, p.obj("soundfiler"), 0);
    std::string all;
    for (const std::string& m : c.messages) all += "\\; in0 " + pdText(m) + " ";
    int lb = p.obj("loadbang");
    int send = p.msg(all + "\\; dump write -wave -bytes 4 vals.wav vals \\; pd quit 0");
    p.connect(lb, 0, send, 0);
    expectClean(runPd(f, p.text()));
    std::vector<float> got = readWav(f.path("vals.wav"));
    ASSERT_EQ(got.size(), size);
    for (size_t i = 0; i < size; ++i)
        ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0)
            << "element " << i << ": Pd " << got[i] << ", kvhost " << expected[i];
}

INSTANTIATE_TEST_SUITE_P(ControlClasses, PdValues, testing::ValuesIn(kValueCases),
                         [](const testing::TestParamInfo<ValueCase>& i) { return i.param.name; });

// ------------------------------------------------------------ kv.envline~: pairs played through vline~

// What kv.envline~ gets at a time: a float (a jump) or a list of (target
// time) pairs.
struct Send {
    double ms;
    std::string message;  // Pd's text
};

struct Point {
    double t, v;  // ms, value; two points at one time are a jump
};

// The value at t of a line through points in time order: after every
// point at t (so after a jump at t), straight between points.
double valueAt(const std::vector<Point>& line, double t) {
    size_t i = 0;
    while (i + 1 < line.size() && line[i + 1].t <= t) ++i;
    if (i + 1 == line.size() || line[i + 1].t == line[i].t) return line[i].v;
    const Point &a = line[i], &b = line[i + 1];
    return a.v + (b.v - a.v) * (t - a.t) / (b.t - a.t);
}

std::vector<double> numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> v;
    for (std::string t; in >> t;)
        if (t != "list") v.push_back(std::strtod(t.c_str(), nullptr));
    return v;
}

// The envelope from 0 ms as vline~ should play it, written plainly: each
// message cuts what is still to come at its time; a float jumps, and pairs
// ramp from the value there, pair k starting after the times before it (a
// time below 0 counts as 0, a last lone target jumps).
std::vector<Point> envelopeLine(const std::vector<Send>& sends) {
    std::vector<Point> line = {{0, 0}};
    for (const Send& s : sends) {
        double now = valueAt(line, s.ms);
        while (line.back().t > s.ms) line.pop_back();
        line.push_back({s.ms, now});
        std::vector<double> v = numbers(s.message);
        if (v.size() == 1) {
            line.push_back({s.ms, v[0]});
            continue;
        }
        double t = s.ms;
        for (size_t k = 0; k < v.size(); k += 2) {
            if (k + 1 < v.size()) t += std::max(v[k + 1], 0.0);
            line.push_back({t, v[k]});
        }
    }
    return line;
}

struct EnvelopeCase {
    std::string name;
    std::vector<Send> sends;
    std::string risefall;  // a kv.risefall box in front, its messages sent as `sends`
};

// "list 1 0.1 0 0.1 ...": n pairs of a zigzag, more than Pd's message stack
// holds if each pair were a step deeper.
std::string zigzag(int n) {
    std::string m = "list";
    for (int k = 0; k < n; ++k) m += k % 2 ? " 0 0.1" : " 1 0.1";
    return m;
}

const EnvelopeCase kEnvelopeCases[] = {
    {"PairsJumpsAndALastTarget", {{0, "0"}, {0, "list 1 10 0.5 20 0.5 0 0.8 0 0.2 -5 0 10 0.3"}}, ""},
    {"ListMidRampStartsFromThere", {{0, "list 1 20 0 20"}, {15, "list 0.2 10 0.6 5"}}, ""},
    {"FloatCutsTheRest", {{0, "list 1 10 0 30"}, {20.5, "0.25"}}, ""},
    {"FiveHundredPairs", {{1, zigzag(500)}}, ""},
    {"RisefallStealing", {{0, "list 0.8 5 60"}, {30, "bang"}}, "kv.risefall -60"},
    {"RisefallNoStealing", {{0, "list 1 2 30"}, {10, "list 0.5 3 40"}}, "kv.risefall -90 1"},
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class PdEnvelope : public testing::TestWithParam<EnvelopeCase> {};

// Every sample of the output lies within the envelope's values over the
// sample's time (vline~ places segments between samples), give or take
// float rounding: of the values, and of the delays, which are sums of
// 32-bit floats (500 steps of 0.1 ms drift by about 1e-3 ms).
TEST_P(PdEnvelope, PlaysThePairs) {
    const EnvelopeCase& c = GetParam();
    const int sr = 48000;
    const size_t length = 4800;  // 100 ms
    std::vector<Send> toEnvline = c.sends;
    if (!c.risefall.empty()) {  // what kv.risefall sends, from kvhost
        toEnvline.clear();
        std::string kvhost = std::string(KV_KVHOST) + " msg " + quote(c.risefall);
        std::vector<double> at;
        for (const Send& s : c.sends) {
            std::string cmd = kvhost;
            for (const Send& before : c.sends)
                if (before.ms <= s.ms) cmd += " " + quote(before.message);
            Outcome kv = runCommand(cmd);
            ASSERT_EQ(kv.status, 0) << kv.output;
            std::vector<Send> all;
            for (const std::string& l : kvtest::splitLines(kv.output))
                if (l.rfind("out 0: ", 0) == 0) all.push_back({s.ms, l.substr(7)});
            // this message's output: the lines after those of the messages before it
            size_t earlier = 0;
            for (const Send& e : toEnvline) earlier += e.ms < s.ms ? 1 : 0;
            for (size_t k = earlier; k < all.size(); ++k) {
                std::string m = all[k].message;
                if (m.rfind("float ", 0) == 0 || m.rfind("int ", 0) == 0) m = m.substr(m.find(' ') + 1);
                toEnvline.push_back({s.ms, m});
            }
        }
        ASSERT_GE(toEnvline.size(), c.sends.size()) << "kv.risefall sent nothing";
    }
    const std::vector<Point> line = envelopeLine(toEnvline);
    EXPECT_GT(line.size(), 4u);

    Folder f;
    Patch p;
    int in = p.obj("r env");
    int env = p.obj("kv.envline~");
    if (!c.risefall.empty()) {
        int rf = p.obj(c.risefall);
        p.connect(in, 0, rf, 0);
        p.connect(rf, 0, env, 0);
    } else {
        p.connect(in, 0, env, 0);
    }
    int rec = p.obj("tabwrite~ rec");
    p.connect(env, 0, rec, 0);
    p.connect(p.obj("r rec"), 0, rec, 0);
    p.obj("table rec " + std::to_string(length));
    int lb = p.obj("loadbang");
    int start = p.msg("\\; pd dsp 1 \\; rec bang");
    p.connect(lb, 0, start, 0);
    for (const Send& s : c.sends) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%g", s.ms);
        int d = p.obj(std::string("delay ") + ms);
        int m = p.msg("\\; env " + s.message);
        p.connect(lb, 0, d, 0);
        p.connect(d, 0, m, 0);
    }
    int done = p.obj("delay 110");
    int write = p.msg("write -wave -bytes 4 env.wav rec");
    int filer = p.obj("soundfiler");
    int quit = p.msg("\\; pd quit 0");
    p.connect(lb, 0, done, 0);
    p.connect(done, 0, write, 0);
    p.connect(write, 0, filer, 0);
    p.connect(filer, 0, quit, 0);
    expectClean(runPd(f, p.text(), "-r " + std::to_string(sr)));

    std::vector<float> got = readWav(f.path("env.wav"));
    ASSERT_EQ(got.size(), length);
    const double tolerance = 1e-4, lateOrEarly = 2e-3, msPerSample = 1000.0 / sr;
    int outside = 0;
    for (size_t k = 0; k < length && outside < 5; ++k) {
        double a = static_cast<double>(k) * msPerSample - lateOrEarly, b = a + msPerSample + 2 * lateOrEarly;
        double lo = std::min(valueAt(line, a), valueAt(line, b)), hi = std::max(valueAt(line, a), valueAt(line, b));
        for (const Point& q : line)
            if (q.t >= a && q.t <= b) {
                lo = std::min(lo, q.v);
                hi = std::max(hi, q.v);
            }
        if (got[k] < lo - tolerance || got[k] > hi + tolerance) {
            ADD_FAILURE() << "sample " << k << " (" << a << " ms): " << got[k] << ", the envelope " << lo << " .. "
                          << hi;
            ++outside;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Envelopes, PdEnvelope, testing::ValuesIn(kEnvelopeCases),
                         [](const testing::TestParamInfo<EnvelopeCase>& i) { return i.param.name; });

// An error a box prints goes through pd_error with the box: Pd's "Find
// last error" finds it (headless, Pd says so by not saying it could not).
TEST(PdConsole, ErrorsNameTheirBox) {
    Folder f;
    Patch p;
    int in = p.obj("r k");
    int box = p.obj("kv.flatlow~ 1000");
    p.connect(in, 0, box, 0);
    int lb = p.obj("loadbang");
    int send = p.msg("\\; k rumble \\; pd finderror \\; pd quit 0");
    p.connect(lb, 0, send, 0);
    Outcome r = runPd(f, p.text());
    EXPECT_NE(r.output.find("error: kv.flatlow~: doesn't understand \"rumble\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("last trackable error:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("couldn't find"), std::string::npos) << r.output;
}

// ------------------------------------------------------------ help patches, freeing, binding

// A help patch: a kv class's, or that of an abstraction that comes with the
// library.
struct Help {
    const char* name;
    bool abstraction;
};

const Help kHelps[] = {
    {"kv.flatlow~", false},
    {"kv.flathigh~", false},
    {"kv.flatband~", false},
    {"kv.flatnotch~", false},
    {"kv.bandsplit~", false},
    {"kv.bellcurve", false},
    {"kv.scurve", false},
    {"kv.rampcurve", false},
    {"kv.shapetable", false},
    {"kv.risefall", false},
    {"kv.envline~", true},
};

void PrintTo(const Help& h, std::ostream* os) { *os << h.name; }

std::string helpPath(const std::string& name) { return std::string(KV_PD_DIR) + "/" + name + "-help.pd"; }

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PdHelp : public testing::TestWithParam<Help> {};

// File -> Open and the Help Browser open a help patch as any patch: its
// [declare -lib kv] loads the library, in a Pd started without it as well
// as with it. Pd's home is a fresh folder, so that no installed copy of the
// library is on its path.
TEST_P(PdHelp, OpensWithoutErrors) {
    const std::string help = helpPath(GetParam().name);
    ASSERT_TRUE(fs::exists(help)) << help;
    for (const std::string& start : {std::string(), "-path " + quote(KV_PD_DIR) + " -lib kv "}) {
        SCOPED_TRACE(start.empty() ? "Pd without the library" : "Pd with -lib kv");
        Folder f;
        Outcome r = runCommand(pdIn(f.dir(), "HOME=" + quote(f.dir())) + start + "-open " + quote(help) +
                               " -send 'pd dsp 1' -send 'pd quit 0'");
        expectClean(r);
        EXPECT_NE(r.output.find("kv: 10 classes"), std::string::npos) << r.output;
    }
}

// Right-click -> Help on a box (the menu's "done-popup 2" at the box) finds
// the patch beside the library and opens it cleanly.
TEST_P(PdHelp, OpensFromTheBoxesHelpMenu) {
    const std::string name = GetParam().name;
    Folder f;
    std::ofstream(f.path("main.pd")) << "#N canvas 0 0 450 300 12;\n#X obj 10 10 " << name << ";\n";
    Outcome r = runCommand(pdIn(f.dir(), "HOME=" + quote(f.dir())) + "-verbose -path " + quote(KV_PD_DIR) +
                           " -lib kv -open main.pd -send 'pd-main.pd done-popup 2 12 12' -send 'pd quit 0'");
    EXPECT_NE(r.output.find("tried " + helpPath(name) + " and succeeded"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("couldn't"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
}

// A patch's records, each without its closing ";", one line each.
std::vector<std::string> patchRecords(const std::string& patch) {
    std::istringstream in(patch);
    std::vector<std::string> records;
    std::string line, record;
    while (std::getline(in, line)) {
        record += (record.empty() ? "" : " ") + line;
        if (record.empty() || record.back() != ';' || (record.size() > 1 && record[record.size() - 2] == '\\'))
            continue;
        record.pop_back();
        records.push_back(record);
        record.clear();
    }
    return records;
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    return w;
}

// A comment's text as Pd shows it: without its ", f N" width, "\," as ",".
std::string commentText(const std::vector<std::string>& w, size_t from) {
    size_t to = w.size();
    if (to >= from + 3 && w[to - 2] == "f" && w[to - 3].back() == ',') to -= 2;
    std::string s;
    for (size_t i = from; i < to; ++i) s += (s.empty() ? "" : " ") + w[i];
    if (to < w.size()) s.pop_back();
    for (size_t at; (at = s.find(" \\,")) != std::string::npos;) s.replace(at, 3, ",");
    return s;
}

// The [pd reference] subpatch, as Pd's own help patches lay it out: bars
// labelled INLETS:, OUTLETS: and ARGUMENTS:, under the first two a bar
// "1st:", "2nd:" ... per port, and beneath each bar its comments, one an
// entry, "SELECTOR <arguments> - what it does".
struct Reference {
    bool found = false;
    std::vector<std::vector<std::string>> inlets, outlets;
    std::vector<std::string> arguments;
};

Reference readReference(const std::string& patch) {
    std::vector<std::pair<int, std::vector<std::string>>> items;  // (y, words) in the subpatch
    int depth = 0, inside = 0;
    Reference ref;
    for (const std::string& r : patchRecords(patch)) {
        std::vector<std::string> w = wordsOf(r);
        if (w.size() < 2) continue;
        if (w[0] == "#N") {
            ++depth;
            if (w.size() > 6 && w[6] == "reference" && !ref.found) inside = depth, ref.found = true;
            continue;
        }
        if (w[1] == "restore" && depth-- == inside) inside = 0;
        if (inside == 0 || depth != inside || w.size() < 5 || (w[1] != "obj" && w[1] != "text")) continue;
        items.emplace_back(std::stoi(w[3]), w);
    }
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string section;
    for (const auto& [y, w] : items) {
        if (w[1] == "obj" && w[4] == "cnv" && w.size() > 10) {
            const std::string& label = w[10];
            if (label.rfind("INLET", 0) == 0 || label.rfind("OUTLET", 0) == 0 || label.rfind("ARGUMENT", 0) == 0)
                section = label.substr(0, 3);
            else if (label.size() > 3 && std::isdigit(static_cast<unsigned char>(label[0])) && label.back() == ':')
                (section == "INL" ? ref.inlets : ref.outlets).emplace_back();
            continue;
        }
        if (w[1] != "text") continue;
        std::string entry = commentText(w, 4);
        if (section == "ARG") ref.arguments.push_back(entry);
        else if (section == "INL" && !ref.inlets.empty()) ref.inlets.back().push_back(entry);
        else if (section == "OUT" && !ref.outlets.empty()) ref.outlets.back().push_back(entry);
    }
    return ref;
}

// "list <peak attack decay> - sets ..." gives list; "float or signal - ..."
// float and signal.
std::vector<std::string> selectorsOf(const std::string& entry) {
    std::string head = entry.substr(0, entry.find(" - "));
    for (size_t open; (open = head.find('<')) != std::string::npos;) head.erase(open, head.find('>', open) + 1 - open);
    std::vector<std::string> out;
    for (const std::string& w : wordsOf(head))
        if (w != "or") out.push_back(w);
    return out;
}

// What a box takes and its ports, from `kvhost info`: each registered
// handler as Pd sends it (int and float are Pd's float), the inlets and
// outlets of a box made without arguments.
struct Surface {
    std::set<std::string> takes;
    size_t inlets = 0, outlets = 0;
};

Surface kvhostSurface(const std::string& cls) {
    Surface s;
    Outcome info = runCommand(std::string(KV_KVHOST) + " info " + quote(cls));
    EXPECT_EQ(info.status, 0) << info.output;
    for (const std::string& l : kvtest::splitLines(info.output)) {
        std::vector<std::string> w = wordsOf(l);
        if (w.empty()) continue;
        if (w[0] == "addbang") s.takes.insert("bang");
        if (w[0] == "addint" || w[0] == "addfloat") s.takes.insert("float");
        if (w[0] == "z_add_signalmethod") s.takes.insert("signal");
        if (w[0] == "addmess" && w.size() > 1 && w[1] != "dsp" && w[1] != "assist") s.takes.insert(w[1]);
        const std::string ports = "instance with no arguments: ";
        if (l.rfind(ports, 0) == 0) {
            s.inlets = std::stoul(l.substr(ports.size()));
            s.outlets = std::stoul(l.substr(l.find(", ") + 2));
        }
    }
    return s;
}

// An abstraction's: its [inlet]s and [outlet~]s; it takes floats and lists.
Surface abstractionSurface(const std::string& name) {
    Surface s{{"float", "list"}};
    for (const std::string& r : patchRecords(readFile(std::string(KV_PD_DIR) + "/" + name + ".pd"))) {
        std::vector<std::string> w = wordsOf(r);
        if (w.size() < 5 || w[1] != "obj") continue;
        s.inlets += w[4] == "inlet" || w[4] == "inlet~";
        s.outlets += w[4] == "outlet" || w[4] == "outlet~";
    }
    return s;
}

// The reference lists every port the box has and every message it takes,
// nothing else; every port and the arguments have an entry.
TEST_P(PdHelp, ReferenceListsThePortsAndMessages) {
    const Help& h = GetParam();
    const Reference ref = readReference(readFile(helpPath(h.name)));
    ASSERT_TRUE(ref.found) << h.name << " help has no [pd reference]";
    const Surface box = h.abstraction ? abstractionSurface(h.name) : kvhostSurface(h.name);
    EXPECT_GT(box.inlets, 0u);
    EXPECT_EQ(ref.inlets.size(), box.inlets);
    EXPECT_EQ(ref.outlets.size(), box.outlets);
    std::set<std::string> listed;
    for (const auto& port : ref.inlets)
        for (const std::string& entry : port)
            for (const std::string& s : selectorsOf(entry)) listed.insert(s);
    EXPECT_EQ(listed, box.takes);
    for (const auto& port : ref.inlets) EXPECT_FALSE(port.empty());
    for (const auto& port : ref.outlets) EXPECT_FALSE(port.empty());
    EXPECT_FALSE(ref.arguments.empty());
}

// A help patch's top-level boxes: their texts in creation order (the
// numbers connections use) and the connections.
struct TopLevel {
    std::vector<std::string> boxes;
    std::vector<std::array<int, 4>> connections;
};

TopLevel topLevel(const std::string& patch) {
    TopLevel t;
    int depth = 0;
    for (const std::string& r : patchRecords(patch)) {
        std::vector<std::string> w = wordsOf(r);
        if (w.size() < 2) continue;
        if (w[0] == "#N") ++depth;
        if (w[1] == "restore" && --depth == 1) t.boxes.push_back(r);
        if (depth != 1 || w[0] != "#X") continue;
        if (w[1] == "connect" && w.size() == 6)
            t.connections.push_back({std::stoi(w[2]), std::stoi(w[3]), std::stoi(w[4]), std::stoi(w[5])});
        else if (w[1] == "obj" || w[1] == "msg" || w[1] == "text" || w[1] == "floatatom" || w[1] == "symbolatom")
            t.boxes.push_back(r);
    }
    return t;
}

// Pd's help layout: the library declared before any box is made, a title
// bar (the box and one line of what it does), [pd reference], see also
// with a sibling of ours and objects of Pd's, "updated for kv 0.1", and a
// working example that sounds or prints.
TEST_P(PdHelp, FollowsPdsHelpLayout) {
    const Help& h = GetParam();
    const std::string name = h.name, patch = readFile(helpPath(name));
    EXPECT_LT(patch.find("\n#X declare -lib kv;\n"), patch.find("\n#X obj ")) << name;
    EXPECT_NE(patch.find("\n#X obj 20 12 " + name + ";\n#X text "), std::string::npos) << name << ": no title bar";
    EXPECT_NE(patch.find(" pd reference;\n"), std::string::npos) << name;
    EXPECT_NE(patch.find("updated for kv 0.1"), std::string::npos) << name;
    const TopLevel t = topLevel(patch);
    size_t seeAlso = t.boxes.size();
    int ours = 0, pds = 0;
    for (size_t i = 0; i < t.boxes.size(); ++i) {
        std::vector<std::string> w = wordsOf(t.boxes[i]);
        if (w[1] == "text" && t.boxes[i].find(" see also:") != std::string::npos) seeAlso = i;
        if (i <= seeAlso || w[1] != "obj" || w.size() < 5 || w[4] == "declare") continue;
        (w[4].rfind("kv.", 0) == 0 ? ours : pds) += w[4] != name;
    }
    EXPECT_GT(ours, 0) << name << ": see also names no other kv object";
    EXPECT_GT(pds, 0) << name << ": see also names no Pd object";
    bool example = patch.find("dac~") != std::string::npos || patch.find("print ") != std::string::npos;
    EXPECT_TRUE(example) << name << " help has no example that sounds or prints";
    if (!h.abstraction) {
        EXPECT_NE(patch.find(" " + name + " "), std::string::npos) << name << ": no box with arguments";
    }
}

// A help patch's boxes as Pd draws them at font size 12 (glyphs of 7 x 16
// pixels): comments wrap at their width (", f N" chars, else 60), object and
// message boxes are one line per ";"-ended part, a canvas [cnv] takes its
// size, graphs theirs and their name's line above.
struct Rect {
    int x, y, w, h;
    std::string what;
};

std::vector<Rect> topLevelBoxes(const std::string& patch, int& canvasWidth) {
    std::vector<Rect> boxes;
    struct Sub {
        bool graph = false;
        int w = 0, h = 0;
    };
    std::vector<Sub> open;
    canvasWidth = 0;
    for (const std::string& rest : patchRecords(patch)) {
        std::istringstream words(rest);
        std::string head, kind;
        words >> head >> kind;
        if (head == "#N") {
            if (open.empty()) {
                int x, y;
                words >> x >> y >> canvasWidth;
            }
            open.emplace_back();
            continue;
        }
        if (kind == "coords") {  // x1 y1 x2 y2 width height graph-on-parent
            std::string skip;
            int gop = 0;
            for (int i = 0; i < 4; ++i) words >> skip;
            words >> open.back().w >> open.back().h >> gop;
            open.back().graph = gop != 0;
            continue;
        }
        if (kind == "restore") {
            int x, y;
            words >> x >> y;
            Sub sub = open.back();
            open.pop_back();
            std::string text = rest.substr(rest.find(" ", rest.find(std::to_string(y), 10)) + 1);
            if (open.size() == 1 && sub.graph) boxes.push_back({x, y - 16, sub.w, sub.h + 16, "graph and its name"});
            else if (open.size() == 1) boxes.push_back({x, y, static_cast<int>(text.size()) * 7 + 4, 20, rest});
            continue;
        }
        if (open.size() != 1 || (kind != "text" && kind != "obj" && kind != "msg" && kind != "floatatom")) continue;
        int x, y;
        words >> x >> y;
        std::vector<std::string> tokens;
        for (std::string t; words >> t;) tokens.push_back(t);
        if (kind == "floatatom") {
            boxes.push_back({x, y, std::stoi(tokens.at(0)) * 7 + 4, 20, rest});
            continue;
        }
        if (kind == "obj" && tokens.size() > 3 && tokens[0] == "cnv") {
            boxes.push_back({x, y, std::stoi(tokens[2]), std::stoi(tokens[3]), rest});
            continue;
        }
        // A width is saved as "LAST, f N": the unescaped comma ends the text.
        int wrap = kind == "text" ? 60 : 1 << 20;
        size_t n = tokens.size();
        if (n >= 3 && tokens[n - 2] == "f" && tokens[n - 3].back() == ',' &&
            (tokens[n - 3].size() < 2 || tokens[n - 3][tokens[n - 3].size() - 2] != '\\')) {
            wrap = std::stoi(tokens.back());
            tokens.resize(n - 2);
            tokens.back().pop_back();
            if (tokens.back().empty()) tokens.pop_back();
        }
        // Greedy word wrap; "\\," and "\\;" join the word before them.
        int lines = 1, column = 0, widest = 0;
        for (const std::string& t : tokens) {
            bool joins = t == "\\," || t == "\\;";
            int len = joins ? 1 : static_cast<int>(t.size() - std::count(t.begin(), t.end(), '\\'));
            if (joins) {
                column += 1;
                if (t == "\\;" && kind != "text") {
                    widest = std::max(widest, column);
                    ++lines;
                    column = -1;
                }
            } else if (column > 0 && column + 1 + len > wrap) {
                widest = std::max(widest, column);
                ++lines;
                column = len;
            } else {
                column += (column > 0 ? 1 : 0) + len;
            }
        }
        widest = std::max(widest, column);
        if (kind == "text") boxes.push_back({x, y, std::min(widest, wrap) * 7, lines * 16, rest});
        else boxes.push_back({x, y, std::max(widest, 3) * 7 + 4, lines * 16 + 4, rest});
    }
    return boxes;
}

// Every box clear of every other and inside the window.
TEST_P(PdHelp, BoxesDoNotOverlap) {
    const std::string name = GetParam().name;
    const std::string patch = readFile(helpPath(name));
    int canvasWidth = 0;
    std::vector<Rect> boxes = topLevelBoxes(patch, canvasWidth);
    ASSERT_GT(boxes.size(), 10u);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const Rect& a = boxes[i];
        EXPECT_LE(a.x + a.w, canvasWidth) << "past the window's right edge: " << a.what;
        for (size_t j = i + 1; j < boxes.size(); ++j) {
            const Rect& b = boxes[j];
            bool apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
            EXPECT_TRUE(apart) << "overlap:\n  " << a.what << "\n  " << b.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryHelp, PdHelp, testing::ValuesIn(kHelps),
                         [](const testing::TestParamInfo<Help>& i) { return letters(i.param.name); });

// Whether a chain of connections leads from the box whose text has `from`
// to the one whose text has `to`.
bool leadsTo(const TopLevel& t, const std::string& from, const std::string& to) {
    std::vector<bool> seen(t.boxes.size());
    std::vector<size_t> next;
    for (size_t i = 0; i < t.boxes.size(); ++i)
        if (t.boxes[i].find(from) != std::string::npos) next.push_back(i);
    while (!next.empty()) {
        size_t i = next.back();
        next.pop_back();
        if (seen[i]) continue;
        seen[i] = true;
        if (t.boxes[i].find(to) != std::string::npos) return true;
        for (const auto& c : t.connections)
            if (c[0] == static_cast<int>(i) && c[2] >= 0 && static_cast<size_t>(c[2]) < t.boxes.size())
                next.push_back(static_cast<size_t>(c[2]));
    }
    return false;
}

// kv.risefall's help plays its envelope through kv.envline~ to the output.
TEST(PdHelpExample, RisefallPlaysThroughEnvline) {
    const TopLevel t = topLevel(readFile(helpPath("kv.risefall")));
    EXPECT_TRUE(leadsTo(t, " kv.risefall -60", " kv.envline~"));
    EXPECT_TRUE(leadsTo(t, " kv.envline~", " dac~"));
    EXPECT_FALSE(leadsTo(t, " dac~", " kv.risefall"));  // the search follows connections forward only
}

class PdHelpDefaults : public testing::TestWithParam<Creation> {};

// Each "(default N)" a help patch gives is a default on the class's
// reference page ("| N |" in its argument table; the page writes − for -).
TEST_P(PdHelpDefaults, AreTheReferencePages) {
    const std::string cls = GetParam().cls;
    const std::string patch = readFile(helpPath(cls));
    const std::string page = readFile(std::string(KV_SOURCE_DIR) + "/docs/objects/" + cls + ".md");
    ASSERT_FALSE(page.empty()) << cls;
    const std::string marker = "(default ";
    for (size_t at = patch.find(marker); at != std::string::npos; at = patch.find(marker, at + 1)) {
        size_t from = at + marker.size(), to = patch.find_first_not_of("-0123456789.", from);
        std::string value = patch.substr(from, to - from);
        if (value.empty()) continue;
        std::string shown = value[0] == '-' ? "\u2212" + value.substr(1) : value;
        EXPECT_TRUE(page.find("| " + shown + " |") != std::string::npos ||
                    page.find("| " + shown + " (") != std::string::npos)
            << cls << " help gives the default " << value << ", its reference page does not";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, PdHelpDefaults, testing::ValuesIn(kCreations),
                         creationName);

// Many instances of every class, running; closing their patch frees every
// box and every block the plug-ins held.
TEST(PdLifetime, ClosingAPatchFreesEveryInstance) {
    Folder f;
    Patch many;
    int osc = many.obj("noise~");
    for (int i = 0; i < 8; ++i)
        for (const Creation& c : kCreations) {
            int b = many.obj(std::string(c.cls) + " " + c.args);
            if (std::string(c.cls).back() == '~') {
                many.connect(osc, 0, b, 0);
                if (i % 2) many.connect(osc, 0, b, 1);
            }
        }
    std::ofstream(f.path("many.pd")) << many.text();

    Patch p;
    p.connect(p.obj("r status"), 0, p.obj("kv"), 0);
    int lb = p.obj("loadbang");
    int open = p.msg("\\; pd open many.pd " + f.dir() + " \\; pd dsp 1 \\; status status");
    int wait = p.obj("delay 4096 1 samp");
    int close = p.msg("\\; pd-many.pd menuclose 0 \\; status status \\; pd quit 0");
    p.connect(lb, 0, open, 0);
    p.connect(lb, 0, wait, 0);
    p.connect(wait, 0, close, 0);
    Outcome r = runPd(f, p.text());
    expectClean(r);
    std::vector<std::string> status;
    for (const std::string& l : kvtest::splitLines(r.output))
        if (l.rfind("kv: ", 0) == 0 && l.find(" boxes") != std::string::npos) status.push_back(l);
    ASSERT_EQ(status.size(), 2u) << r.output;
    EXPECT_EQ(status[0].rfind("kv: 80 boxes, ", 0), 0u) << status[0];
    EXPECT_NE(status[0], "kv: 80 boxes, 0 blocks");  // kv.shapetable holds its table
    EXPECT_EQ(status[1], "kv: 0 boxes, 0 blocks");
}

// The install command puts a folder there from which Pd loads the library
// and finds the plug-ins, the help patches and kv.envline~ (as kv/kv.envline~
// from a patch elsewhere, the folder being in one of Pd's).
TEST(PdInstall, InstalledFolderLoads) {
    Folder f;
    Outcome install = runCommand("DESTDIR=" + quote(f.path("root")) + " " KV_CMAKE " --install " +
                                 quote(KV_BINARY_DIR) + " --component pd");
    ASSERT_EQ(install.status, 0) << install.output;
    std::string extra = f.path("root") + KV_PD_INSTALL_DIR;
    for (const Creation& c : kCreations) {
        EXPECT_TRUE(fs::exists(extra + "/kv/" + c.cls + "-help.pd")) << c.cls;
        EXPECT_TRUE(fs::exists(extra + "/kv/lib/kv/" + c.cls + ".so")) << c.cls;
    }
    EXPECT_TRUE(fs::exists(extra + "/kv/kv.envline~-help.pd"));
    std::ofstream(f.path("main.pd")) << "#N canvas 0 0 450 300 12;\n#X obj 10 10 kv.flatband~ 1000 5;\n"
                                     << "#X obj 10 40 kv/kv.envline~;\n";
    Outcome r = runCommand(pdIn(f.dir()) + "-path " + quote(extra) + " -lib kv -open main.pd -send 'pd quit 0'");
    expectClean(r);
    EXPECT_NE(r.output.find("kv: 10 classes"), std::string::npos) << r.output;
}

// kv.pd_linux needs only the C library (and the sanitizer runtimes in a
// sanitizer build) and Pd; no library of ours, no C++.
TEST(PdBinding, ExternalImportsNothingOfOurs) {
    std::string ext = std::string(KV_PD_DIR) + "/kv.pd_linux";
    Outcome needed = runCommand("readelf -d " + quote(ext));
    ASSERT_EQ(needed.status, 0) << needed.output;
    for (const std::string& l : kvtest::splitLines(needed.output)) {
        if (l.find("(NEEDED)") != std::string::npos && l.find("san.so") == std::string::npos) {
            EXPECT_NE(l.find("[libc.so.6]"), std::string::npos) << l;
        }
    }
    Outcome undefined = runCommand("nm -D --undefined-only " + quote(ext));
    ASSERT_EQ(undefined.status, 0) << undefined.output;
    for (const std::string& l : kvtest::splitLines(undefined.output)) {
        EXPECT_EQ(l.find("_Z"), std::string::npos) << l;
        EXPECT_EQ(l.find("kvb_"), std::string::npos) << l;
    }
    // and the bridge names nothing of Pd's
    Outcome bridge = runCommand("nm -D --undefined-only " + quote(std::string(KV_PD_DIR) + "/lib/libkvpd.so"));
    for (const char* pdOnly : {"pd_error", "class_new", "pd_new", "outlet_bang", "canvas_getcurrent"})
        EXPECT_EQ(bridge.output.find(std::string(" ") + pdOnly + "\n"), std::string::npos) << pdOnly;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--pd=", 0) == 0) {
            gPd = fs::absolute(a.substr(5)).string();  // the tests run Pd from folders of their own
        } else if (a.rfind("--pd-version=", 0) == 0) {
            gPdVersion = a.substr(13);
        } else {
            std::fprintf(stderr, "pd_test: unknown argument %s (takes --pd=PATH --pd-version=VERSION)\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
