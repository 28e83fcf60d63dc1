// kvhost end to end: exit statuses and error lines, "info", "list", "msg",
// and "dsp" runs compared with the same box run in process through
// kv::Runner on an explicit schedule (which vector each message reaches),
// across rates, channels, generators, formats and file faults. Sound files
// are read and written here with libsndfile; damaged ones are written by
// hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- sound files

struct Sound {
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
    int subtype() const { return info.format & SF_FORMAT_SUBMASK; }
    int major() const { return info.format & SF_FORMAT_TYPEMASK; }
    // One channel of it.
    std::vector<float> channel(int c) const {
        std::vector<float> v;
        for (size_t i = static_cast<size_t>(c); i < samples.size(); i += static_cast<size_t>(info.channels))
            v.push_back(samples[i]);
        return v;
    }
};

Sound readSound(const std::string& path) {
    Sound s;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return s;
    }
    s.samples.resize(static_cast<size_t>(s.info.frames * s.info.channels));
    EXPECT_EQ(sf_readf_float(f, s.samples.data(), s.info.frames), s.info.frames) << path;
    sf_close(f);
    return s;
}

// `before` sets what the file is to say besides its samples (a channel
// map, a bitrate mode), before they are written.
void writeSound(const std::string& path, const std::vector<float>& interleaved, int channels = 1, int rate = 44100,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, const std::function<void(SNDFILE*)>& before = {}) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (before) before(f);
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
    EXPECT_EQ(sf_writef_float(f, interleaved.data(), frames), frames);
    sf_close(f);
}

std::vector<float> interleave(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> v;
    for (size_t i = 0; i < a.size(); ++i) v.insert(v.end(), {a[i], b[i]});
    return v;
}

// A 16-bit mono WAV whose header claims `claimed` bytes of data over the
// `frames` frames it holds.
void writeShortWav(const std::string& path, uint32_t claimed, size_t frames) {
    auto put = [](std::string& b, uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) b += static_cast<char>((v >> (8 * k)) & 0xff);
    };
    std::string b = "RIFF";
    put(b, claimed > 0xffffffffu - 36 ? 0xffffffffu : 36 + claimed, 4);
    b += "WAVEfmt ";
    put(b, 16, 4);
    put(b, 1, 2);  // PCM
    put(b, 1, 2);
    put(b, 44100, 4);
    put(b, 88200, 4);
    put(b, 2, 2);
    put(b, 16, 2);
    b += "data";
    put(b, claimed, 4);
    for (size_t n = 0; n < frames; ++n) put(b, static_cast<uint32_t>((n * 37) % 2000), 2);
    std::ofstream(path, std::ios::binary) << b;
}

std::string bytesOf(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The length in bytes of the MPEG-1 layer III frame whose header starts at
// `at` (0 when none does): 144000 * kbps / rate bytes, plus one of padding.
size_t mp3FrameBytes(const std::string& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(b[at + k]); };
    if (byte(0) != 0xff || (byte(1) & 0xfe) != 0xfa) return 0;  // sync, MPEG-1, layer III
    static const int kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kRates[4] = {44100, 48000, 32000, 0};
    const int kbps = kKbps[byte(2) >> 4], rate = kRates[(byte(2) >> 2) & 3];
    if (kbps == 0 || rate == 0) return 0;
    return static_cast<size_t>(144000 * kbps / rate + ((byte(2) >> 1) & 1));
}

// The samples an MPEG-1 layer III stream without an encoder's tag holds:
// 1152 a frame, over the whole frames from its start.
int64_t mp3Samples(const std::string& b) {
    int64_t frames = 0;
    for (size_t at = 0, n; (n = mp3FrameBytes(b, at)) != 0 && at + n <= b.size(); at += n) ++frames;
    return frames * 1152;
}

// The fields of a WAV file's fmt chunk, read from its bytes.
struct WavFmt {
    uint32_t size = 0;  // of the chunk: 16, or 40 for WAVE_FORMAT_EXTENSIBLE
    unsigned tag = 0;   // 1 PCM, 3 float, 0xFFFE extensible
    unsigned channels = 0;
    unsigned extension = 0;  // cbSize, the bytes that follow (22 for extensible)
    uint32_t mask = 0;       // the speakers (extensible only)
};

WavFmt wavFmt(const std::string& path) {
    const std::string b = bytesOf(path);
    auto le = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int k = bytes - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(k)]);
        return v;
    };
    WavFmt f;
    for (size_t at = 12; at + 8 <= b.size(); at += 8 + le(at + 4, 4) + (le(at + 4, 4) & 1)) {
        if (b.compare(at, 4, "fmt ") != 0) continue;
        f.size = le(at + 4, 4);
        f.tag = le(at + 8, 2);
        f.channels = le(at + 10, 2);
        if (f.size >= 18) f.extension = le(at + 24, 2);
        if (f.size >= 40) f.mask = le(at + 28, 4);
        break;
    }
    return f;
}

// Files in a folder, hidden ones too.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A shell command's status and output (stdout and stderr).
int shell(const std::string& command, std::string* out) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- the same box in process

// A message (or a chain rebuild) and the first sample of the vector it
// must reach.
struct Step {
    int64_t vectorStart;
    std::string message;  // empty: rebuild the chain
};

// The box run through kv::Runner over the input, with `cut` on signal
// inlet 1 when given; both read as zeros past their ends, and the output
// has the input's length.
std::vector<float> inProcess(const std::string& boxText, const std::vector<float>& in, const std::vector<float>* cut,
                             float sr = 44100.0f, int vs = 64, const std::vector<Step>& steps = {}) {
    auto box = kvtest::make(boxText);
    if (!box) return {};
    kvtest::Runner runner(*box, {true, cut != nullptr}, {.sr = sr, .vs = vs});
    auto slice = [vs](const std::vector<float>& v, size_t from) {
        std::vector<float> s(static_cast<size_t>(vs), 0.0f);
        for (size_t i = 0; i < s.size() && from + i < v.size(); ++i) s[i] = v[from + i];
        return s;
    };
    std::vector<float> out;
    for (size_t start = 0; start < in.size(); start += static_cast<size_t>(vs)) {
        for (const Step& s : steps)
            if (s.vectorStart == static_cast<int64_t>(start)) {
                if (s.message.empty())
                    runner.restart();
                else
                    box->send(s.message);
            }
        const std::vector<float> y = runner.tick({slice(in, start), cut ? slice(*cut, start) : std::vector<float>{}});
        out.insert(out.end(), y.begin(), y.begin() + static_cast<long>(std::min(y.size(), in.size() - start)));
    }
    return out;
}

void expectSameSamples(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t mismatches = 0;
    for (size_t n = 0; n < got.size(); ++n)
        if (std::memcmp(&got[n], &want[n], sizeof(float)) != 0 && mismatches++ < 5)
            ADD_FAILURE() << what << ", sample " << n << ": " << got[n] << ", in process " << want[n];
    EXPECT_EQ(mismatches, 0u) << what;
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
        const std::vector<float> noise = kvtest::noise(input_.size(), 12345);
        for (size_t n = 0; n < input_.size(); ++n)
            input_[n] = static_cast<float>(0.5 * noise[n] + 0.3 * std::sin(2.0 * std::numbers::pi * 300.0 * n / 44100.0));
        right_ = kvtest::noise(input_.size(), 777);
        for (float& v : right_) v *= 0.7f;
        // A cutoff that moves within every vector, 500 to 3500 Hz; longer
        // than the input, whose length the run keeps.
        cut_.resize(8000);
        for (size_t n = 0; n < cut_.size(); ++n)
            cut_[n] = static_cast<float>(2000.0 + 1500.0 * std::sin(2.0 * std::numbers::pi * n / 700.0));
        cutRight_.resize(input_.size());
        for (size_t n = 0; n < cutRight_.size(); ++n) cutRight_[n] = 300.0f + static_cast<float>(n);

        writeSound(path("in.wav"), input_);
        writeSound(path("right.wav"), right_);
        writeSound(path("stereo.wav"), interleave(input_, right_), 2);
        writeSound(path("cut.wav"), cut_);
        writeSound(path("cutleft.wav"), std::vector<float>(cut_.begin(), cut_.begin() + 3001));
        writeSound(path("cutright.wav"), cutRight_);
        writeSound(path("cutstereo.wav"), interleave(std::vector<float>(cut_.begin(), cut_.begin() + 3001), cutRight_), 2);
        writeSound(path("short.wav"), std::vector<float>(cut_.begin(), cut_.begin() + 1000));
        writeSound(path("in48k.wav"), input_, 1, 48000);
        writeSound(path("cut48k.wav"), cut_, 1, 48000);
        writeSound(path("three.wav"), std::vector<float>(300, 1000.0f), 3);
        writeSound(path("in16.wav"), input_, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        writeSound(path("empty.wav"), {});
        writeShortWav(path("half.wav"), 2000 * 2, 1000);
        writeShortWav(path("huge.wav"), 0xfffffff0u, 1000);
        writeSound(path("whole.flac"), input_, 1, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        const std::string flac = bytesOf(path("whole.flac"));
        std::ofstream(path("cut.flac"), std::ios::binary) << flac.substr(0, flac.size() / 2);

        // Two seconds of Vorbis, cut before its last page.
        std::vector<float> longer = kvtest::noise(88200, 31);
        for (float& v : longer) v *= 0.5f;
        writeSound(path("whole.ogg"), longer, 1, 44100, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
        const std::string ogg = bytesOf(path("whole.ogg"));
        std::ofstream(path("cut.ogg"), std::ios::binary) << ogg.substr(0, ogg.size() / 2);

        // MP3s: as libsndfile writes them, with the encoder's tag in their
        // first frame that gives their length; and without it, as other
        // encoders write them, when the length is estimated from the file's
        // size and the first frame's bitrate: too short for a stream of
        // varying bitrate, too long for one with junk at its end.
        mp3_.resize(30001);
        for (size_t n = 0; n < mp3_.size(); ++n) mp3_[n] = 0.8f * input_[n % input_.size()];
        writeSound(path("in.mp3"), mp3_, 1, 44100, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
        writeSound(path("cbr.mp3"), mp3_, 1, 44100, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, [](SNDFILE* f) {
            int mode = SF_BITRATE_MODE_CONSTANT;
            sf_command(f, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        });
        for (const char* name : {"in", "cbr"}) {
            const std::string b = bytesOf(path(std::string(name) + ".mp3"));
            std::ofstream(path(std::string(name) + "-untagged.mp3"), std::ios::binary) << b.substr(mp3FrameBytes(b, 0));
        }
        std::ofstream(path("junk-untagged.mp3"), std::ios::binary)
            << bytesOf(path("cbr-untagged.mp3")) << std::string(4000, '\0');
        std::ofstream(path("junk.wav")) << "not a sound file\n";
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string path(const std::string& name) { return (fs::path(dir_) / name).string(); }

    // {in}, {cut.flac}, ... in an argument become files of the fixture
    // (.wav when the name has no extension).
    static std::vector<std::string> expand(std::vector<std::string> args) {
        for (std::string& a : args)
            for (size_t open; (open = a.find('{')) != std::string::npos;) {
                const size_t close = a.find('}', open);
                const std::string name = a.substr(open + 1, close - open - 1);
                a.replace(open, close - open + 1, path(name.find('.') == std::string::npos ? name + ".wav" : name));
            }
        return args;
    }

    // Runs kvhost; fails the test unless it exits with `status`.
    static std::string run(const std::vector<std::string>& args, int status = 0) {
        std::string out;
        EXPECT_EQ(kvtest::kvhost(expand(args), &out, true), status) << out;
        return out;
    }

    static inline std::string dir_;
    static inline std::vector<float> input_, right_, cut_, cutRight_, mp3_;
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
    {"PathWithoutFolderLast", {"info", "kv.flatlow~", "--path"}, 2},
    {"InfoWithoutClass", {"info"}, 2},
    {"InfoTwoClasses", {"info", "kv.flatlow~", "kv.flatlow~"}, 2},
    {"ListWithArgument", {"list", "kv"}, 2},
    {"MsgWithoutBox", {"msg"}, 2},
    {"MsgEmptyMessage", {"msg", "kv.flatlow~", "1:"}, 2},
    {"MsgInletTooLarge", {"msg", "kv.flatlow~", "123456:bang"}, 2},
    {"DspWithoutFiles", {"dsp", "kv.flatlow~ 1000"}, 2},
    {"DspWithoutOutput", {"dsp", "kv.flatlow~ 1000", "-i", "{in}"}, 2},
    {"DspInputTwice", {"dsp", "kv.flatlow~", "-i", "{in}", "-i", "{in16}", "-o", "{out}"}, 2},
    {"DspOutputTwice", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "-o", "{out2}"}, 2},
    {"DspFlagFirst", {"dsp", "-i", "{in}", "-o", "{out}"}, 2},
    {"DspUnknownFlag", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--loud"}, 2},
    {"DspVectorSizeZero", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--vs", "0"}, 2},
    {"DspVectorSizeTooLarge", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--vs", "4097"}, 2},
    {"DspVectorSizeMissing", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--vs"}, 2},
    {"DspRateZero", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sr", "0"}, 2},
    {"DspRateFraction", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sr", "44100.5"}, 2},
    {"DspBitsUnknown", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--bits", "12"}, 2},
    {"DspBitsNotInContainer", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out.flac}", "--bits", "float"}, 2},
    {"DspUnknownExtension", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out.xyz}"}, 2},
    {"DspNoExtension", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out.}"}, 2},
    {"DspSigInletZero", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "0={cut}"}, 2},
    {"DspSigWithoutFile", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1="}, 2},
    {"DspSigTwice", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1={cut}", "--sig", "1={cut}"}, 2},
    {"DspSigPastInlets", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "2={cut}"}, 2},
    {"DspGeneratorNoValue", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1=const:"}, 2},
    {"DspGeneratorTooFew", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1=lin:100"}, 2},
    {"DspGeneratorTooMany", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1=sine:1:2:3:4"}, 2},
    {"DspGeneratorExpZero", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1=exp:0:1000"}, 2},
    {"DspGeneratorNotANumber", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1=lin:a:b"}, 2},
    {"DspGeneratorInfinite", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1=const:1e999"}, 2},
    {"DspAtNegative", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--at", "-1", "clear"}, 2},
    {"DspAtNegativeSeconds", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--at", "-1s", "clear"}, 2},
    {"DspAtBareS", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--at", "s", "clear"}, 2},
    {"DspAtWithoutMessage", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--at", "5"}, 2},
    {"DspAtEmptyMessage", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--at", "5", " "}, 2},
    {"DspRestartNotANumber", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--restart", "soon"}, 2},
    {"DspUnquotedBoxText", {"dsp", "kv.flatlow~", "1000", "-i", "{in}", "-o", "{out}"}, 2},
    {"DspQuoteClosedAtTheEnd", {"dsp", "kv.flatlow~ 1000 -i {in} -o {out}"}, 2},
    {"DspControlClass", {"dsp", "kv.bellcurve", "-i", "{in}", "-o", "{out}"}, 2, "kv.bellcurve"},
    {"DspOutputIsInput", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{in}"}, 2},
    {"DspOutputIsSignalFile", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{cut}", "--sig", "1={cut}"}, 2},
    {"InfoUnknownClass", {"info", "kv.nosuch"}, 1},
    {"MsgUnknownClass", {"msg", "kv.nosuch", "bang"}, 1},
    {"MsgNotAClassName", {"msg", "../kv.flatlow~"}, 1},
    {"MsgNumberAsClass", {"msg", "5 kv.flatlow~"}, 1},
    {"DspUnknownClass", {"dsp", "kv.nosuch~", "-i", "{in}", "-o", "{out}"}, 1},
    {"MsgRefusedByConstructor", {"msg", "kv.bellcurve 0 foo"}, 1, "kv.bellcurve"},
    {"DspInputMissing", {"dsp", "kv.flatlow~", "-i", "{missing}", "-o", "{out}"}, 3},
    {"DspInputNotSound", {"dsp", "kv.flatlow~", "-i", "{junk}", "-o", "{out}"}, 3},
    {"DspInputTruncated", {"dsp", "kv.flatlow~", "-i", "{half}", "-o", "{out}"}, 3},
    {"DspSignalFileMissing", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1={missing}"}, 3},
    {"DspSignalFileTruncated", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1={half}"}, 3},
    {"DspSignalFileOtherRate", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1={cut48k}"}, 3},
    {"DspSignalFileOtherRateThanSr", {"dsp", "kv.flatlow~", "-i", "{in48k}", "-o", "{out}", "--sr", "44100", "--sig", "1={cut48k}"}, 3},
    {"DspSignalFileChannels", {"dsp", "kv.flatlow~", "-i", "{stereo}", "-o", "{out}", "--sig", "1={three}"}, 3},
    {"DspSignalStereoForMono", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1={cutstereo}"}, 3},
    {"DspOutputUnwritable", {"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{missing}/out.wav"}, 3},
    {"DemoParentMissing", {"demo", "{missing}/demo"}, 3},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public KvhostFiles, public ::testing::WithParamInterface<FailureCase> {};

// One "kvhost: " line on stderr and the documented status; besides it only
// console lines (load banners, a constructor's own errors); no file made.
TEST_P(Failures, OneErrorLineAndItsStatus) {
    const FailureCase& c = GetParam();
    if (c.needs && !haveClass(c.needs)) GTEST_SKIP() << c.needs << " is not built";
    const std::set<std::string> before = listing(dir_);
    const std::string out = run(c.args, c.status);
    int errorLines = 0;
    for (const std::string& l : kvtest::splitLines(out)) {
        if (l.rfind("kvhost: ", 0) == 0)
            ++errorLines;
        else
            EXPECT_TRUE(l.rfind("post: ", 0) == 0 || l.rfind("error: ", 0) == 0) << l;
    }
    EXPECT_EQ(errorLines, 1) << out;
    EXPECT_EQ(listing(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Failures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

struct HintCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;
};

const std::string kQuoted = "the box text is one quoted argument: kvhost dsp 'kv.flatlow~ 1000' -i IN -o OUT";

const HintCase kHints[] = {
    {"Unquoted", {"dsp", "kv.flatlow~", "1000", "-i", "{in}", "-o", "{out}"}, 2, "dsp does not take '1000'; " + kQuoted},
    {"QuoteClosedAtTheEnd", {"dsp", "kv.flatlow~ 1000 -i {in} -o {out}"}, 2, "holds -i; " + kQuoted},
    {"QuoteClosedAfterTheInput", {"dsp", "kv.flatlow~ 1000 -i {in}", "-o", "{out}"}, 2, "holds -i; " + kQuoted},
    {"ClassWithoutItsPrefix", {"dsp", "flatlow~ 1000", "-i", "{in}", "-o", "{out}"}, 1, "nearest: kv.flatlow~"},
    {"MsgClassWithoutItsPrefix", {"msg", "flatlow~"}, 1, "nearest: kv.flatlow~"},
    {"ResponseUnquoted", {"response", "kv.flatlow~", "1000", "-o", "{oresponse.svg}"}, 2, "a box text is one quoted argument: kvhost response 'kv.flatlow~ 1000' -o FILE.svg"},
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class Hints : public KvhostFiles, public ::testing::WithParamInterface<HintCase> {};

// The error says what to write instead.
TEST_P(Hints, TheErrorShowsTheWayOut) {
    const std::string out = run(GetParam().args, GetParam().status);
    EXPECT_NE(out.find(GetParam().says), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Hints, ::testing::ValuesIn(kHints),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Kvhost, UsageTextOnHelpAndWithoutCommand) {
    std::string out;
    EXPECT_EQ(kvtest::kvhost({}, &out, true), 2);
    EXPECT_EQ(out.rfind("usage: kvhost", 0), 0u) << out;
    for (const char* help : {"help", "--help", "-h"}) {
        EXPECT_EQ(kvtest::kvhost({help}, &out), 0);
        for (const char* word : {"usage: kvhost", "info CLASS", "list", "msg 'BOX TEXT'", "dsp 'BOX TEXT'",
                                 "--sig N=SOURCE", "exp:A:B", "--bits", "--at WHEN MESSAGE", "--restart WHEN",
                                 "demo", "--path DIR", "--quiet", "--version", "Exit status"})
            EXPECT_NE(out.find(word), std::string::npos) << help << " lacks " << word;
    }
}

TEST(Kvhost, VersionIsOneLine) {
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"--version"}, &out), 0);
    unsigned major, minor, patch;
    EXPECT_EQ(std::sscanf(out.c_str(), "kvhost %u.%u.%u\n", &major, &minor, &patch), 3) << out;
    EXPECT_EQ(kvtest::splitLines(out).size(), 1u) << out;
}

// ---------------------------------------------------------------- classes

TEST(Kvhost, InfoShowsRegistrationCategoryAndAssist) {
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"info", "kv.flatlow~"}, &out), 0);
    const std::vector<std::string> got = kvtest::splitLines(out);
    // main's registration, in its order
    const char* const order[] = {"setup", "addfloat", "addint",
                                 "addmess quality", "addmess dsp", "addmess clear",
                                 "addmess assist", "z_add_signalmethod", "finder_addclass MSP kv.flatlow~",
                                 "post kv.flatlow~"};
    size_t at = 0;
    for (const char* step : order) {
        while (at < got.size() && got[at].find(step) == std::string::npos) ++at;
        ASSERT_LT(at, got.size()) << "no \"" << step << "\" in its place:\n"
                                  << out;
        ++at;
    }
    for (const char* line : {"category: MSP", "  inlet 0: (Signal) To be low pass filtered",
                             "  inlet 1: (Signal/float/int) cutoff freq.", "  outlet 0: (Signal) low pass filtered"})
        EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line << " missing:\n"
                                                                      << out;
}

// Every plug-in in the externals folder, once, with the kind its class
// registers (signal classes end in "~") and its file; nothing else.
TEST(Kvhost, ListShowsEveryClassItsKindAndFile) {
    const fs::path externals = kv::Host::get().searchPath().back();
    std::set<std::string> want;
    for (const auto& e : fs::directory_iterator(externals))
        if (e.path().extension() == ".so") want.insert(e.path().stem().string());
    ASSERT_FALSE(want.empty());
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"list"}, &out), 0);
    std::set<std::string> got;
    for (const std::string& l : kvtest::splitLines(out)) {
        std::istringstream words(l);
        std::string name, kind, file;
        ASSERT_TRUE(words >> name >> kind >> file) << l;
        EXPECT_EQ(kind, name.back() == '~' ? "signal" : "control") << l;
        EXPECT_TRUE(fs::equivalent(file, externals / (name + ".so"))) << l;
        EXPECT_TRUE(got.insert(name).second) << name << " twice";
    }
    EXPECT_EQ(got, want) << out;
}

// The error names the folders searched and the classes a typing slip
// most likely meant.
TEST(Kvhost, UnknownClassNamesFoldersAndNearest) {
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"info", "kv.flatlo~", "--path", "/nonexistent/plugins"}, &out, true), 1);
    EXPECT_NE(out.find("/nonexistent/plugins, " + kv::Host::get().searchPath().back()), std::string::npos) << out;
    EXPECT_NE(out.find("nearest: kv.flatlow~"), std::string::npos) << out;
    ASSERT_EQ(kvtest::kvhost({"info", "flatlow~"}, &out, true), 1);  // the prefix left out
    EXPECT_NE(out.find("nearest: kv.flatlow~"), std::string::npos) << out;
    ASSERT_EQ(kvtest::kvhost({"msg", "zzzzzzzzzzzz"}, &out, true), 1);
    EXPECT_EQ(out.find("nearest"), std::string::npos) << out;
}

// A folder given with --path, before or after the command, is searched:
// a plug-in copied there under another class name loads from it and from
// nowhere else.
// A folder given where a sound file goes is named as a folder, not as a
// sound of an unknown format.
TEST_F(KvhostFiles, AFolderForASoundFileIsNamed) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dsp", "kv.flatlow~", "-i", dir_, "-o", "{out}"},
          std::vector<std::string>{"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{out}", "--sig", "1=" + dir_}}) {
        const std::string out = run(args, 3);
        EXPECT_NE(out.find(dir_), std::string::npos) << out;
        EXPECT_NE(out.find("it is a folder, not a sound file"), std::string::npos) << out;
    }
    const std::set<std::string> before = listing(dir_);
    const std::string out = run({"dsp", "kv.flatlow~", "-i", "{in}", "-o", dir_}, 3);
    EXPECT_NE(out.find("cannot write " + dir_ + ": it is a folder; -o names the sound file"), std::string::npos) << out;
    EXPECT_EQ(listing(dir_), before);
}

TEST_F(KvhostFiles, PathAddsASearchFolderAnywhere) {
    const std::string externals = kv::Host::get().searchPath().back();
    const fs::path folder = fs::path(dir_) / "plugins";
    fs::create_directories(folder);
    fs::copy_file(fs::path(externals) / "kv.flatlow~.so", folder / "kv.copied~.so", fs::copy_options::overwrite_existing);
    run({"info", "kv.copied~"}, 1);
    for (const auto& args : {std::vector<std::string>{"--path", "/nonexistent", "--path", folder.string(), "info", "kv.copied~"},
                             std::vector<std::string>{"info", "kv.copied~", "--path", folder.string()}}) {
        const std::string out = run(args);
        EXPECT_NE(out.find("  inlet 1: (Signal/float/int) cutoff freq."), std::string::npos) << out;
    }
    fs::remove_all(folder);
}

// ---------------------------------------------------------------- msg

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

// ---------------------------------------------------------------- dsp against the box in process

enum class Cut { None,
                 Full,
                 Short };

struct DspCase {
    const char* name;
    std::vector<std::string> args;  // after the box text and the files
    std::vector<Step> steps;
    Cut cut = Cut::None;
    int vs = 64;
    int status = 0;  // 4 where the box prints an error
};

const DspCase kDspCases[] = {
    {"NumberCutoff", {}, {}},
    {"VectorSize1", {"--vs", "1"}, {}, Cut::None, 1},
    {"VectorSize7", {"--vs", "7"}, {}, Cut::None, 7},
    {"VectorSize4096", {"--vs", "4096"}, {}, Cut::None, 4096},
    // --at lands before the first vector that starts at or after its sample
    {"AtMidVector", {"--at", "100", "1: 2000"}, {{128, "1: 2000"}}},
    {"AtVectorStart", {"--at", "128", "1: 2000"}, {{128, "1: 2000"}}},
    {"AtOnePastVectorStart", {"--at", "129", "1: 2000"}, {{192, "1: 2000"}}},
    {"AtVectorSize1", {"--vs", "1", "--at", "100", "1: 2000"}, {{100, "1: 2000"}}, Cut::None, 1},
    // 0.01 s is sample 441, and the vector after it starts at 448
    {"AtSeconds", {"--at", "0.01s", "1: 2000"}, {{448, "1: 2000"}}},
    {"AtSecondsOnAVector", {"--at", "0.0029025s", "1: 2000"}, {{128, "1: 2000"}}},
    {"AtSameVectorInOrder",
     {"--at", "700", "1: 3000", "--at", "650", "1 2", "--at", "701", "1: 1500.5"},
     {{704, "1: 3000"}, {704, "1 2"}, {704, "1: 1500.5"}},
     Cut::None,
     64,
     4},  // a list it does not take
    {"AtLeftInletNumber", {"--at", "0", "2000"}, {{0, "2000"}}},
    {"AtClear", {"--at", "500", "clear"}, {{512, "clear"}}},
    {"AtPastTheEnd", {"--at", "5000", "1: 2000"}, {}},
    {"Restart", {"--restart", "640", "--restart", "641"}, {{640, ""}, {704, ""}}},
    {"RestartThenClear", {"--restart", "300", "--at", "300", "clear"}, {{320, ""}, {320, "clear"}}},
    {"SignalPerVector", {"--sig", "1={cut}"}, {}, Cut::Full},
    {"SignalInterpolated", {"--sig", "1={cut}", "--at", "0", "quality 1"}, {{0, "quality 1"}}, Cut::Full},
    {"SignalInterpolatedVs21", {"--vs", "21", "--sig", "1={cut}", "--at", "0", "quality 1"}, {{0, "quality 1"}}, Cut::Full, 21},
    {"SignalPerSample", {"--sig", "1={cut}", "--at", "0", "quality 2"}, {{0, "quality 2"}}, Cut::Full},
    {"SignalQualityMidRun", {"--sig", "1={cut}", "--at", "1000", "quality 1"}, {{1024, "quality 1"}}, Cut::Full},
    {"SignalRestart", {"--sig", "1={cut}", "--at", "0", "quality 1", "--restart", "960"}, {{0, "quality 1"}, {960, ""}}, Cut::Full},
    {"SignalNumbersKeptForLater", {"--sig", "1={cut}", "--at", "0", "1: 5"}, {{0, "1: 5"}}, Cut::Full},
    // the 1000-sample file is padded with zeros
    {"SignalFileShorter", {"--sig", "1={short}"}, {}, Cut::Short},
};

void PrintTo(const DspCase& c, std::ostream* os) { *os << c.name; }

class Dsp : public KvhostFiles, public ::testing::WithParamInterface<DspCase> {};

TEST_P(Dsp, MatchesTheBoxInProcess) {
    const DspCase& c = GetParam();
    const std::string out = path(std::string("out-") + c.name + ".wav");
    std::vector<std::string> args = {"dsp", "kv.flatlow~ 1000", "-i", "{in}", "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run(args, c.status);

    const Sound got = readSound(out);
    EXPECT_EQ(got.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);  // the input's
    EXPECT_EQ(got.info.channels, 1);
    EXPECT_EQ(got.info.samplerate, 44100);
    const std::vector<float> shortCut(cut_.begin(), cut_.begin() + 1000);
    const std::vector<float>* cut = c.cut == Cut::Full ? &cut_ : c.cut == Cut::Short ? &shortCut
                                                                                     : nullptr;
    expectSameSamples(got.samples, inProcess("kv.flatlow~ 1000", input_, cut, 44100.0f, c.vs, c.steps), c.name);
    for (float y : got.samples) ASSERT_TRUE(std::isfinite(y));
    fs::remove(out);
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Dsp, ::testing::ValuesIn(kDspCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The run is at the file's own rate and the output says so; --sr runs at
// another rate, labels the output with it, and says so in one note.
TEST_F(KvhostFiles, RateIsTheFilesUnlessGiven) {
    std::string console = run({"dsp", "kv.flatlow~ 1000", "-i", "{in48k}", "-o", "{o48}"});
    EXPECT_EQ(console.find("kvhost: note: "), std::string::npos) << console;
    const Sound own = readSound(path("o48.wav"));
    EXPECT_EQ(own.info.samplerate, 48000);
    expectSameSamples(own.samples, inProcess("kv.flatlow~ 1000", input_, nullptr, 48000.0f), "48 kHz");

    run({"dsp", "kv.flatlow~ 1000", "-i", "{in48k}", "-o", "{o48given}", "--sr", "48000"});
    EXPECT_EQ(bytesOf(path("o48given.wav")), bytesOf(path("o48.wav")));

    console = run({"dsp", "kv.flatlow~ 1000", "-i", "{in48k}", "-o", "{o96}", "--sr", "96000"});
    int notes = 0;
    for (const std::string& l : kvtest::splitLines(console)) notes += l.rfind("kvhost: note: ", 0) == 0;
    EXPECT_EQ(notes, 1) << console;
    const Sound other = readSound(path("o96.wav"));
    EXPECT_EQ(other.info.samplerate, 96000);
    expectSameSamples(other.samples, inProcess("kv.flatlow~ 1000", input_, nullptr, 96000.0f), "96 kHz");
}

// ---------------------------------------------------------------- channels

struct ChannelCase {
    const char* name;
    std::vector<std::string> args;       // after the files
    std::vector<std::string> leftArgs;   // the mono run of the left channel
    std::vector<std::string> rightArgs;  // and of the right
};

const ChannelCase kChannelCases[] = {
    {"NumberCutoff", {"--at", "1000", "1: 3000"}, {"--at", "1000", "1: 3000"}, {"--at", "1000", "1: 3000"}},
    {"MonoSignalFeedsBoth", {"--sig", "1={cut}", "--at", "0", "quality 2"}, {"--sig", "1={cut}", "--at", "0", "quality 2"}, {"--sig", "1={cut}", "--at", "0", "quality 2"}},
    {"StereoSignalOneEach", {"--sig", "1={cutstereo}", "--restart", "700"}, {"--sig", "1={cutleft}", "--restart", "700"}, {"--sig", "1={cutright}", "--restart", "700"}},
    {"Generator", {"--sig", "1=exp:20:20000", "--at", "0", "quality 1"}, {"--sig", "1=exp:20:20000", "--at", "0", "quality 1"}, {"--sig", "1=exp:20:20000", "--at", "0", "quality 1"}},
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class Channels : public KvhostFiles, public ::testing::WithParamInterface<ChannelCase> {};

// Each channel of a stereo run is, bit for bit, the mono run of that
// channel: one box per channel, sent the same messages at the same times.
TEST_P(Channels, EachEqualsTheMonoRunOfThatChannel) {
    const ChannelCase& c = GetParam();
    auto dsp = [&](const std::string& in, const std::string& out, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"dsp", "kv.flatlow~ 1000", "-i", in, "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        run(args);
        return readSound(path(out.substr(1, out.size() - 2) + ".wav"));
    };
    const Sound both = dsp("{stereo}", "{ostereo}", c.args);
    const Sound left = dsp("{in}", "{oleft}", c.leftArgs);
    const Sound right = dsp("{right}", "{oright}", c.rightArgs);
    ASSERT_EQ(both.info.channels, 2);
    EXPECT_EQ(both.info.frames, static_cast<sf_count_t>(input_.size()));
    expectSameSamples(both.channel(0), left.samples, "left");
    expectSameSamples(both.channel(1), right.samples, "right");
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Channels, ::testing::ValuesIn(kChannelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- generators

struct GeneratorCase {
    const char* name;
    const char* text;
    double (*value)(double n, double frames, double sr);
};

// The documented formulas, t = n / (N - 1).
const GeneratorCase kGenerators[] = {
    {"Const", "const:1000", [](double, double, double) { return 1000.0; }},
    {"Lin", "lin:100:5000", [](double n, double N, double) { return 100.0 + (5000.0 - 100.0) * (n / (N - 1)); }},
    {"Exp", "exp:20:20000", [](double n, double N, double) { return 20.0 * std::pow(20000.0 / 20.0, n / (N - 1)); }},
    {"Sine", "sine:7.5:200:4000",
     [](double n, double, double sr) {
         return (200.0 + 4000.0) / 2.0 + (4000.0 - 200.0) / 2.0 * std::sin(2.0 * std::numbers::pi * 7.5 * n / sr);
     }},
};

void PrintTo(const GeneratorCase& c, std::ostream* os) { *os << c.name; }

class Generators : public KvhostFiles, public ::testing::WithParamInterface<GeneratorCase> {};

// A generator on the cutoff inlet gives what a file of its values gives,
// read a sample at a time (quality 2) so that every value counts.
TEST_P(Generators, EqualTheSameValuesFromAFile) {
    const GeneratorCase& c = GetParam();
    std::vector<float> values(input_.size());
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = static_cast<float>(c.value(static_cast<double>(n), static_cast<double>(values.size()), 44100.0));
    const std::string file = path(std::string("gen-") + c.name + ".wav");
    writeSound(file, values);
    run({"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{ogen}", "--sig", std::string("1=") + c.text, "--at", "0", "quality 2"});
    run({"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{ofile}", "--sig", "1=" + file, "--at", "0", "quality 2"});
    expectSameSamples(readSound(path("ogen.wav")).samples, readSound(path("ofile.wav")).samples, c.name);
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Generators, ::testing::ValuesIn(kGenerators),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that never leaves ±1 on the cutoff inlet is most likely a sound:
// one note says so and the run goes on.
TEST_F(KvhostFiles, RawSmallValuesOnACutoffInletGetANote) {
    std::string console = run({"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{oraw}", "--sig", "1={right}"});
    EXPECT_NE(console.find("kvhost: note: " + path("right.wav") + " (--sig 1) never leaves ±1"), std::string::npos)
        << console;
    console = run({"dsp", "kv.flatlow~", "-i", "{in}", "-o", "{oraw}", "--sig", "1={cut}"});
    EXPECT_EQ(console.find("kvhost: note:"), std::string::npos) << console;
}

// ---------------------------------------------------------------- formats

struct FormatCase {
    const char* name;
    const char* input;
    const char* output;
    std::vector<std::string> args;
    int format;
};

const FormatCase kFormats[] = {
    {"Pcm16KeepsItsBits", "{in16}", "{o16}", {}, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"FloatKeepsItsSamples", "{in}", "{ofloat}", {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    {"Flac", "{in16}", "{o.flac}", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"FlacFromFloatIs24Bit", "{in}", "{o24.flac}", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    {"Aiff", "{in16}", "{o.aiff}", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"Aif", "{in16}", "{o.aif}", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"Caf", "{in}", "{o.caf}", {}, SF_FORMAT_CAF | SF_FORMAT_FLOAT},
    {"UpperCaseExtension", "{in16}", "{o.FLAC}", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"Bits24", "{in16}", "{o24}", {"--bits", "24"}, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    {"Bits32", "{in16}", "{o32}", {"--bits", "32"}, SF_FORMAT_WAV | SF_FORMAT_PCM_32},
    {"BitsFloat", "{in16}", "{of}", {"--bits", "float"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    {"BitsDouble", "{in16}", "{od}", {"--bits", "double"}, SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
    {"Bits16FromFloat", "{in}", "{o16f.flac}", {"--bits", "16"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    // a decoded MP3 is floats: a WAV holds them, a FLAC the nearest it can
    {"Mp3ToWavIsFloat", "{in.mp3}", "{omp3}", {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    {"Mp3ToFlacIs24Bit", "{in.mp3}", "{omp3.flac}", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Formats : public KvhostFiles, public ::testing::WithParamInterface<FormatCase> {};

// The container the extension names, the input's samples unless --bits
// says otherwise, and read back: the run's samples to within the
// quantisation of the format: libsndfile writes x as round(32767 x) and
// reads a 16-bit sample s as s / 32768, within 1.5 / 32768 of x.
TEST_P(Formats, ContainerAndSamplesAsAskedAndReadBack) {
    const FormatCase& c = GetParam();
    std::vector<std::string> args = {"dsp", "kv.flatlow~ 1000", "-i", c.input, "-o", c.output};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run(args);
    const std::string file = expand({c.output})[0];
    const Sound got = readSound(file);
    EXPECT_EQ(got.info.format & ~SF_FORMAT_ENDMASK, c.format) << std::hex << got.info.format;
    EXPECT_EQ(got.info.samplerate, 44100);
    const Sound in = readSound(expand({c.input})[0]);
    const std::vector<float> want = inProcess("kv.flatlow~ 1000", in.samples, nullptr);
    ASSERT_EQ(got.samples.size(), want.size());
    for (size_t n = 0; n < want.size(); ++n) ASSERT_NEAR(got.samples[n], want[n], 1.5 / 32768) << n;
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Formats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

struct Mp3Case {
    const char* name;
    const char* input;
    bool tagged;  // the encoder's tag gives the length (the signal's, 30001)
};

const Mp3Case kMp3s[] = {
    {"Tagged", "{in.mp3}", true},
    {"UntaggedVaryingBitrate", "{in-untagged.mp3}", false},
    {"UntaggedConstantBitrate", "{cbr-untagged.mp3}", false},
    {"UntaggedWithJunkAtItsEnd", "{junk-untagged.mp3}", false},
};

void PrintTo(const Mp3Case& c, std::ostream* os) { *os << c.name; }

class Mp3s : public KvhostFiles, public ::testing::WithParamInterface<Mp3Case> {};

// An MP3 is read to its end, whatever length its header estimates: the
// output holds every sample the stream holds, and nothing but console
// lines and the note on the output's samples is printed.
TEST_P(Mp3s, ReadToTheirEnd) {
    const std::string file = expand({GetParam().input})[0];
    const std::string bytes = bytesOf(file);
    const int64_t holds = GetParam().tagged ? static_cast<int64_t>(mp3_.size()) : mp3Samples(bytes);
    if (!GetParam().tagged) {
        SF_INFO estimate{};
        sf_close(sf_open(file.c_str(), SFM_READ, &estimate));
        EXPECT_NE(estimate.frames, holds) << "the header's estimate is right: the case shows nothing";
    }
    const std::string out = path(std::string("omp3-") + GetParam().name + ".wav");
    const std::string console = run({"dsp", "kv.flatlow~ 1000", "-i", file, "-o", out});
    for (const std::string& l : kvtest::splitLines(console))
        EXPECT_TRUE(l.rfind("post: ", 0) == 0 || l.rfind("kvhost: note: ", 0) == 0) << l;
    EXPECT_NE(console.find("cannot hold the input's samples (MPEG Layer III); writing 32 bit float"), std::string::npos)
        << console;
    const Sound got = readSound(out);
    EXPECT_EQ(got.info.frames, holds);
    for (float y : got.samples) ASSERT_TRUE(std::isfinite(y));
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Mp3s, ::testing::ValuesIn(kMp3s),
                         [](const auto& info) { return std::string(info.param.name); });

struct LayoutCase {
    const char* name;
    int channels;
    int format;            // of the input
    std::vector<int> map;  // the input's speakers; empty: none named
    WavFmt want;           // the output's fmt chunk
    bool caf = false;      // a CAF output names the speakers too
};

const std::vector<int> k51 = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                              SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};

// fmt chunks: 16 bytes of PCM; 18 of float, ending in cbSize 0; 40 of
// WAVE_FORMAT_EXTENSIBLE (cbSize 22), and 2 more for float, where sox looks
// for them. Masks: front left 0x1, right 0x2, centre 0x4, LFE 0x8, back
// left 0x10, back right 0x20, side left 0x200, side right 0x400.
const LayoutCase kLayouts[] = {
    {"FivePointOneKeepsItsMask", 6, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, k51, {40, 0xfffe, 6, 22, 0x3f}, true},
    {"QuadOnTheSidesKeepsItsMask", 4, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT}, {40, 0xfffe, 4, 22, 0x603}},
    {"SixPlainChannelsGetTheDefault", 6, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, {40, 0xfffe, 6, 22, 0x3f}},
    {"SixFloatChannels", 6, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, {42, 0xfffe, 6, 22, 0x3f}},
    {"StereoWithAMaskKeepsIt", 2, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT}, {40, 0xfffe, 2, 22, 0x3}},
    {"MonoFloat", 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, {18, 3, 1, 0, 0}},
    {"StereoDouble", 2, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, {}, {18, 3, 2, 0, 0}},
    {"PlainStereoStaysPlain", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, {16, 1, 2, 0, 0}},
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layouts : public KvhostFiles, public ::testing::WithParamInterface<LayoutCase> {};

// A WAV output of more than two channels or from an input that names its
// speakers is WAVE_FORMAT_EXTENSIBLE with the input's speakers (or the
// default for the count); float ones have the bytes sox looks for; plain
// PCM stereo keeps the plain header. Read from the bytes, with the samples
// read back by libsndfile as the input's format.
TEST_P(Layouts, WavOutputKeepsTheSpeakers) {
    const LayoutCase& c = GetParam();
    std::vector<float> frames;
    for (size_t n = 0; n < input_.size(); ++n)
        for (int k = 0; k < c.channels; ++k) frames.push_back(input_[n] * (1.0f - 0.1f * static_cast<float>(k)));
    const std::string in = path(std::string("layout-") + c.name + ".wav");
    writeSound(in, frames, c.channels, 44100, c.format, [&](SNDFILE* f) {
        if (!c.map.empty()) {
            ASSERT_TRUE(sf_command(f, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(c.map.data()),
                                   static_cast<int>(c.map.size() * sizeof(int))));
        }
    });
    const std::string out = path(std::string("olayout-") + c.name + ".wav");
    run({"dsp", "kv.flatlow~ 1000", "-i", in, "-o", out});
    const WavFmt fmt = wavFmt(out);
    EXPECT_EQ(fmt.size, c.want.size);
    EXPECT_EQ(fmt.tag, c.want.tag) << std::hex << fmt.tag;
    EXPECT_EQ(fmt.channels, c.want.channels);
    EXPECT_EQ(fmt.extension, c.want.extension);
    EXPECT_EQ(fmt.mask, c.want.mask) << std::hex << fmt.mask;
    const Sound got = readSound(out);
    EXPECT_EQ(got.info.frames, static_cast<sf_count_t>(input_.size()));
    EXPECT_EQ(got.subtype(), c.format & SF_FORMAT_SUBMASK);

    // a container of another kind keeps the speakers where it can name them
    if (!c.caf) return;
    const std::string caf = path(std::string("olayout-") + c.name + ".caf");
    run({"dsp", "kv.flatlow~ 1000", "-i", in, "-o", caf});
    SF_INFO info{};
    SNDFILE* f = sf_open(caf.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int> map(static_cast<size_t>(c.channels));
    EXPECT_TRUE(sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))));
    sf_close(f);
    EXPECT_EQ(map, c.map);
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Layouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

struct LossyCase {
    const char* name;
    const char* output;
    int format;
};

const LossyCase kLossy[] = {
    {"OggIsVorbis", "{o.ogg}", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"Mp3IsLayerIII", "{o.mp3}", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
};

void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class Lossy : public KvhostFiles, public ::testing::WithParamInterface<LossyCase> {};

// A lossy container takes its own samples, whatever the input's, and keeps
// the rate, channels and length.
TEST_P(Lossy, KeepsRateChannelsAndLength) {
    run({"dsp", "kv.flatlow~ 1000", "-i", "{stereo}", "-o", GetParam().output});
    const Sound got = readSound(expand({GetParam().output})[0]);
    EXPECT_EQ(got.info.format, GetParam().format);
    EXPECT_EQ(got.info.channels, 2);
    EXPECT_EQ(got.info.samplerate, 44100);
    EXPECT_EQ(got.info.frames, static_cast<sf_count_t>(input_.size()));
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Lossy, ::testing::ValuesIn(kLossy),
                         [](const auto& info) { return std::string(info.param.name); });

// Integer output clips at full scale: one line counts the samples, as many
// as the float run has beyond ±1; float output keeps them, and says nothing.
TEST_F(KvhostFiles, ClippingIsCounted) {
    std::vector<float> loud(input_.size());
    for (size_t n = 0; n < loud.size(); ++n) loud[n] = 3.0f * input_[n];
    writeSound(path("loud.wav"), loud);
    const std::vector<float> y = inProcess("kv.flatlow~ 1000", loud, nullptr);
    const auto beyond = std::count_if(y.begin(), y.end(), [](float v) { return std::fabs(v) > 1.0f; });
    ASSERT_GT(beyond, 0);

    std::string console = run({"dsp", "kv.flatlow~ 1000", "-i", "{loud}", "-o", "{oclip}", "--bits", "16"});
    EXPECT_NE(console.find("kvhost: warning: " + std::to_string(beyond) + " output samples clipped"), std::string::npos)
        << console;
    for (float v : readSound(path("oclip.wav")).samples) ASSERT_LE(std::fabs(v), 1.0f);
    console = run({"dsp", "kv.flatlow~ 1000", "-i", "{loud}", "-o", "{ofloatloud}"});
    EXPECT_EQ(console.find("clipped"), std::string::npos) << console;
}

TEST_F(KvhostFiles, EmptyInputGivesEmptyOutput) {
    run({"dsp", "kv.flatlow~", "-i", "{empty}", "-o", "{oempty}"});
    const Sound got = readSound(path("oempty.wav"));
    EXPECT_EQ(got.info.channels, 1);
    EXPECT_EQ(got.info.frames, 0);
}

// ---------------------------------------------------------------- files kept safe

struct DamagedCase {
    const char* name;
    const char* input;
};

const DamagedCase kDamaged[] = {
    {"HalfItsFrames", "{half}"},      // the header claims 2000 frames over 1000
    {"DataClaims4GB", "{huge}"},      // the data chunk claims 4 GB over 1000 frames
    {"FlacCutInHalf", "{cut.flac}"},  // found only part way through the run
    {"OggCutInHalf", "{cut.ogg}"},    // no last page, which holds the length
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class Damaged : public KvhostFiles, public ::testing::WithParamInterface<DamagedCase> {};

// Refused with status 3; no output is left, and an output already there
// keeps its bytes.
TEST_P(Damaged, RefusedAndNothingLeftBehind) {
    const std::string out = path("odamaged.wav");
    const std::set<std::string> before = listing(dir_);
    const std::string console = run({"dsp", "kv.flatlow~ 1000", "-i", GetParam().input, "-o", out}, 3);
    EXPECT_NE(console.find("truncated or damaged"), std::string::npos) << console;
    EXPECT_EQ(console.find(std::to_string(SF_COUNT_MAX)), std::string::npos) << console;  // an unknown length
    EXPECT_EQ(listing(dir_), before);
    std::ofstream(out) << "kept";
    run({"dsp", "kv.flatlow~ 1000", "-i", GetParam().input, "-o", out}, 3);
    EXPECT_EQ(bytesOf(out), "kept");
    fs::remove(out);
    EXPECT_EQ(listing(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Damaged, ::testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.name); });

// An output that is an input through a link is refused before anything is
// written; a link to another file is written through.
TEST_F(KvhostFiles, OutputThroughLinks) {
    const std::string original = bytesOf(path("in.wav"));
    fs::create_symlink(path("in.wav"), path("soft.wav"));
    fs::create_hard_link(path("in.wav"), path("hard.wav"));
    for (const char* name : {"{soft}", "{hard}"}) {
        const std::string out = run({"dsp", "kv.flatlow~ 1000", "-i", "{in}", "-o", name}, 2);
        EXPECT_NE(out.find("is the file given to -i"), std::string::npos) << out;
        run({"dsp", "kv.flatlow~", "-i", "{right}", "-o", name, "--sig", "1={in}"}, 2);
    }
    EXPECT_EQ(bytesOf(path("in.wav")), original);
    fs::remove(path("soft.wav"));
    fs::remove(path("hard.wav"));

    std::ofstream(path("target.wav")) << "old";
    fs::create_symlink(path("target.wav"), path("link.wav"));
    run({"dsp", "kv.flatlow~ 1000", "-i", "{in}", "-o", "{link}"});
    EXPECT_TRUE(fs::is_symlink(path("link.wav")));
    EXPECT_EQ(readSound(path("target.wav")).info.frames, static_cast<sf_count_t>(input_.size()));
    fs::remove(path("link.wav"));
    fs::remove(path("target.wav"));
}

// A write that fails part way (here the file-size limit) leaves no partial
// file, and the file it was to replace keeps its bytes.
TEST_F(KvhostFiles, FailedWriteLeavesNothing) {
    std::vector<float> longer(200000);
    for (size_t n = 0; n < longer.size(); ++n) longer[n] = input_[n % input_.size()];
    writeSound(path("long.wav"), longer);
    std::ofstream(path("olimit.wav")) << "kept";
    const std::set<std::string> before = listing(dir_);
    std::string out;
    const std::string command = "ulimit -f 64; exec '" + std::string(KV_KVHOST) + "' dsp 'kv.flatlow~ 1000' -i '" +
                                path("long.wav") + "' -o '" + path("olimit.wav") + "'";
    EXPECT_EQ(shell("sh -c \"" + command + "\"", &out), 3) << out;
    EXPECT_NE(out.find("kvhost: cannot write " + path("olimit.wav")), std::string::npos) << out;
    EXPECT_EQ(bytesOf(path("olimit.wav")), "kept");
    EXPECT_EQ(listing(dir_), before);
    fs::remove(path("olimit.wav"));
    fs::remove(path("long.wav"));
}

struct BoxErrorCase {
    const char* name;
    std::vector<std::string> args;  // from the box text on, without the files
};

const BoxErrorCase kBoxErrors[] = {
    {"ConstructorArgument", {"kv.flatlow~ abc"}},
    {"MessageNotUnderstood", {"kv.flatlow~ 1000", "--at", "0", "rumble"}},
    {"MessageLaterInTheRun", {"kv.flatlow~ 1000", "--at", "2000", "1: foo"}},
};

void PrintTo(const BoxErrorCase& c, std::ostream* os) { *os << c.name; }

class BoxErrors : public KvhostFiles, public ::testing::WithParamInterface<BoxErrorCase> {};

// A run in which a box printed an error writes its output and ends with
// status 4, its last line saying so; the same run without the fault ends
// with 0.
TEST_P(BoxErrors, WriteTheOutputAndEndWithStatus4) {
    std::vector<std::string> args = {"dsp", GetParam().args[0], "-i", "{in}", "-o", "{oboxerror}"};
    args.insert(args.end(), GetParam().args.begin() + 1, GetParam().args.end());
    const std::vector<std::string> lines = kvtest::splitLines(run(args, 4));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "kvhost: " + path("oboxerror.wav") + " is written, but kv.flatlow~ printed 1 error");
    EXPECT_EQ(readSound(path("oboxerror.wav")).info.frames, static_cast<sf_count_t>(input_.size()));
    fs::remove(path("oboxerror.wav"));
}

INSTANTIATE_TEST_SUITE_P(Kvhost, BoxErrors, ::testing::ValuesIn(kBoxErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// kvhost dsp reading its input from a pipe (a FIFO in the fixture's
// folder) that the test fills: the run stops at the first read, with its
// temporary output made, until the test writes the rest. stderr goes to
// `stderrFd`; the signal `sig` has its default action, as from a shell.
class PipedRun {
public:
    PipedRun(const std::string& fifo, const std::vector<std::string>& args, int stderrFd, int sig) : fifo_(fifo) {
        mkfifo(fifo.c_str(), 0600);
        signal(SIGPIPE, SIG_IGN);  // a kvhost that ended early fails a write here, not the test program
        pid_ = fork();
        if (pid_ == 0) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            signal(sig, SIG_DFL);
            dup2(stderrFd, 2);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char*> argv = {const_cast<char*>(KV_KVHOST)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(KV_KVHOST, argv.data());
            _exit(127);
        }
        // once kvhost opens it; not waiting for ever on one that has ended
        for (int k = 0; k < 10000 && writer_ < 0 && waitpid(pid_, nullptr, WNOHANG) == 0; ++k) {
            writer_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer_ < 0) usleep(1000);
        }
        EXPECT_GE(writer_, 0) << "kvhost did not open " << fifo;
        if (writer_ >= 0) fcntl(writer_, F_SETFL, fcntl(writer_, F_GETFL) & ~O_NONBLOCK);
    }
    ~PipedRun() {
        if (writer_ >= 0) close(writer_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        unlink(fifo_.c_str());
    }
    void write(const std::string& bytes) {
        EXPECT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Waits (up to 10 s) for a hidden temporary file in the folder.
    bool tempAppears(const fs::path& dir) {
        for (int k = 0; k < 10000; ++k) {
            for (const std::string& name : listing(dir))
                if (name.find(".kvhost-") != std::string::npos) return true;
            usleep(1000);
        }
        return false;
    }
    int finish() {  // closes the pipe; the wait status
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    pid_t pid() const { return pid_; }

private:
    std::string fifo_;
    pid_t pid_ = -1;
    int writer_ = -1;
};

class Signals : public KvhostFiles, public ::testing::WithParamInterface<int> {};

// A signal that ends the process mid-run ends it as it would have (killed
// by that signal) and leaves no temporary file; a file at OUT keeps its bytes.
TEST_P(Signals, EndTheRunAndLeaveNothing) {
    const int sig = GetParam();
    std::ofstream(path("osignal.wav")) << "kept";
    const std::set<std::string> before = listing(dir_);
    const std::string wav = bytesOf(path("in.wav"));
    PipedRun piped(path("signal-fifo.wav"), {"dsp", "kv.flatlow~ 1000", "-i", path("signal-fifo.wav"), "-o", path("osignal.wav")},
                   2, sig);
    piped.write(wav.substr(0, wav.size() / 2));
    ASSERT_TRUE(piped.tempAppears(dir_));
    kill(piped.pid(), sig);
    const int status = piped.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << std::hex << status;
    std::set<std::string> after = listing(dir_);
    after.erase("signal-fifo.wav");
    EXPECT_EQ(after, before);
    EXPECT_EQ(bytesOf(path("osignal.wav")), "kept");
    fs::remove(path("osignal.wav"));
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Signals, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// stderr a pipe whose reader has gone (kvhost dsp ... 2>&1 | head) while
// the run has its temporary file: the lines are lost, the run goes on and
// writes its output (here with status 4: the box printed an error after
// the reader left), and no temporary file is left.
TEST_F(KvhostFiles, ClosedStderrLeavesNoTemporaryFile) {
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    const std::string wav = bytesOf(path("in.wav"));
    int status = 0;
    {
        PipedRun piped(path("pipe-fifo.wav"),
                       {"dsp", "kv.flatlow~ 1000", "-i", path("pipe-fifo.wav"), "-o", path("opipe.wav"), "--at", "2900", "rumble"},
                       console[1], SIGPIPE);
        close(console[1]);
        piped.write(wav.substr(0, wav.size() / 2));
        ASSERT_TRUE(piped.tempAppears(dir_));
        close(console[0]);  // the reader goes
        piped.write(wav.substr(wav.size() / 2));
        status = piped.finish();
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << std::hex << status;
    for (const std::string& name : listing(dir_)) EXPECT_EQ(name.find(".kvhost-"), std::string::npos) << name;
    EXPECT_EQ(readSound(path("opipe.wav")).info.frames, static_cast<sf_count_t>(input_.size()));
    fs::remove(path("opipe.wav"));
}

class LongNames : public KvhostFiles, public ::testing::WithParamInterface<size_t> {};

// An output name up to the file system's limit is written: the temporary
// file's name is cut to fit, never the output's.
TEST_P(LongNames, UpToTheLimitAreWritten) {
    const std::string name = std::string(GetParam() - 4, 'n') + ".wav";
    const std::set<std::string> before = listing(dir_);
    run({"dsp", "kv.flatlow~ 1000", "-i", "{in}", "-o", path(name)});
    std::set<std::string> after = listing(dir_);
    EXPECT_EQ(after.erase(name), 1u);
    EXPECT_EQ(after, before);
    fs::remove(path(name));
}

INSTANTIATE_TEST_SUITE_P(Kvhost, LongNames, ::testing::Values(size_t{241}, size_t{255}),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

// --quiet leaves errors and warnings only.
TEST_F(KvhostFiles, QuietSilencesNotesAndPosts) {
    const std::string out = run({"--quiet", "dsp", "kv.flatlow~ 1000", "-i", "{in48k}", "-o", "{oquiet}", "--sr", "44100",
                                 "--at", "99999", "clear", "--at", "0", "rumble"},
                                4);
    EXPECT_EQ(out, "error: kv.flatlow~: doesn't understand \"rumble\"\nkvhost: " + path("oquiet.wav") +
                       " is written, but kv.flatlow~ printed 1 error\n");
}

// ---------------------------------------------------------------- demo

// DIR is made, not its parents (see the failure table); a second demo in
// it replaces its own files; a file of the user's is never replaced.
TEST_F(KvhostFiles, DemoKeepsToItsOwnFiles) {
    const fs::path folder = fs::path(dir_) / "demofolder";
    run({"demo", folder.string()});
    const std::set<std::string> made = listing(folder);
    EXPECT_EQ(made, (std::set<std::string>{"demo-in.wav", "demo-out.wav"}));
    run({"demo", folder.string()});
    EXPECT_EQ(listing(folder), made);

    std::ofstream(folder / "demo-out.wav") << "mine";
    run({"demo", folder.string()}, 3);
    EXPECT_EQ(bytesOf((folder / "demo-out.wav").string()), "mine");
    EXPECT_EQ(listing(folder), made);
    fs::remove_all(folder);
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
    std::string out = run({"dsp", "kv.flatlow~ 12.5 extra", "-i", "{in}", "-o", "{ogolden}", "--at", "0", "rumble",
                           "--at", "64", "1: 700", "--at", "9999", "clear", "--restart", "99999"},
                          4);
    for (size_t at; (at = out.find(dir_)) != std::string::npos;) out.replace(at, dir_.size(), "DIR");
    expectGolden("dsp_console.txt", out);
}

// The README's quick start: the report, with the folder named DIR, and
// the levels it reports against the analogue design's |H|.
TEST_F(KvhostFiles, GoldenDemo) {
    const std::string folder = path("demo");
    const std::string out = run({"demo", folder});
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

// ---------------------------------------------------------------- response

struct CrossingCase {
    const char* box;
    double sr;
    double cutoff;
    bool lowpass;
};

// Butterworth: |H|² = 1 / (1 + r⁴), r = tan(πf/sr) / tan(πfc/sr) for the
// lowpass and its inverse for the highpass; half the power passes at the
// cutoff (the -3 dB point), half the amplitude where r⁴ = 3 (-6 dB).
const CrossingCase kCrossings[] = {
    {"kv.flatlow~ 1000", 44100, 1000, true},
    {"kv.flatlow~ 15000", 48000, 15000, true},
    {"kv.flathigh~ 1000", 44100, 1000, false},
    {"kv.flathigh~ 5000", 96000, 5000, false},
    {"kv.flatlow~ 100", 44100, 100, true},
};

void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.box; }

class Crossings : public KvhostFiles, public ::testing::WithParamInterface<CrossingCase> {};

TEST_P(Crossings, AreTheFiltersOwn) {
    const CrossingCase& c = GetParam();
    if (!haveClass(c.lowpass ? "kv.flatlow~" : "kv.flathigh~")) GTEST_SKIP() << c.box << " is not built";
    const std::string out = run({"response", c.box, "--sr", std::to_string(static_cast<int>(c.sr)), "-o", "{oresponse.csv}"});
    const double r6 = c.lowpass ? std::pow(3.0, 0.25) : std::pow(3.0, -0.25);
    const double want[] = {c.cutoff, c.sr / std::numbers::pi * std::atan(r6 * std::tan(std::numbers::pi * c.cutoff / c.sr))};
    const char* const levels[] = {"-3", "-6"};
    for (int l = 0; l < 2; ++l) {
        const std::string prefix = std::string(c.box) + ": " + levels[l] + " dB at ";
        const size_t at = out.find(prefix);
        ASSERT_NE(at, std::string::npos) << out;
        // printed to 0.1 Hz
        EXPECT_NEAR(std::strtod(out.c_str() + at + prefix.size(), nullptr), want[l], 0.05 + 1e-9) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Kvhost, Crossings, ::testing::ValuesIn(kCrossings), [](const auto& info) {
    std::string name = info.param.box;
    name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }),
               name.end());
    return name;
});

}  // namespace
