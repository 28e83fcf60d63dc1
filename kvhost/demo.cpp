// "kvhost demo": a short, deterministic tour. One second at 44100 Hz of a
// 100 Hz tone (amplitude 0.5) plus a 5000 Hz tone (0.25) goes through
// "kv.flatlow~ 1000" by the same run as "kvhost dsp"; the report gives the
// RMS and each tone's level before and after. Then "kv.bellcurve 0 100 2 1 5"
// is banged and prints as "kvhost msg" prints. A class that is not there
// is named and skipped.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "kvhost.hpp"

namespace kvhost {

namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.141592653589793;
constexpr struct { double hz, amplitude; } kTones[] = {{100.0, 0.5}, {5000.0, 0.25}};

double rms(const std::vector<float>& x) {
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Amplitude of the hz component over the second half of x: half a second
// holds a whole number of periods of both tones, and the filter has
// settled by then.
double amplitudeAt(const std::vector<float>& x, double hz) {
    const size_t from = x.size() / 2;
    double re = 0.0, im = 0.0;
    for (size_t n = from; n < x.size(); ++n) {
        const double w = 2.0 * kPi * hz * static_cast<double>(n) / kRate;
        re += x[n] * std::cos(w);
        im -= x[n] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(x.size() - from);
}

double dB(double ratio) { return 20.0 * std::log10(ratio); }

// Rounds away the sign of a value that prints as zero.
double shown(double v) { return std::fabs(v) < 0.005 ? 0.0 : v; }

namespace fs = std::filesystem;

constexpr const char* kFiles[] = {"demo-in.wav", "demo-out.wav"};

// DIR made when missing (not its parents), or a new folder in $TMPDIR.
Outcome demoFolder(const std::vector<std::string>& args, std::string* dir) {
    if (args.size() > 1) return usage("demo takes at most one folder");
    if (args.size() == 1) {
        std::error_code ec;
        fs::create_directory(args[0], ec);
        if (ec) return fail(kFile, "cannot make the folder " + args[0] + ": " + ec.message());
        if (!fs::is_directory(args[0], ec)) return fail(kFile, args[0] + " is there and is not a folder");
        *dir = args[0];
        return {};
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvhost-demo-XXXXXX";
    if (!mkdtemp(pattern.data())) return fail(kFile, "cannot make a folder like " + pattern);
    *dir = pattern;
    return {};
}

std::string contents(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Moves the files made in `work` into `dir`, when none of them would
// replace a file that is not the same.
Outcome placeFiles(const fs::path& work, const fs::path& dir) {
    std::error_code ec;
    for (const char* name : kFiles)
        if (fs::exists(work / name, ec) && fs::exists(dir / name, ec) && contents(work / name) != contents(dir / name))
            return fail(kFile, (dir / name).string() + " is there already and this demo did not write it; " +
                                   "left as it was (name another folder)");
    for (const char* name : kFiles)
        if (fs::exists(work / name, ec)) {
            fs::rename(work / name, dir / name, ec);
            if (ec) return fail(kFile, "cannot move " + std::string(name) + " into " + dir.string() + ": " + ec.message());
        }
    return {};
}

Outcome filterStep(const std::string& dir) {
    std::vector<float> signal(kRate);
    for (size_t n = 0; n < signal.size(); ++n) {
        double v = 0.0;
        for (const auto& t : kTones) v += t.amplitude * std::sin(2.0 * kPi * t.hz * static_cast<double>(n) / kRate);
        signal[n] = static_cast<float>(v);
    }
    DspJob job;
    job.boxText = "kv.flatlow~ 1000";
    job.input = dir + "/demo-in.wav";
    job.output = dir + "/demo-out.wav";
    job.console = stdout;
    if (Outcome o = writeMono(job.input, signal, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT); !o) return o;
    std::printf("input: demo-in.wav, 1 s at %d Hz: 100 Hz at 0.5 plus 5000 Hz at 0.25\n", kRate);
    std::fflush(stdout);

    if (Outcome o = runDsp(job); !o) {
        if (o.status != kRefused) return o;
        std::printf("%s is not available (%s); filter step skipped\n", job.boxText.c_str(), o.error.c_str());
        return {};
    }
    std::vector<float> out;
    if (Outcome o = readMono(job.output, &out); !o) return o;
    std::printf("output: demo-out.wav, through %s\n", job.boxText.c_str());
    std::printf("  rms       in %.4f  out %.4f\n", rms(signal), rms(out));
    for (const auto& t : kTones) {
        const double in = amplitudeAt(signal, t.hz), outA = amplitudeAt(out, t.hz);
        std::printf("  %4.0f Hz   in %.4f  out %.4f  gain %.2f dB\n", t.hz, in, outA, shown(dB(outA / in)));
    }
    return {};
}

void listStep() {
    const char* text = "kv.bellcurve 0 100 2 1 5";
    std::printf("%s, bang:\n", text);
    std::fflush(stdout);
    printEventsTo(stdout);
    auto made = kv::Host::get().newBox(text);
    if (!made) {
        std::printf("kv.bellcurve is not available (%s); list step skipped\n", made.error.c_str());
        return;
    }
    made.value->bang();
}

}  // namespace

int runDemo(const std::vector<std::string>& args) {
    std::string dir;
    if (Outcome o = demoFolder(args, &dir); !o) return report(o);
    std::string work = dir + "/.kvhost-demo-XXXXXX";
    if (!mkdtemp(work.data())) return report(fail(kFile, "cannot make a folder in " + dir));
    std::printf("kvhost demo: files in %s\n", dir.c_str());
    Outcome o = filterStep(work);
    if (o) o = placeFiles(work, dir);
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!o) return report(o);
    listStep();
    std::fflush(stdout);
    return kOk;
}

}  // namespace kvhost
