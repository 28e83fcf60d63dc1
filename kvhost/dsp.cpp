// The signal run behind "kvhost dsp" and "kvhost demo": one box, its
// inlet 0 fed from the input file, other signal inlets from --sig files or
// left unconnected, run vector by vector; cues (messages and chain
// rebuilds) land before the first vector that starts at or after their
// sample.
#include <algorithm>
#include <cmath>
#include <memory>

#include "kvhost.hpp"

namespace kvhost {

namespace {

// The first vector that starts at or after `sample`.
int64_t cueVector(int64_t sample, int vs) { return (sample + vs - 1) / vs; }

void note(std::FILE* to, const std::string& text) {
    std::fprintf(to, "kvhost: note: %s\n", text.c_str());
    std::fflush(to);
}

}  // namespace

Failure runDsp(const DspJob& job) {
    printEventsTo(job.console);
    kv::Host& host = kv::Host::get();

    auto made = host.newBox(job.boxText);
    if (!made) return {kRefused, made.error};
    std::unique_ptr<kv::Box> box = std::move(made.value);
    const kv::ClassInfo& cls = box->classInfo();
    const int inlets = box->signalInlets();
    const int outlets = box->signalOutlets();
    if (!cls.isSignal || inlets < 1)
        return {kUsage, cls.name + " is not a signal class; dsp runs signal classes only"};
    if (outlets < 1) return {kUsage, cls.name + " has no signal outlet"};
    for (const auto& [n, file] : job.signals)
        if (n >= inlets)
            return {kUsage, "--sig " + std::to_string(n) + ": " + cls.name + " has signal inlets 0 to " +
                                std::to_string(inlets - 1)};

    // Sources by signal inlet; null leaves the inlet unconnected.
    std::vector<Sound> sounds(job.signals.size() + 1);
    std::vector<const Sound*> source(static_cast<size_t>(inlets), nullptr);
    if (Failure f = readMono(job.input, &sounds[0])) return f;
    source[0] = &sounds[0];
    for (size_t k = 0; k < job.signals.size(); ++k) {
        if (Failure f = readMono(job.signals[k].second, &sounds[k + 1])) return f;
        source[static_cast<size_t>(job.signals[k].first)] = &sounds[k + 1];
    }
    if (!job.rateGiven && sounds[0].rate != job.rate)
        note(job.console, job.input + " is at " + std::to_string(sounds[0].rate) + " Hz; running and writing at " +
                              std::to_string(job.rate) + " Hz (--sr sets the rate)");

    const int vs = job.vectorSize;
    const int64_t frames = static_cast<int64_t>(sounds[0].samples.size());
    const int64_t vectors = (frames + vs - 1) / vs;

    std::vector<std::vector<float>> inBuf(static_cast<size_t>(inlets), std::vector<float>(static_cast<size_t>(vs)));
    std::vector<std::vector<float>> outBuf(static_cast<size_t>(outlets), std::vector<float>(static_cast<size_t>(vs)));
    kv::SignalPorts ports;
    for (int k = 0; k < inlets; ++k) {
        ports.in.push_back(inBuf[static_cast<size_t>(k)].data());
        ports.connected.push_back(source[static_cast<size_t>(k)] ? 1 : 0);
    }
    for (auto& b : outBuf) ports.out.push_back(b.data());

    kv::Chain chain;
    auto build = [&]() -> Failure {
        chain.clear();
        auto added = chain.add(*box, static_cast<float>(job.rate), vs, ports);
        if (!added) return {kRefused, cls.name + " did not join the signal chain: " + added.error};
        return {};
    };
    if (Failure f = build()) return f;

    // Cues in the order they fall due; the command line's order among those
    // due at the same vector.
    std::vector<const Cue*> cues;
    for (const Cue& c : job.cues) cues.push_back(&c);
    std::stable_sort(cues.begin(), cues.end(), [vs](const Cue* a, const Cue* b) {
        return cueVector(a->sample, vs) < cueVector(b->sample, vs);
    });
    size_t nextCue = 0;

    std::vector<std::vector<float>> output(static_cast<size_t>(outlets),
                                           std::vector<float>(static_cast<size_t>(frames)));
    for (int64_t v = 0; v < vectors; ++v) {
        for (; nextCue < cues.size() && cueVector(cues[nextCue]->sample, vs) <= v; ++nextCue) {
            const Cue& c = *cues[nextCue];
            if (c.restart) {
                if (Failure f = build()) return f;
            } else {
                box->send(c.message);
            }
        }
        const int64_t start = v * vs;
        for (int k = 0; k < inlets; ++k) {
            std::vector<float>& buf = inBuf[static_cast<size_t>(k)];
            std::fill(buf.begin(), buf.end(), 0.0f);
            if (const Sound* s = source[static_cast<size_t>(k)]) {
                const int64_t have = static_cast<int64_t>(s->samples.size());
                const int64_t n = std::min<int64_t>(have - start, vs);
                if (n > 0) std::copy_n(s->samples.begin() + start, n, buf.begin());
            }
        }
        chain.tick();
        const int64_t n = std::min<int64_t>(vs, frames - start);
        for (int k = 0; k < outlets; ++k)
            std::copy_n(outBuf[static_cast<size_t>(k)].begin(), n,
                        output[static_cast<size_t>(k)].begin() + start);
    }
    for (; nextCue < cues.size(); ++nextCue) {
        const Cue& c = *cues[nextCue];
        const std::string what = c.restart ? "--restart " + std::to_string(c.sample)
                                           : "--at " + std::to_string(c.sample) + " '" + c.text + "'";
        note(job.console, what + " is past the last vector; not applied");
    }

    int64_t bad = 0;
    for (const auto& ch : output)
        bad += std::count_if(ch.begin(), ch.end(), [](float y) { return !std::isfinite(y); });
    if (bad) note(job.console, std::to_string(bad) + " output samples are not finite");

    return writeFloatWav(job.output, output, job.rate);
}

}  // namespace kvhost
