// Sound files through libsndfile: mono input of any format it reads, as
// 32-bit floats; output as 32-bit float WAV.
#include <sndfile.h>

#include <memory>

#include "kvhost.hpp"

namespace kvhost {

namespace {

struct CloseSndfile {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, CloseSndfile>;

// About 100 minutes at 44100 Hz; a longer file is more likely a mistake
// than a job, and it would take gigabytes as floats.
constexpr sf_count_t kMaxFrames = sf_count_t{1} << 28;

Failure fileFailure(const std::string& text) { return {kFile, text}; }

}  // namespace

Failure readMono(const std::string& path, Sound* out) {
    SF_INFO info{};
    SndfilePtr f(sf_open(path.c_str(), SFM_READ, &info));
    if (!f) return fileFailure("cannot read " + path + ": " + sf_strerror(nullptr));
    if (info.channels != 1)
        return fileFailure(path + " has " + std::to_string(info.channels) +
                           " channels; only mono files are taken");
    if (info.frames < 0 || info.frames > kMaxFrames)
        return fileFailure(path + " is too long (more than " + std::to_string(kMaxFrames) +
                           " frames)");
    out->samples.assign(static_cast<size_t>(info.frames), 0.0f);
    out->rate = info.samplerate;
    sf_count_t got = sf_readf_float(f.get(), out->samples.data(), info.frames);
    if (got != info.frames)
        return fileFailure("cannot read " + path + ": " + sf_strerror(f.get()));
    return {};
}

Failure writeFloatWav(const std::string& path, const std::vector<std::vector<float>>& channels,
                      int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(channels.size());
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SndfilePtr f(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!f) return fileFailure("cannot write " + path + ": " + sf_strerror(nullptr));
    size_t frames = channels.empty() ? 0 : channels[0].size();
    std::vector<float> interleaved(frames * channels.size());
    for (size_t c = 0; c < channels.size(); ++c)
        for (size_t i = 0; i < frames; ++i) interleaved[i * channels.size() + c] = channels[c][i];
    sf_count_t n = static_cast<sf_count_t>(frames);
    if (sf_writef_float(f.get(), interleaved.data(), n) != n)
        return fileFailure("cannot write " + path + ": " + sf_strerror(f.get()));
    if (sf_close(f.release()) != 0) return fileFailure("cannot write " + path);
    return {};
}

}  // namespace kvhost
