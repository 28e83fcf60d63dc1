// kv's signal boxes on Pd's multichannel connections (Pd 0.54 on): a box
// on N channels gives, bit for bit, what N separate boxes give, with
// numbers, with a parameter signal shared by every channel or one per
// channel, in every update mode, with messages before the channels exist
// and while they run; a parameter inlet with another channel count is an
// error naming the class. And, on any Pd: the library binds no receive name
// a patch might use, and [kv] reports the instances alive.
//
// Pd compares the signals itself: [expr~ $v1 != $v2] into [rpole~ 1] counts
// the samples where two signals differ, and [print] shows the count at the
// end. The Pd run is KV_PD from the environment when set (the tests run
// against every Pd the build knows), else the one the build found.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string pdBinary() {
    const char* fromEnvironment = std::getenv("KV_PD");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : KV_PD_BINARY;
}

// A patch as Pd reads it: objects numbered from 0, then their connections.
// A subpatch is a numbered object of its parent.
class PdPatch {
public:
    int add(const std::string& kind, const std::string& text) {
        lines_.push_back("#X " + kind + " 10 " + std::to_string(10 + 20 * count_) + " " + text + ";");
        return count_++;
    }
    int obj(const std::string& text) { return add("obj", text); }
    int msg(const std::string& text) { return add("msg", text); }
    int sub(const std::string& name, const PdPatch& inner) {
        lines_.push_back("#N canvas 0 0 450 300 " + name + " 0;");
        for (const std::string& l : inner.lines()) lines_.push_back(l);
        return add("restore", "pd " + name);
    }
    void wire(int from, int outlet, int to, int inlet) {
        links_.push_back("#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                         std::to_string(to) + " " + std::to_string(inlet) + ";");
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> all = lines_;
        all.insert(all.end(), links_.begin(), links_.end());
        return all;
    }
    std::string text() const {
        std::string t = "#N canvas 0 0 450 300 12;\n";
        for (const std::string& l : lines()) t += l + "\n";
        return t;
    }

private:
    std::vector<std::string> lines_, links_;
    int count_ = 0;
};

// Pd, headless, with the build's library, on one patch, with other files
// (name, text) beside it; its console.
std::string runPd(const PdPatch& patch, const std::map<std::string, std::string>& beside = {}) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("kv-mc-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "main.pd") << patch.text();
    for (const auto& [name, text] : beside) std::ofstream(dir / name) << text;
    const std::string command = "cd '" + dir.string() + "' && timeout 120 " KV_PD_LAUNCHER " '" + pdBinary() +
                                "' -nogui -nosound -nrt -noprefs -batch -stderr -path '" KV_PD_DIR
                                "' -lib kv -open main.pd > console.txt 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(dir / "console.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    EXPECT_EQ(status, 0) << text;
    return text;
}

// "name: value" lines of [print name].
std::map<std::string, double> printed(const std::string& console) {
    std::map<std::string, double> values;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos || line.rfind("error", 0) == 0) continue;
        std::istringstream number(line.substr(colon + 2));
        double v;
        if (number >> v) values[line.substr(0, colon)] = v;
    }
    return values;
}

// The library's load line says whether the Pd has multichannel signals.
bool hasMultichannel() {
    static const bool has = [] {
        PdPatch p;
        p.wire(p.obj("loadbang"), 0, p.msg("\\; pd quit"), 0);
        return runPd(p).find(" classes, multichannel") != std::string::npos;
    }();
    return has;
}

// Counts the samples where outlet aOut of a and outlet bOut of b differ;
// [print name] shows the count when "report" is sent.
void countDifferences(PdPatch& p, int a, int aOut, int b, int bOut, const std::string& name) {
    int differ = p.obj("expr~ $v1 != $v2");
    int sum = p.obj("rpole~ 1");
    int shot = p.obj("snapshot~");
    p.wire(a, aOut, differ, 0);
    p.wire(b, bOut, differ, 1);
    p.wire(differ, 0, sum, 0);
    p.wire(sum, 0, shot, 0);
    p.wire(p.obj("r report"), 0, shot, 0);
    p.wire(shot, 0, p.obj("print " + name), 0);
}

// The top patch: `before` messages, DSP on, cues at their samples, then
// "report" after `length` samples and quit.
struct Cue {
    int sample;
    std::string message;  // "; receiver value"
};

PdPatch around(const PdPatch& dsp, const std::string& before, const std::vector<Cue>& cues, int length) {
    PdPatch p;
    p.sub("dsp", dsp);
    int lb = p.obj("loadbang");
    int start = p.msg(before + " \\; pd dsp 1");
    int done = p.obj("delay " + std::to_string(length) + " 1 samp");
    int report = p.msg("\\; report bang \\; pd quit");
    p.wire(lb, 0, start, 0);
    p.wire(lb, 0, done, 0);
    p.wire(done, 0, report, 0);
    for (const Cue& c : cues) {
        int d = p.obj("delay " + std::to_string(c.sample) + " 1 samp");
        p.wire(lb, 0, d, 0);
        p.wire(d, 0, p.msg(c.message), 0);
    }
    return p;
}

// ------------------------------------------------------------ one box on N channels against N boxes

enum class Drive { Number,
                   Shared,
                   PerChannel };

struct ParameterSignal {
    int inlet;
    Drive drive;
    float centre, depth;  // the signal moves around centre by depth of it
};

struct ChannelCase {
    std::string name;
    std::string box;
    int channels;
    int vs;  // the subpatch's [block~]
    std::vector<ParameterSignal> signals;
    std::string before;     // messages before the channels exist: "\\; in0 quality 1"
    std::vector<Cue> cues;  // while they run
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.box << " on " << c.channels << " channels"; }

// A parameter signal: an [osc~] at a rate of its own per copy, scaled
// around the centre.
int lfo(PdPatch& p, const ParameterSignal& s, int copy) {
    int osc = p.obj("osc~ " + std::to_string(0.7 + 1.3 * copy));
    int scale = p.obj("*~ " + std::to_string(s.depth * s.centre));
    int shift = p.obj("+~ " + std::to_string(s.centre));
    p.wire(osc, 0, scale, 0);
    p.wire(scale, 0, shift, 0);
    return shift;
}

class OneBoxManyChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(OneBoxManyChannels, BitIdenticalToOneBoxPerChannel) {
    if (!hasMultichannel()) GTEST_SKIP() << pdBinary() << " has no multichannel signals";
    const ChannelCase& c = GetParam();
    const int n = c.channels;
    PdPatch dsp;
    dsp.obj("block~ " + std::to_string(c.vs));
    const int merge = dsp.obj("snake~ in " + std::to_string(n));
    const int many = dsp.obj(c.box);
    const int split = dsp.obj("snake~ out " + std::to_string(n));
    dsp.wire(merge, 0, many, 0);
    dsp.wire(many, 0, split, 0);
    std::vector<int> sources, single;
    for (int ch = 0; ch < n; ++ch) {
        sources.push_back(dsp.obj("noise~"));
        single.push_back(dsp.obj(c.box));
        dsp.wire(sources[ch], 0, merge, ch);
        dsp.wire(sources[ch], 0, single[ch], 0);
    }
    for (const ParameterSignal& s : c.signals) {
        if (s.drive == Drive::Shared) {
            int one = lfo(dsp, s, 0);
            dsp.wire(one, 0, many, s.inlet);
            for (int box : single) dsp.wire(one, 0, box, s.inlet);
        } else {
            int mergeParameter = dsp.obj("snake~ in " + std::to_string(n));
            dsp.wire(mergeParameter, 0, many, s.inlet);
            for (int ch = 0; ch < n; ++ch) {
                int own = lfo(dsp, s, ch);
                dsp.wire(own, 0, mergeParameter, ch);
                dsp.wire(own, 0, single[ch], s.inlet);
            }
        }
    }
    const bool threeInlets = c.box.rfind("kv.flatband~", 0) == 0 || c.box.rfind("kv.flatnotch~", 0) == 0;
    for (int k = 0; k < (threeInlets ? 3 : 2); ++k) {
        int messages = dsp.obj("r in" + std::to_string(k));
        dsp.wire(messages, 0, many, k);
        for (int box : single) dsp.wire(messages, 0, box, k);
    }
    for (int ch = 0; ch < n; ++ch) {
        countDifferences(dsp, split, ch, single[ch], 0, "differ" + std::to_string(ch));
        countDifferences(dsp, sources[ch], 0, single[ch], 0, "filtered" + std::to_string(ch));
    }
    const int length = 8192;
    const std::string console = runPd(around(dsp, c.before, c.cues, length));
    EXPECT_EQ(console.find("error"), std::string::npos) << console;
    const std::map<std::string, double> counts = printed(console);
    for (int ch = 0; ch < n; ++ch) {
        const std::string differ = "differ" + std::to_string(ch), filtered = "filtered" + std::to_string(ch);
        ASSERT_EQ(counts.count(differ), 1u) << console;
        EXPECT_EQ(counts.at(differ), 0) << "channel " << ch << "\n"
                                        << console;
        EXPECT_GT(counts.at(filtered), length / 2) << "channel " << ch << " passed its input through";
    }
}

const ChannelCase kChannelCases[] = {
    {"BandNumbersFourChannels", "kv.flatband~ 1000 5", 4, 64, {}, "", {{2000, "\\; in1 2000"}, {4000, "\\; in2 10"}}},
    {"BandNumbersBeforeTheChannels", "kv.flatband~ 1000 5", 4, 64, {}, "\\; in1 3000 \\; in2 2 \\; in1 1500", {{3000, "\\; in0 clear"}}},
    {"LowPerChannelCutoff", "kv.flatlow~", 4, 64, {{1, Drive::PerChannel, 2000, 0.8f}}, "", {}},
    {"LowPerChannelInterpolated", "kv.flatlow~", 3, 64, {{1, Drive::PerChannel, 1500, 0.9f}}, "\\; in0 quality 1", {}},
    {"LowSharedPerSample", "kv.flatlow~", 2, 16, {{1, Drive::Shared, 3000, 0.5f}}, "\\; in0 quality 2", {}},
    {"HighNumbersVs1", "kv.flathigh~ 500", 5, 1, {}, "", {{1000, "\\; in1 2500"}}},
    {"HighSharedCutoff", "kv.flathigh~", 4, 64, {{1, Drive::Shared, 800, 0.7f}}, "", {}},
    {"HighPerChannelInterpolated", "kv.flathigh~", 2, 128, {{1, Drive::PerChannel, 900, 0.6f}}, "\\; in0 quality 1", {}},
    {"HighPerChannelPerSample", "kv.flathigh~", 3, 64, {{1, Drive::PerChannel, 700, 0.6f}}, "\\; in0 quality 2", {}},
    {"BandPerChannelCentreSharedQ", "kv.flatband~", 4, 64, {{1, Drive::PerChannel, 2000, 0.5f}, {2, Drive::Shared, 5, 0.5f}}, "", {}},
    {"BandSharedCentreInterpolated", "kv.flatband~ 1000 3", 2, 32, {{1, Drive::Shared, 1200, 0.5f}}, "\\; in0 quality 1", {}},
    {"BandPerChannelQPerSample", "kv.flatband~ 1000", 4, 64, {{2, Drive::PerChannel, 4, 0.5f}}, "\\; in0 quality 2", {}},
    {"NotchSharedCentrePerChannelQ", "kv.flatnotch~", 8, 16, {{1, Drive::Shared, 1500, 0.6f}, {2, Drive::PerChannel, 6, 0.5f}}, "\\; in0 quality 2", {}},
    {"NotchPerChannelCentre", "kv.flatnotch~ 1000 5", 3, 64, {{1, Drive::PerChannel, 1000, 0.6f}}, "", {}},
    {"NotchPerChannelInterpolated", "kv.flatnotch~ 2000 2", 4, 64, {{1, Drive::PerChannel, 2500, 0.4f}}, "\\; in0 quality 1", {}},
    {"NotchNumbersAndClear", "kv.flatnotch~ 2000 3", 2, 64, {}, "\\; in2 8", {{1500, "\\; in0 clear"}, {3000, "\\; in1 400"}}},
    {"SplitNumbers", "kv.bandsplit~ low 500", 4, 64, {}, "", {{2000, "\\; in1 2500"}, {4000, "\\; in0 800"}}},
    {"SplitPerChannelFrequency", "kv.bandsplit~ 300", 2, 64, {{1, Drive::PerChannel, 1000, 0.8f}}, "", {}},
    {"SplitSharedFrequency", "kv.bandsplit~ low", 3, 256, {{1, Drive::Shared, 700, 0.5f}}, "", {}},
};

INSTANTIATE_TEST_SUITE_P(SignalClasses, OneBoxManyChannels, ::testing::ValuesIn(kChannelCases),
                         [](const ::testing::TestParamInfo<ChannelCase>& i) { return i.param.name; });

// ------------------------------------------------------------ channel counts that do not fit

// A parameter inlet takes one channel or as many as inlet 0: three against
// four is an error naming the class, and the box gives silence.
TEST(MultichannelCounts, AParameterWithAnotherCountIsRefused) {
    if (!hasMultichannel()) GTEST_SKIP() << pdBinary() << " has no multichannel signals";
    PdPatch dsp;
    const int audio = dsp.obj("snake~ in 4"), cutoff = dsp.obj("snake~ in 3");
    const int box = dsp.obj("kv.flatlow~"), split = dsp.obj("snake~ out 4"), zero = dsp.obj("sig~ 0");
    const int noise = dsp.obj("noise~");
    for (int ch = 0; ch < 4; ++ch) dsp.wire(noise, 0, audio, ch);
    for (int ch = 0; ch < 3; ++ch) dsp.wire(dsp.obj("sig~ 500"), 0, cutoff, ch);
    dsp.wire(audio, 0, box, 0);
    dsp.wire(cutoff, 0, box, 1);
    dsp.wire(box, 0, split, 0);
    for (int ch = 0; ch < 4; ++ch) countDifferences(dsp, split, ch, zero, 0, "sound" + std::to_string(ch));
    const std::string console = runPd(around(dsp, "", {}, 2048));
    EXPECT_NE(console.find("error: kv.flatlow~: inlet 1 has 3 channels; it takes 1 or 4, as inlet 0 has"),
              std::string::npos)
        << console;
    const std::map<std::string, double> counts = printed(console);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(counts.at("sound" + std::to_string(ch)), 0) << console;
}

// ------------------------------------------------------------ good neighbours, on any Pd

// A patch's own [s kv] / [r kv] pair is the patch's: the library binds no
// receive name.
TEST(PdNeighbours, TheLibraryBindsNoReceiveName) {
    PdPatch p;
    p.wire(p.obj("r kv"), 0, p.obj("print got"), 0);
    p.wire(p.obj("loadbang"), 0, p.msg("\\; kv 5 \\; kv status \\; pd quit"), 0);
    const std::string console = runPd(p);
    EXPECT_NE(console.find("got: 5"), std::string::npos) << console;
    EXPECT_NE(console.find("got: status"), std::string::npos) << console;
    EXPECT_EQ(console.find("error"), std::string::npos) << console;
}

// [kv] counts the plug-in instances, every channel's: a patch of boxes on
// several channels, running, then closed, leaves none and no memory block.
TEST(PdNeighbours, StatusCountsEveryChannelAndClosingFreesThem) {
    const bool channels = hasMultichannel();
    PdPatch many;
    const int noise = many.obj("noise~");
    const int merge = many.obj(channels ? "snake~ in 4" : "noise~");
    for (int ch = 0; ch < 4 && channels; ++ch) many.wire(noise, 0, merge, ch);
    for (const char* box : {"kv.flatlow~ 1000", "kv.flatband~ 1000 5", "kv.bandsplit~ 500", "kv.shapetable 64"}) {
        int b = many.obj(box);
        if (std::string(box).find('~') != std::string::npos) many.wire(merge, 0, b, 0);
    }

    PdPatch p;
    p.wire(p.obj("r status"), 0, p.obj("kv"), 0);
    const int lb = p.obj("loadbang");
    const int open = p.msg("\\; pd open many.pd . \\; pd dsp 1");
    const int running = p.obj("delay 1024 1 samp");
    const int closing = p.obj("delay 2048 1 samp");
    p.wire(lb, 0, open, 0);
    p.wire(lb, 0, running, 0);
    p.wire(lb, 0, closing, 0);
    p.wire(running, 0, p.msg("\\; status bang"), 0);
    p.wire(closing, 0, p.msg("\\; pd-many.pd menuclose 0 \\; status status \\; pd quit"), 0);
    const std::string console = runPd(p, {{"many.pd", many.text()}});
    EXPECT_EQ(console.find("error"), std::string::npos) << console;
    const std::string whileRunning = channels ? "kv: 13 boxes, " : "kv: 4 boxes, ";
    EXPECT_NE(console.find(whileRunning), std::string::npos) << console;
    EXPECT_NE(console.find("kv: 0 boxes, 0 blocks"), std::string::npos) << console;
}

// Boxes made and cleared while the chain runs, and 100 of them in [clone]:
// Pd's chain never keeps a routine of a freed box (under the sanitizers a
// stale one would read freed memory), and clearing leaves no instance.
TEST(PdNeighbours, BoxesMadeAndClearedWhileRunningAndInClone) {
    PdPatch voice;
    const int in = voice.obj("inlet~"), band = voice.obj("kv.flatband~ 1000 5"), out = voice.obj("outlet~");
    voice.wire(in, 0, band, 0);
    voice.wire(band, 0, out, 0);

    PdPatch live;  // filled and cleared by messages while DSP runs
    PdPatch p;
    p.sub("live", live);
    p.wire(p.obj("r status"), 0, p.obj("kv"), 0);
    const int noise = p.obj("noise~");
    const int voices = p.obj("clone voice 100");
    p.wire(noise, 0, voices, 0);
    p.wire(voices, 0, p.obj("env~"), 0);
    const int lb = p.obj("loadbang");
    p.wire(lb, 0, p.msg("\\; pd dsp 1"), 0);
    const std::string make = "\\; pd-live obj 10 10 noise~ \\; pd-live obj 10 40 kv.flatlow~ 1000 \\; "
                             "pd-live obj 10 70 kv.flatband~ \\; pd-live connect 0 0 1 0 \\; pd-live connect 1 0 2 0 "
                             "\\; pd-live connect 0 0 2 2";
    const std::vector<std::pair<int, std::string>> steps = {
        {256, make}, {512, "\\; status bang \\; pd-live clear"}, {768, make}, {1024, "\\; pd-live clear"}, {1280, "\\; status bang \\; pd dsp 0 \\; pd-live clear"}};
    for (const auto& [sample, message] : steps) {
        int d = p.obj("delay " + std::to_string(sample) + " 1 samp");
        p.wire(lb, 0, d, 0);
        p.wire(d, 0, p.msg(message), 0);
    }
    int end = p.obj("delay 1536 1 samp");
    p.wire(lb, 0, end, 0);
    p.wire(end, 0, p.msg("\\; pd quit"), 0);
    const std::string console = runPd(p, {{"voice.pd", voice.text()}});
    EXPECT_EQ(console.find("error"), std::string::npos) << console;
    EXPECT_NE(console.find("kv: 102 boxes, "), std::string::npos) << console;
    EXPECT_NE(console.find("kv: 100 boxes, "), std::string::npos) << console;
}

}  // namespace
