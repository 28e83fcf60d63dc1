// kvhost end to end: exit statuses and error lines, "info", "msg", and
// "dsp" runs of kv.flatlow~ checked sample for sample against a plain
// float model of the lowpass, with the cue timing of --at and --restart.
// WAV files are written and read here by hand, apart from the libsndfile
// that kvhost uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- WAV files

void put(std::string& b, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b += static_cast<char>((v >> (8 * k)) & 0xff);
}

// 32-bit float WAV, frames interleaved.
void writeWav(const std::string& path, const std::vector<float>& samples, int channels = 1,
              int rate = 44100) {
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 4);
    std::string b = "RIFF";
    put(b, 4 + 8 + 16 + 8 + dataBytes, 4);
    b += "WAVEfmt ";
    put(b, 16, 4);
    put(b, 3, 2);  // IEEE float
    put(b, static_cast<uint32_t>(channels), 2);
    put(b, static_cast<uint32_t>(rate), 4);
    put(b, static_cast<uint32_t>(rate * channels * 4), 4);
    put(b, static_cast<uint32_t>(channels * 4), 2);
    put(b, 32, 2);
    b += "data";
    put(b, dataBytes, 4);
    for (float s : samples) {
        uint32_t bits;
        std::memcpy(&bits, &s, 4);
        put(b, bits, 4);
    }
    std::ofstream(path, std::ios::binary) << b;
}

struct Wav {
    int format = 0, channels = 0, rate = 0, bits = 0;
    std::vector<float> samples;  // interleaved
};

uint32_t get(const std::string& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + k])) << (8 * k);
    return v;
}

// Walks the RIFF chunks for "fmt " and "data"; a float file may carry
// others ("fact", "PEAK") and an extensible format header.
Wav readWav(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Wav w;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        ADD_FAILURE() << path << " is not a WAV file";
        return w;
    }
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const size_t size = get(b, at + 4, 4), body = at + 8;
        if (body + size > b.size()) break;
        if (id == "fmt ") {
            w.format = static_cast<int>(get(b, body, 2));
            w.channels = static_cast<int>(get(b, body + 2, 2));
            w.rate = static_cast<int>(get(b, body + 4, 4));
            w.bits = static_cast<int>(get(b, body + 14, 2));
            if (w.format == 0xfffe && size >= 26) w.format = static_cast<int>(get(b, body + 24, 2));
        } else if (id == "data") {
            w.samples.resize(size / 4);
            for (size_t k = 0; k < w.samples.size(); ++k) {
                uint32_t bits = get(b, body + 4 * k, 4);
                std::memcpy(&w.samples[k], &bits, 4);
            }
        }
        at = body + size + (size & 1);
    }
    return w;
}

// ---------------------------------------------------------------- the lowpass, written plainly

struct Coeffs {
    float a0, a1, a2, b1, b2;
};

Coeffs lowpassCoeffs(float fc, float sr) {
    const float sqrt2f = 1.41421354f;
    const double w = static_cast<double>(fc) / static_cast<double>(sr) * 3.141592653589793;
    const double c = static_cast<float>(1.0 / std::tan(w));
    Coeffs k;
    k.a0 = static_cast<float>(1.0 / (1.0 + sqrt2f * c + c * c));
    k.a1 = static_cast<float>(2.0 * k.a0);
    k.a2 = k.a0;
    k.b1 = static_cast<float>(2.0 * k.a0 * (1.0 - c * c));
    k.b2 = static_cast<float>(k.a0 * (1.0 - sqrt2f * c + c * c));
    return k;
}

// What a kvhost run of "kv.flatlow~ 1000" should give: numbers and
// "quality" take effect from the vector start named here, "clear" zeroes
// the state there.
struct Schedule {
    float sr = 44100.0f;
    int vs = 64;
    std::vector<std::pair<int64_t, float>> cutoff{{0, 1000.0f}};
    std::vector<std::pair<int64_t, short>> quality{{0, 0}};
    std::vector<int64_t> clears{};
};

template <class T>
T valueAt(const std::vector<std::pair<int64_t, T>>& changes, int64_t sample) {
    T v = changes.front().second;
    for (const auto& [from, value] : changes)
        if (from <= sample) v = value;
    return v;
}

// cut == nullptr: the cutoff comes from the schedule's numbers; otherwise
// from the signal, as the schedule's quality says. Input and cutoff read
// as 0 past their ends; the output has the input's length.
std::vector<float> modelLowpass(const std::vector<float>& in, const std::vector<float>* cut, const Schedule& m) {
    auto at = [](const std::vector<float>& v, int64_t i) { return i < static_cast<int64_t>(v.size()) ? v[i] : 0.0f; };
    const int64_t n = static_cast<int64_t>(in.size());
    std::vector<float> out(in.size());
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int64_t start = 0; start < n; start += m.vs) {
        for (int64_t c : m.clears)
            if (c == start) x1 = x2 = y1 = y2 = 0;
        const short q = valueAt(m.quality, start);
        Coeffs k{}, step{};
        if (!cut) {
            k = lowpassCoeffs(valueAt(m.cutoff, start), m.sr);
        } else if (q == 1 && m.vs > 1) {
            k = lowpassCoeffs(at(*cut, start), m.sr);
            const Coeffs e = lowpassCoeffs(at(*cut, start + m.vs - 1), m.sr);
            const float d = static_cast<float>(m.vs - 1);
            step = {(e.a0 - k.a0) / d, (e.a1 - k.a1) / d, (e.a2 - k.a2) / d, (e.b1 - k.b1) / d, (e.b2 - k.b2) / d};
        } else if (q != 2) {
            k = lowpassCoeffs(at(*cut, start), m.sr);
        }
        for (int64_t t = start; t < start + m.vs; ++t) {
            if (cut && q == 2) k = lowpassCoeffs(at(*cut, t), m.sr);
            const float x = at(in, t);
            const float y = k.a0 * x + k.a1 * x1 + k.a2 * x2 - k.b1 * y1 - k.b2 * y2;
            if (t < n) out[static_cast<size_t>(t)] = y;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            k.a0 += step.a0, k.a1 += step.a1, k.a2 += step.a2, k.b1 += step.b1, k.b2 += step.b2;
        }
    }
    return out;
}

// ---------------------------------------------------------------- fixture

bool haveClass(const char* name) { return bool(kv::Host::get().loadClass(name)); }

class KvhostFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::path(::testing::TempDir()) / "kvhost_test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // 3001 samples: not a whole number of vectors at any size used here.
        input_.resize(3001);
        uint32_t seed = 12345;
        for (size_t n = 0; n < input_.size(); ++n) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
            input_[n] = static_cast<float>(0.5 * noise + 0.3 * std::sin(2.0 * std::numbers::pi * 300.0 * n / 44100.0));
        }
        // A cutoff that moves within every vector, 500 to 3500 Hz; longer
        // than the input, whose length the run keeps.
        cut_.resize(8000);
        for (size_t n = 0; n < cut_.size(); ++n)
            cut_[n] = static_cast<float>(2000.0 + 1500.0 * std::sin(2.0 * std::numbers::pi * n / 700.0));
        writeWav(path("in.wav"), input_);
        writeWav(path("cut.wav"), cut_);
        writeWav(path("short.wav"), std::vector<float>(cut_.begin(), cut_.begin() + 1000));
        writeWav(path("in48k.wav"), input_, 1, 48000);
        writeWav(path("stereo.wav"), std::vector<float>(200, 0.25f), 2);
        writeWav(path("empty.wav"), {});
        std::ofstream(path("junk.wav")) << "not a sound file\n";
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string path(const std::string& name) { return (fs::path(dir_) / name).string(); }

    // {in}, {cut}, ... in an argument become the files of the fixture.
    static std::vector<std::string> expand(std::vector<std::string> args) {
        for (std::string& a : args)
            for (size_t open; (open = a.find('{')) != std::string::npos;) {
                size_t close = a.find('}', open);
                a.replace(open, close - open + 1, path(a.substr(open + 1, close - open - 1) + ".wav"));
            }
        return args;
    }

    static inline std::string dir_;
    static inline std::vector<float> input_, cut_;
};

// ---------------------------------------------------------------- failures

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* needs = nullptr;  // a class the case needs besides kv.flatlow~
};

const FailureCase kFailures[] = {
    {"UnknownCommand", {"frobnicate"}, 2},
    {"PathWithoutFolder", {"--path"}, 2},
    {"InfoWithoutClass", {"info"}, 2},
    {"InfoTwoClasses", {"info", "kv.flatlow~", "kv.flatlow~"}, 2},
    {"MsgWithoutBox", {"msg"}, 2},
    {"MsgEmptyMessage", {"msg", "kv.flatlow~", "1:"}, 2},
    {"MsgInletTooLarge", {"msg", "kv.flatlow~", "123456:bang"}, 2},
    {"DspWithoutFiles", {"dsp", "kv.flatlow~ 1000"}, 2},
    {"DspWithoutOutput", {"dsp", "kv.flatlow~ 1000", "-i", "{in}"}, 2},
    {"DspFlagFirst", {"dsp", "-i", "{in}", "-o", "{out}"}, 2},
    {"DspUnknownFlag", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--loud"}, 2},
    {"DspVectorSizeZero", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--vs", "0"}, 2},
    {"DspVectorSizeTooLarge", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--vs", "4097"}, 2},
    {"DspVectorSizeMissing", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--vs"}, 2},
    {"DspRateZero", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sr", "0"}, 2},
    {"DspRateFraction", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sr", "44100.5"}, 2},
    {"DspSigInletZero", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "0={cut}"}, 2},
    {"DspSigWithoutFile", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1="}, 2},
    {"DspSigTwice", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1={cut}", "--sig", "1={cut}"}, 2},
    {"DspSigPastInlets", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "2={cut}"}, 2},
    {"DspAtNegative", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--at", "-1", "clear"}, 2},
    {"DspAtWithoutMessage", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--at", "5"}, 2},
    {"DspAtEmptyMessage", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--at", "5", " "}, 2},
    {"DspRestartNotANumber", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--restart", "soon"}, 2},
    {"DspControlClass", {"dsp", "kv.bellcurve", "-i", "{in}", "-o", "{out}"}, 2, "kv.bellcurve"},
    {"InfoUnknownClass", {"info", "kv.nosuch"}, 1},
    {"MsgUnknownClass", {"msg", "kv.nosuch", "bang"}, 1},
    {"MsgNotAClassName", {"msg", "../kv.flatlow~"}, 1},
    {"MsgNumberAsClass", {"msg", "5 kv.flatlow~"}, 1},
    {"DspUnknownClass", {"dsp", "kv.nosuch~", "-i", "{in}", "-o", "{out}"}, 1},
    {"MsgRefusedByConstructor", {"msg", "kv.bellcurve 0 foo"}, 1, "kv.bellcurve"},
    {"DspInputMissing", {"dsp", "kv.flatlow~", "-i", "{missing}", "-o", "{out}"}, 3},
    {"DspInputNotSound", {"dsp", "kv.flatlow~", "-i", "{junk}", "-o", "{out}"}, 3},
    {"DspInputStereo", {"dsp", "kv.flatlow~", "-i", "{stereo}", "-o", "{out}"}, 3},
    {"DspSignalFileMissing", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1={missing}"}, 3},
    {"DspOutputUnwritable", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{missing}/out.wav"}, 3},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public KvhostFiles, public ::testing::WithParamInterface<FailureCase> {};

// One "kvhost: " line on stderr and the documented status; besides it only
// console lines (load banners, a constructor's own errors).
TEST_P(Failures, OneErrorLineAndItsStatus) {
    const FailureCase& c = GetParam();
    if (c.needs && !haveClass(c.needs)) GTEST_SKIP() << c.needs << " is not built";
    std::string out;
    EXPECT_EQ(kvtest::kvhost(expand(c.args), &out, true), c.status) << out;
    int errorLines = 0;
    for (const std::string& l : kvtest::splitLines(out)) {
        if (l.rfind("kvhost: ", 0) == 0)
            ++errorLines;
        else
            EXPECT_TRUE(l.rfind("post: ", 0) == 0 || l.rfind("error: ", 0) == 0) << l;
    }
    EXPECT_EQ(errorLines, 1) << out;
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Failures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Kvhost, UsageTextOnHelpAndWithoutCommand) {
    std::string out;
    EXPECT_EQ(kvtest::kvhost({}, &out, true), 2);
    EXPECT_EQ(out.rfind("usage: kvhost", 0), 0u) << out;
    for (const char* help : {"help", "--help", "-h"}) {
        EXPECT_EQ(kvtest::kvhost({help}, &out), 0);
        for (const char* word : {"usage: kvhost", "info CLASS", "msg 'BOX TEXT'", "dsp 'BOX TEXT'", "--sig N=FILE",
                                 "--at SAMPLE MESSAGE", "--restart SAMPLE", "demo", "--path DIR", "Exit status"})
            EXPECT_NE(out.find(word), std::string::npos) << help << " lacks " << word;
    }
}

// ---------------------------------------------------------------- info and msg

TEST(Kvhost, InfoShowsRegistrationCategoryAndAssist) {
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"info", "kv.flatlow~"}, &out), 0);
    const std::vector<std::string> got = kvtest::splitLines(out);
    // main's registration, in its order
    const char* const order[] = {"setup",           "addfloat",      "addint",
                                 "addmess quality", "addmess dsp",   "addmess clear",
                                 "addmess assist",  "z_add_signalmethod", "finder_addclass MSP kv.flatlow~",
                                 "post kv.flatlow~"};
    size_t at = 0;
    for (const char* step : order) {
        while (at < got.size() && got[at].find(step) == std::string::npos) ++at;
        ASSERT_LT(at, got.size()) << "no \"" << step << "\" in its place:\n" << out;
        ++at;
    }
    for (const char* line : {"category: MSP", "  inlet 0: (Signal) To be low pass filtered",
                             "  inlet 1: (Signal/float/int) cutoff freq.", "  outlet 0: (Signal) low pass filtered"})
        EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line << " missing:\n" << out;
}

TEST(Kvhost, MsgPrintsConstructorLinesInOrder) {
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"msg", "kv.flatlow~ foo"}, &out), 0);
    const std::vector<std::string> got = kvtest::splitLines(out);
    auto e = std::find(got.begin(), got.end(), "error: kv.flatlow~: illegal argument(s)");
    ASSERT_NE(e, got.end()) << out;
    ASSERT_NE(e + 1, got.end()) << out;
    EXPECT_EQ(e[1], "post: Cutoff frequency set to 10000 Hz");
}

// Outlet messages and console lines interleave as they happen.
TEST(Kvhost, MsgInterleavesOutletsAndConsole) {
    if (!haveClass("kv.bellcurve")) GTEST_SKIP() << "kv.bellcurve is not built";
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"msg", "kv.bellcurve 0 100 2 1 5", "bang", "set", "1: 50", "bang"}, &out), 0);
    std::vector<std::string> got = kvtest::splitLines(out);
    got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("post: ", 0) == 0; }),
              got.end());
    const std::vector<std::string> want = {"out 0: list 14 61 100 61 14",
                                           "error: kv.bellcurve: Wrong argument for set message",
                                           "out 0: list 7 30 50 30 7"};
    EXPECT_EQ(got, want) << out;
}

// A folder given with --path is searched: a plug-in copied there under
// another class name loads from it and from nowhere else.
TEST_F(KvhostFiles, PathAddsASearchFolder) {
    const std::string externals = kv::Host::get().searchPath().back();
    const fs::path folder = fs::path(dir_) / "plugins";
    fs::create_directories(folder);
    fs::copy_file(fs::path(externals) / "kv.flatlow~.so", folder / "kv.copied~.so", fs::copy_options::overwrite_existing);
    std::string out;
    EXPECT_EQ(kvtest::kvhost({"info", "kv.copied~"}, &out), 1);
    ASSERT_EQ(kvtest::kvhost({"--path", "/nonexistent", "--path", folder.string(), "info", "kv.copied~"}, &out), 0);
    EXPECT_NE(out.find("  inlet 1: (Signal/float/int) cutoff freq."), std::string::npos) << out;
}

// ---------------------------------------------------------------- dsp against the model

enum class Cut { None, Full, Short };

struct DspCase {
    const char* name;
    std::vector<std::string> args;  // after the box text and the files
    Schedule model;
    Cut cut = Cut::None;
    int64_t compared = -1;  // samples compared, -1 all
};

const DspCase kDspCases[] = {
    {"NumberCutoff", {}, {}},
    {"VectorSize1", {"--vs", "1"}, {.vs = 1}},
    {"VectorSize7At48k", {"--vs", "7", "--sr", "48000"}, {.sr = 48000.0f, .vs = 7}},
    {"VectorSize4096", {"--vs", "4096"}, {.vs = 4096}},
    // --at lands before the first vector that starts at or after its sample
    {"AtMidVector", {"--at", "100", "1: 2000"}, {.cutoff = {{0, 1000.0f}, {128, 2000.0f}}}},
    {"AtVectorStart", {"--at", "128", "1: 2000"}, {.cutoff = {{0, 1000.0f}, {128, 2000.0f}}}},
    {"AtOnePastVectorStart", {"--at", "129", "1: 2000"}, {.cutoff = {{0, 1000.0f}, {192, 2000.0f}}}},
    {"AtVectorSize1", {"--vs", "1", "--at", "100", "1: 2000"}, {.vs = 1, .cutoff = {{0, 1000.0f}, {100, 2000.0f}}}},
    {"AtSameVectorInOrder",
     {"--at", "700", "1: 3000", "--at", "650", "1 2", "--at", "701", "1: 1500.5"},
     {.cutoff = {{0, 1000.0f}, {704, 1500.5f}}}},
    {"AtLeftInletNumberIgnored", {"--at", "0", "2000"}, {}},
    {"AtClear", {"--at", "500", "clear"}, {.clears = {512}}},
    {"AtPastTheEnd", {"--at", "5000", "1: 2000"}, {}},
    // a rebuilt chain carries the filter state on and runs the box once a vector
    {"Restart", {"--restart", "640", "--restart", "641"}, {}},
    {"RestartThenClear", {"--restart", "300", "--at", "300", "clear"}, {.clears = {320}}},
    {"SignalPerVector", {"--sig", "1={cut}"}, {}, Cut::Full},
    {"SignalInterpolated", {"--sig", "1={cut}", "--at", "0", "quality 1"}, {.quality = {{0, 1}}}, Cut::Full},
    {"SignalInterpolatedVs21",
     {"--vs", "21", "--sig", "1={cut}", "--at", "0", "quality 1"},
     {.vs = 21, .quality = {{0, 1}}},
     Cut::Full},
    {"SignalInterpolatedVs1", {"--vs", "1", "--sig", "1={cut}", "--at", "0", "quality 1"}, {.vs = 1, .quality = {{0, 1}}}, Cut::Full},
    {"SignalPerSample", {"--sig", "1={cut}", "--at", "0", "quality 2"}, {.quality = {{0, 2}}}, Cut::Full},
    {"SignalQualityMidRun", {"--sig", "1={cut}", "--at", "1000", "quality 1"}, {.quality = {{0, 0}, {1024, 1}}}, Cut::Full},
    {"SignalRestart",
     {"--sig", "1={cut}", "--at", "0", "quality 1", "--restart", "960"},
     {.quality = {{0, 1}}},
     Cut::Full},
    {"SignalNumbersKeptForLater", {"--sig", "1={cut}", "--at", "0", "1: 5"}, {}, Cut::Full},
    // the 1000-sample file is padded with zeros: vectors up to 960 read it whole
    {"SignalFileShorter", {"--sig", "1={short}"}, {}, Cut::Short, 1024},
};

void PrintTo(const DspCase& c, std::ostream* os) { *os << c.name; }

class Dsp : public KvhostFiles, public ::testing::WithParamInterface<DspCase> {};

TEST_P(Dsp, MatchesTheModel) {
    const DspCase& c = GetParam();
    const std::string out = path(std::string("out-") + c.name + ".wav");
    std::vector<std::string> args = {"dsp", "kv.flatlow~ 1000", "-i", "{in}", "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string console;
    ASSERT_EQ(kvtest::kvhost(expand(args), &console, true), 0) << console;

    const Wav got = readWav(out);
    EXPECT_EQ(got.format, 3);
    EXPECT_EQ(got.bits, 32);
    EXPECT_EQ(got.channels, 1);
    EXPECT_EQ(got.rate, static_cast<int>(c.model.sr));
    ASSERT_EQ(got.samples.size(), input_.size());

    std::vector<float> shortCut(cut_.begin(), cut_.begin() + 1000);
    const std::vector<float>* cut = c.cut == Cut::Full ? &cut_ : c.cut == Cut::Short ? &shortCut : nullptr;
    const std::vector<float> want = modelLowpass(input_, cut, c.model);
    const size_t compared = c.compared < 0 ? want.size() : static_cast<size_t>(c.compared);
    // Same operations in the same order as the plug-in's recurrence: the
    // samples agree bit for bit.
    size_t mismatches = 0;
    for (size_t n = 0; n < compared; ++n)
        if (got.samples[n] != want[n] && mismatches++ < 5)
            ADD_FAILURE() << "sample " << n << ": " << got.samples[n] << ", model " << want[n];
    EXPECT_EQ(mismatches, 0u);
    for (float y : got.samples) ASSERT_TRUE(std::isfinite(y));
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Dsp, ::testing::ValuesIn(kDspCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without --sr the run is at 44100 Hz, whatever the file says, and a note
// tells so; with --sr there is no note.
TEST_F(KvhostFiles, RateIs44100UnlessGiven) {
    std::string console;
    ASSERT_EQ(kvtest::kvhost(expand({"dsp", "kv.flatlow~ 1000", "-i", "{in48k}", "-o", "{o48}"}), &console, true), 0);
    EXPECT_NE(console.find("kvhost: note: "), std::string::npos) << console;
    Wav got = readWav(path("o48.wav"));
    EXPECT_EQ(got.rate, 44100);
    EXPECT_EQ(got.samples, modelLowpass(input_, nullptr, {}));

    ASSERT_EQ(kvtest::kvhost(expand({"dsp", "kv.flatlow~ 1000", "-i", "{in48k}", "-o", "{o48}", "--sr", "48000"}),
                             &console, true),
              0);
    EXPECT_EQ(console.find("kvhost: note: "), std::string::npos) << console;
    got = readWav(path("o48.wav"));
    EXPECT_EQ(got.rate, 48000);
    EXPECT_EQ(got.samples, modelLowpass(input_, nullptr, {.sr = 48000.0f}));
}

TEST_F(KvhostFiles, EmptyInputGivesEmptyOutput) {
    std::string console;
    ASSERT_EQ(kvtest::kvhost(expand({"dsp", "kv.flatlow~", "-i", "{empty}", "-o", "{oempty}"}), &console, true), 0)
        << console;
    const Wav got = readWav(path("oempty.wav"));
    EXPECT_EQ(got.channels, 1);
    EXPECT_TRUE(got.samples.empty());
}

// ---------------------------------------------------------------- end to end, golden files

// The golden file's text, or writes it when KV_UPDATE_GOLDEN is set.
void expectGolden(const std::string& name, const std::string& actual) {
    const std::string file = std::string(KV_SOURCE_DIR) + "/tests/golden/" + name;
    if (std::getenv("KV_UPDATE_GOLDEN")) {
        std::ofstream(file, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << file;
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(actual, want) << "differs from " << file << " (KV_UPDATE_GOLDEN=1 rewrites it)";
}

TEST(KvhostGolden, MsgSession) {
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"msg", "kv.flatlow~ foo", "1:500", "quality", "2.5", "clear", "rumble 3", "7: bang",
                              "dsp"},
                             &out, true),
              0);
    expectGolden("msg_flatlow.txt", out);
}

TEST_F(KvhostFiles, GoldenDspConsole) {
    std::string out;
    ASSERT_EQ(kvtest::kvhost(expand({"dsp", "kv.flatlow~ 12.5 extra", "-i", "{in}", "-o", "{ogolden}", "--at", "0",
                                     "rumble", "--at", "64", "1: 700", "--at", "9999", "clear", "--restart", "99999"}),
                             &out, true),
              0);
    expectGolden("dsp_console.txt", out);
}

// The README's quick start: the report, with the folder named DIR, and
// the levels it reports against the analogue design's |H|.
TEST_F(KvhostFiles, GoldenDemo) {
    const std::string folder = path("demo");
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"demo", folder}, &out, true), 0) << out;
    EXPECT_TRUE(fs::exists(folder + "/demo-in.wav"));
    EXPECT_TRUE(fs::exists(folder + "/demo-out.wav"));

    // |H(f)| = 1 / sqrt(1 + (tan(π f / sr) / tan(π fc / sr))^4)
    auto gainDb = [](double f) {
        const double r = std::tan(std::numbers::pi * f / 44100.0) / std::tan(std::numbers::pi * 1000.0 / 44100.0);
        return -10.0 * std::log10(1.0 + r * r * r * r);
    };
    int tones = 0;
    for (const std::string& l : kvtest::splitLines(out)) {
        double hz, in, outA, gain;
        if (std::sscanf(l.c_str(), " %lf Hz in %lf out %lf gain %lf dB", &hz, &in, &outA, &gain) == 4) {
            ++tones;
            EXPECT_NEAR(gain, gainDb(hz), 0.01) << l;
        }
    }
    EXPECT_EQ(tones, 2) << out;

    std::string text = out;
    for (size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "DIR");
    expectGolden("demo.txt", text);
}

}  // namespace
