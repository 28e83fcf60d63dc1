// Sound files through libsndfile: read a block at a time as 32-bit floats,
// refused when damaged or short of what their header claims; written to a
// temporary file beside the target and renamed into place when complete,
// in the container the target's extension names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kvhost.hpp"

namespace kvhost {

namespace {

namespace fs = std::filesystem;

// libsndfile takes a data chunk that runs past the end of the file and
// reads what is there; its log says "data : CLAIMED (should be FOUND)"
// ("SSND" in AIFF, "riff" in Wave64). Such a file has lost its end.
bool claimsMoreThanItHolds(SNDFILE* f) {
    char log[16384] = "";
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log);
    for (const char* line = log; *line;) {
        const char* end = std::strchr(line, '\n');
        const std::string text(line, end ? static_cast<size_t>(end - line) : std::strlen(line));
        const size_t at = text.find_first_not_of(' ');
        if (at != std::string::npos && text.find("(should be") != std::string::npos &&
            (text.compare(at, 4, "data") == 0 || text.compare(at, 4, "SSND") == 0 || text.compare(at, 4, "riff") == 0))
            return true;
        if (!end) break;
        line = end + 1;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- reading

Outcome SoundReader::open(const std::string& path, const std::string& role, std::unique_ptr<SoundReader>* out) {
    std::unique_ptr<SoundReader> r(new SoundReader);
    r->path_ = path;
    r->role_ = role;
    // the sound library reads a folder as a file of an unknown format
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fileError("read", path + " (" + role + ")", "it is a folder, not a sound file");
    r->file_ = sf_open(path.c_str(), SFM_READ, &r->info_);
    if (!r->file_) return fileError("read", path + " (" + role + ")", sf_strerror(nullptr));
    if (r->info_.frames < 0 || r->info_.channels < 1 || r->info_.samplerate < 1)
        return fileError("read", path + " (" + role + ")", "its header gives no length, channels or rate");
    if (claimsMoreThanItHolds(r->file_))
        return fail(kFile, path + " (" + role + ") is truncated or damaged: its header claims more audio than the " +
                               "file holds (a file written to a pipe claims so too; sox IN OUT rewrites its header)");
    *out = std::move(r);
    return {};
}

SoundReader::~SoundReader() {
    if (file_) sf_close(file_);
}

Outcome SoundReader::read(float* to, int64_t n) {
    const int64_t want = std::clamp<int64_t>(frames() - position_, 0, n);
    const sf_count_t got = want > 0 ? sf_readf_float(file_, to, want) : 0;
    if (got != want) {
        const std::string why = sf_error(file_) ? sf_strerror(file_) : "the file ends early";
        return fail(kFile, path_ + " (" + role_ + ") is truncated or damaged: it ends at frame " +
                               std::to_string(position_ + std::max<sf_count_t>(got, 0)) + " of the " +
                               std::to_string(frames()) + " its header claims (" + why + ")");
    }
    position_ += want;
    std::fill(to + want * channels(), to + n * channels(), 0.0f);
    return {};
}

// ---------------------------------------------------------------- formats

Outcome outputFormat(const std::string& path, int inputFormat, const std::string& bits, int* format,
                     std::string* why) {
    std::string ext = fs::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });

    // The container: libsndfile's own list of extensions, and the names
    // people use for Ogg, Opus, MP3 and AIFF besides.
    int major = 0, lossy = 0;
    if (ext == "ogg" || ext == "oga") major = SF_FORMAT_OGG, lossy = SF_FORMAT_VORBIS;
    if (ext == "opus") major = SF_FORMAT_OGG, lossy = SF_FORMAT_OPUS;
    if (ext == "mp3") major = SF_FORMAT_MPEG, lossy = SF_FORMAT_MPEG_LAYER_III;
    if (ext == "aif" || ext == "aifc") major = SF_FORMAT_AIFF;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int k = 0; k < count && major == 0; ++k) {
        SF_FORMAT_INFO info{};
        info.format = k;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (info.extension && ext == info.extension) major = info.format;
    }
    if (major == 0)
        return fail(kUsage, "cannot tell a sound file format from the name " + path +
                     " (end it in .wav, .flac, .aiff, .caf, .ogg or another extension libsndfile writes)");

    const struct { const char* name; int subtype; } kBits[] = {
        {"16", SF_FORMAT_PCM_16}, {"24", SF_FORMAT_PCM_24}, {"32", SF_FORMAT_PCM_32},
        {"float", SF_FORMAT_FLOAT}, {"double", SF_FORMAT_DOUBLE}};
    SF_INFO probe{};
    probe.channels = 1;
    probe.samplerate = 44100;
    auto fits = [&](int subtype) {
        probe.format = major | subtype;
        return subtype != 0 && sf_format_check(&probe);
    };
    if (!bits.empty()) {
        for (const auto& b : kBits)
            if (bits == b.name) {
                if (!fits(b.subtype)) return fail(kUsage, path + ": this container does not hold --bits " + bits + " samples");
                *format = major | b.subtype;
                return {};
            }
        return usage("--bits takes 16, 24, 32, float or double");
    }
    // The input's samples where the container holds them, else the nearest
    // it does.
    const int input = inputFormat & SF_FORMAT_SUBMASK;
    const std::vector<int> candidates =
        lossy ? std::vector<int>{lossy}
              : std::vector<int>{input, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_VORBIS,
                                 SF_FORMAT_MPEG_LAYER_III};
    for (int subtype : candidates)
        if (fits(subtype)) {
            *format = major | subtype;
            if (subtype != input && !lossy) {
                SF_FORMAT_INFO in{}, out{};
                in.format = input;
                out.format = subtype;
                sf_command(nullptr, SFC_GET_FORMAT_INFO, &in, sizeof in);
                sf_command(nullptr, SFC_GET_FORMAT_INFO, &out, sizeof out);
                *why = path + " cannot hold the input's samples (" + std::string(in.name ? in.name : "?") +
                       "); writing " + (out.name ? out.name : "?") + " (--bits chooses)";
            }
            return {};
        }
    return fail(kUsage, "libsndfile writes no samples into " + path + "'s container");
}

bool clipsAtFullScale(int format) {
    for (int kept : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE, SF_FORMAT_VORBIS, SF_FORMAT_OPUS, SF_FORMAT_MPEG_LAYER_III})
        if ((format & SF_FORMAT_SUBMASK) == kept) return false;
    return true;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---------------------------------------------------------------- writing

Outcome SoundWriter::create(const std::string& path, int format, int channels, int rate,
                            std::unique_ptr<SoundWriter>* out) {
    std::unique_ptr<SoundWriter> w(new SoundWriter);
    if (Outcome o = PendingFile::open(path, &w->pending_); !o) return o;
    w->channels_ = channels;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    w->file_ = sf_open_fd(w->pending_->releaseFd(), SFM_WRITE, &info, SF_TRUE);  // closes it, also when it fails
    if (!w->file_) return fileError("write", path, sf_strerror(nullptr));
    sf_command(w->file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);  // integer samples clip, never wrap
    sf_command(w->file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);  // it holds the time: same run, same bytes
    *out = std::move(w);
    return {};
}

SoundWriter::~SoundWriter() {
    if (file_) sf_close(file_);
}

Outcome SoundWriter::write(const float* frames, int64_t n) {
    if (sf_writef_float(file_, frames, n) != n) return fileError("write", pending_->target(), sf_strerror(file_));
    return {};
}

Outcome SoundWriter::commit() {
    SNDFILE* f = file_;
    file_ = nullptr;
    const int closed = sf_close(f);
    if (closed != 0) return fileError("write", pending_->target(), sf_error_number(closed));
    return pending_->commit();
}

// ---------------------------------------------------------------- whole mono files

Outcome writeMono(const std::string& path, const std::vector<float>& samples, int rate, int format) {
    std::unique_ptr<SoundWriter> w;
    if (Outcome o = SoundWriter::create(path, format, 1, rate, &w); !o) return o;
    if (Outcome o = w->write(samples.data(), static_cast<int64_t>(samples.size())); !o) return o;
    return w->commit();
}

Outcome readMono(const std::string& path, std::vector<float>* samples) {
    std::unique_ptr<SoundReader> r;
    if (Outcome o = SoundReader::open(path, "mono", &r); !o) return o;
    if (r->channels() != 1) return fail(kFile, path + " is not mono");
    samples->resize(static_cast<size_t>(r->frames()));
    return r->read(samples->data(), r->frames());
}

}  // namespace kvhost
