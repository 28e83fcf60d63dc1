// What feeds a signal inlet besides the input: a sound file read in step
// with the input, or a generator computed at the run's rate over the
// input's length N. With t = n / (N - 1) (0 when N is 1), in double:
//   const:V        V
//   lin:A:B        A + (B - A) * t
//   exp:A:B        A * pow(B / A, t)             A, B > 0
//   sine:HZ:LO:HI  (LO + HI) / 2 + (HI - LO) / 2 * sin(2 * pi * HZ * n / sr)
// each value rounded to float.
#include <cmath>
#include <numbers>

#include "kvhost.hpp"

namespace kvhost {

namespace {

// For a constant, a and b both hold V; hz is read for Sine alone.
struct Generator {
    enum Kind { Const,
                Lin,
                Exp,
                Sine } kind = Const;
    double a = 0, b = 0, hz = 0;
};

// False when the text is not a generator at all (then it names a file).
bool isGenerator(const std::string& text) {
    // rfind from position 0 can match only at the very start, so "takes/lin:1.wav" is a file,
    // while a file whose own name starts with "lin:" needs a path in front, as in "./lin:1.wav".
    for (const char* prefix : {"const:", "lin:", "exp:", "sine:"})
        if (text.rfind(prefix, 0) == 0) return true;
    return false;
}

// Expects text that passed isGenerator: a colon is then present and the kind is in the table
// below. *g is written only once the number count and the range have been accepted.
Outcome parseGenerator(const std::string& text, Generator* g) {
    std::vector<double> v;
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    // Takes one number per colon-separated piece: "lin:0:5" gives from = 4, to = 5, then from = 6
    // with no further colon, where substr runs to the end and the loop stops.
    for (size_t from = colon + 1;;) {
        const size_t to = text.find(':', from);
        double x = 0;
        if (!readNumber(text.substr(from, to - from), &x)) return usage("'" + text + "': not a number in it");
        v.push_back(x);
        if (to == std::string::npos) break;
        from = to + 1;
    }
    const struct {
        const char* name;
        Generator::Kind kind;
        size_t count;
        const char* form;
    } kKinds[] = {
        {"const", Generator::Const, 1, "const:V"},
        {"lin", Generator::Lin, 2, "lin:A:B"},
        {"exp", Generator::Exp, 2, "exp:A:B with A and B above 0"},
        {"sine", Generator::Sine, 3, "sine:RATE_HZ:LO:HI"}};
    for (const auto& k : kKinds) {
        if (kind != k.name) continue;
        // The count is tested first, so v[0] and v[1] exist when the exp range is read. A zero A
        // would divide by zero in value(), and a negative ratio has no real fractional power.
        if (v.size() != k.count || (k.kind == Generator::Exp && (v[0] <= 0 || v[1] <= 0)))
            return usage("'" + text + "': write " + k.form);
        g->kind = k.kind;
        if (k.kind == Generator::Sine) {
            g->hz = v[0];
            g->a = v[1];
            g->b = v[2];
        } else {
            g->a = v[0];
            // back() is v[1] for lin and exp, and v[0] again for const.
            g->b = v.back();
        }
    }
    return {};
}

// Keeps its own copy of the generator and a running frame number, so successive reads continue the
// curve and the block size does not change the values.
class GeneratorSource : public ControlSource {
public:
    GeneratorSource(const Generator& g, int rate, int64_t frames) : g_(g), rate_(rate), frames_(frames) {}
    int channels() const override { return 1; }
    Outcome read(float* to, int64_t n) override {
        for (int64_t k = 0; k < n; ++k, ++n_) to[k] = static_cast<float>(value(n_));
        return {};
    }

private:
    double value(int64_t n) const {
        // Dividing by N - 1 makes the last frame land on B: with N = 5, t is 0, 0.25, 0.5, 0.75,
        // 1. A single frame would otherwise give 0 / 0.
        const double t = frames_ > 1 ? static_cast<double>(n) / static_cast<double>(frames_ - 1) : 0.0;
        switch (g_.kind) {
            case Generator::Const: return g_.a;
            case Generator::Lin: return g_.a + (g_.b - g_.a) * t;
            // Equal ratios per frame: exp:100:1600 over 5 frames gives 100, 200, 400, 800, 1600.
            case Generator::Exp: return g_.a * std::pow(g_.b / g_.a, t);
            // The phase comes from n itself rather than a running sum, so rounding does not build
            // up over a long run.
            case Generator::Sine:
                return (g_.a + g_.b) / 2.0 +
                       (g_.b - g_.a) / 2.0 * std::sin(2.0 * std::numbers::pi * g_.hz * static_cast<double>(n) / rate_);
        }
        return 0.0;
    }
    Generator g_;
    int rate_;
    int64_t frames_, n_ = 0;
};

class FileSource : public ControlSource {
public:
    FileSource(std::unique_ptr<SoundReader> file, int inlet) : file_(std::move(file)), inlet_(inlet) {}
    int channels() const override { return file_->channels(); }
    Outcome read(float* to, int64_t n) override {
        Outcome o = file_->read(to, n);
        // Samples are interleaved, hence n * channels(). fmax passes over a NaN sample and keeps
        // the peak so far.
        for (int64_t k = 0; k < n * channels(); ++k) peak_ = std::fmax(peak_, std::fabs(to[k]));
        return o;
    }
    std::string afterRun(const std::string& assist) const override {
        const bool hzOrQ = assist.find("freq") != std::string::npos || assist.find(") Q") != std::string::npos;
        // An empty string means nothing to report; a peak of exactly 1 still counts as within ±1.
        if (!hzOrQ || peak_ > 1.0f) return {};
        return file_->path() + " (--sig " + std::to_string(inlet_) +
               ") never leaves ±1, but its samples are taken as they are, in Hz or as Q; " +
               "a generator (const:, lin:, exp:, sine:) gives values in Hz";
    }

private:
    std::unique_ptr<SoundReader> file_;
    int inlet_;
    float peak_ = 0.0f;
};

}  // namespace

// Lets a malformed generator be refused before rate and length are known; a file name passes here
// and is first tried in openSource.
Outcome checkGenerator(const std::string& text) {
    Generator g;
    return isGenerator(text) ? parseGenerator(text, &g) : Outcome{};
}

Outcome openSource(const Feed& feed, int rate, int64_t frames, std::unique_ptr<ControlSource>* out) {
    if (isGenerator(feed.text)) {
        Generator g;
        if (Outcome o = parseGenerator(feed.text, &g); !o) return o;
        *out = std::make_unique<GeneratorSource>(g, rate, frames);
        return {};
    }
    const std::string role = "--sig " + std::to_string(feed.inlet);
    std::unique_ptr<SoundReader> file;
    if (Outcome o = SoundReader::open(feed.text, role, &file); !o) return o;
    // Frames are read in step with the input without resampling, so another rate would shift the
    // signal in time. Length is not compared: SoundReader::read fills with zeros past the file's
    // end.
    if (file->rate() != rate)
        return fail(kFile, feed.text + " (" + role + ") is at " + std::to_string(file->rate()) + " Hz; the run is at " +
                               std::to_string(rate) + " Hz");
    *out = std::make_unique<FileSource>(std::move(file), feed.inlet);
    return {};
}

}  // namespace kvhost
