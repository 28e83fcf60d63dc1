// Sound files through libsndfile (and MPEG through libmpg123): read a block
// at a time as 32-bit floats, refused when damaged or short of what their
// header claims; written to a temporary file beside the target and renamed
// into place when complete, in the container the target's extension names.
#include <fcntl.h>
#include <mpg123.h>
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

// An MPEG audio stream: its first frame header, after any ID3v2 tag (a
// FLAC file may have one too). libsndfile would open it through a decoder
// of its own that prints warnings on stderr and stops at the length the
// header estimates.
bool isMpeg(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char b[10] = {};
    if (std::fread(b, 1, 4, f) == 4 && std::memcmp(b, "ID3", 3) == 0 && std::fread(b + 4, 1, 6, f) == 6) {
        const long size = (b[6] & 0x7f) << 21 | (b[7] & 0x7f) << 14 | (b[8] & 0x7f) << 7 | (b[9] & 0x7f);
        std::fseek(f, 10 + size + (b[5] & 0x10 ? 10 : 0), SEEK_SET);  // the footer flag adds 10 bytes
        if (std::fread(b, 1, 4, f) != 4) b[0] = 0;
    }
    // frame sync, a layer, a bitrate and a rate that exist
    const bool mpeg =
        b[0] == 0xff && (b[1] & 0xe0) == 0xe0 && (b[1] & 0x06) != 0 && (b[2] & 0xf0) != 0xf0 && (b[2] & 0x0c) != 0x0c;
    std::fclose(f);
    return mpeg;
}

// Whether libsndfile writes `format` at this channel count and rate:
// sf_format_check passes some it cannot write (MPEG layer III in WAV), so
// the file is opened for real, into a sink that keeps nothing.
bool libsndfileWrites(int format, int channels, int rate) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    if (!sf_format_check(&info)) return false;
    struct Sink {
        sf_count_t at = 0, length = 0;
    } sink;
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* s) { return static_cast<Sink*>(s)->length; };
    io.seek = [](sf_count_t offset, int whence, void* s) {
        Sink& k = *static_cast<Sink*>(s);
        k.at = std::max<sf_count_t>(0, (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? k.at
                                                                                    : k.length) +
                                           offset);
        return k.at;
    };
    io.read = [](void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.write = [](const void*, sf_count_t n, void* s) {
        Sink& k = *static_cast<Sink*>(s);
        k.at += n;
        k.length = std::max(k.length, k.at);
        return n;
    };
    io.tell = [](void* s) { return static_cast<Sink*>(s)->at; };
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (f) sf_close(f);
    return f != nullptr;
}

// libsndfile ends a float WAV's fmt chunk where its structure ends, without
// the two bytes more that sox looks for (cbSize 0 of WAVE_FORMAT_IEEE_FLOAT;
// past the extension of WAVEX) and warns "wave header missing extended part
// of fmt chunk". It reserves a PAD chunk after the fact chunk (room for a
// PEAK chunk), so two bytes of PAD become the fmt chunk's, zero, and the
// audio stays where it is. A header of any other layout is left alone.
Outcome growFmtChunk(const std::string& path, const std::string& target) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return fileError("write", target, std::strerror(errno));
    unsigned char h[512];
    const ssize_t got = pread(fd, h, sizeof h, 0);
    auto le32 = [&](size_t at) {
        return uint32_t{h[at]} | uint32_t{h[at + 1]} << 8 | uint32_t{h[at + 2]} << 16 | uint32_t{h[at + 3]} << 24;
    };
    const size_t fmt = 12, fmtSize = got >= 20 ? le32(fmt + 4) : 0, fact = fmt + 8 + fmtSize, pad = fact + 12;
    const bool expected = got >= 0 && (fmtSize == 16 || fmtSize == 40) && pad + 8 <= static_cast<size_t>(got) &&
                          std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 &&
                          std::memcmp(h + fact, "fact", 4) == 0 && le32(fact + 4) == 4 &&
                          std::memcmp(h + pad, "PAD ", 4) == 0 && le32(pad + 4) >= 2 &&
                          pad + 8 + le32(pad + 4) <= static_cast<size_t>(got);
    bool written = true;
    if (expected) {
        const uint32_t padSize = le32(pad + 4);
        unsigned char grown[sizeof h];
        std::memcpy(grown, h, fact);
        const uint32_t sizes[] = {static_cast<uint32_t>(fmtSize + 2), padSize - 2};
        for (int k = 0; k < 4; ++k) grown[fmt + 4 + k] = static_cast<unsigned char>(sizes[0] >> (8 * k));
        grown[fact] = grown[fact + 1] = 0;
        std::memcpy(grown + fact + 2, h + fact, 12 + 4);  // the fact chunk, PAD's name
        for (int k = 0; k < 4; ++k) grown[pad + 6 + k] = static_cast<unsigned char>(sizes[1] >> (8 * k));
        std::memset(grown + pad + 10, 0, padSize - 2);
        const size_t end = pad + 8 + padSize;
        written = pwrite(fd, grown + fmt, end - fmt, fmt) == static_cast<ssize_t>(end - fmt);
    }
    const int err = errno;
    if (close(fd) != 0 || !written) return fileError("write", target, std::strerror(written ? errno : err));
    return {};
}

// The name libsndfile gives a sample format ("32 bit float").
std::string subtypeName(int subtype) {
    SF_FORMAT_INFO info{};
    info.format = subtype;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info);
    return info.name ? info.name : "?";
}

}  // namespace

// ---------------------------------------------------------------- reading

Outcome SoundReader::open(const std::string& path, const std::string& role, std::unique_ptr<SoundReader>* out) {
    std::unique_ptr<SoundReader> r(new SoundReader);
    r->path_ = path;
    r->role_ = role;
    const std::string named = path + " (" + role + ")";
    // the sound library reads a folder as a file of an unknown format
    struct stat st {};
    const bool found = stat(path.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode)) return fileError("read", named, "it is a folder, not a sound file");
    if (found && S_ISREG(st.st_mode) && isMpeg(path)) {  // a pipe's bytes are read once, by libsndfile
        if (Outcome o = r->openMpeg(); !o) return o;
    } else {
        r->file_ = sf_open(path.c_str(), SFM_READ, &r->info_);
        if (!r->file_) return fileError("read", named, sf_strerror(nullptr));
    }
    const bool ogg = (r->info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
    if (ogg && r->info_.frames == SF_COUNT_MAX)  // the last page, which holds the length, is missing
        return fail(kFile, named + " is truncated or damaged: its Ogg stream breaks off before its last page, "
                                   "so it has lost its end");
    if (r->info_.frames < 0 || r->info_.frames == SF_COUNT_MAX || r->info_.channels < 1 || r->info_.samplerate < 1)
        return fileError("read", named, "its header gives no length, channels or rate");
    if (r->file_ && claimsMoreThanItHolds(r->file_))
        return fail(kFile, named + " is truncated or damaged: its header claims more audio than the " +
                               "file holds (a file written to a pipe claims so too; sox IN OUT rewrites its header)");
    if (r->file_) {
        std::vector<int> map(static_cast<size_t>(r->info_.channels));
        if (sf_command(r->file_, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))))
            r->channelMap_ = std::move(map);
        r->ambisonic_ = sf_command(r->file_, SFC_WAVEX_GET_AMBISONIC, nullptr, 0) == SF_AMBISONIC_B_FORMAT;
    }
    *out = std::move(r);
    return {};
}

// libmpg123 decodes the stream at its own rate and channel count, as
// floats, with the encoder's delay and padding taken off (gapless); a scan
// of every frame gives the length.
Outcome SoundReader::openMpeg() {
    const std::string named = path_ + " (" + role_ + ")";
    int err = MPG123_OK;
    mpeg_ = mpg123_new(nullptr, &err);
    if (!mpeg_) return fileError("read", named, mpg123_plain_strerror(err));
    // Floats at any of the rates MPEG has, so that nothing is resampled.
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    bool set = mpg123_param(mpeg_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0) == MPG123_OK &&
               mpg123_format_none(mpeg_) == MPG123_OK;
    for (size_t k = 0; k < count; ++k)
        set = set && mpg123_format(mpeg_, rates[k], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) == MPG123_OK;
    long rate = 0;
    int channels = 0, encoding = 0;
    if (!set || mpg123_open(mpeg_, path_.c_str()) != MPG123_OK ||
        mpg123_getformat(mpeg_, &rate, &channels, &encoding) != MPG123_OK || mpg123_scan(mpeg_) != MPG123_OK)
        return fileError("read", named, decodeError());
    const off_t length = mpg123_length(mpeg_);
    mpg123_frameinfo frame{};
    if (length < 0 || mpg123_info(mpeg_, &frame) != MPG123_OK) return fileError("read", named, decodeError());
    info_.format = SF_FORMAT_MPEG | (frame.layer == 1   ? SF_FORMAT_MPEG_LAYER_I
                                     : frame.layer == 2 ? SF_FORMAT_MPEG_LAYER_II
                                                        : SF_FORMAT_MPEG_LAYER_III);
    info_.samplerate = static_cast<int>(rate);
    info_.channels = channels;
    info_.frames = length;
    return {};
}

std::string SoundReader::decodeError() const {
    return mpeg_ ? mpg123_strerror(mpeg_) : sf_error(file_) ? sf_strerror(file_)
                                                            : "the file ends early";
}

int64_t SoundReader::decode(float* to, int64_t n) {
    if (file_) return sf_readf_float(file_, to, n);
    const size_t want = sizeof(float) * static_cast<size_t>(channels() * n);
    auto* bytes = reinterpret_cast<unsigned char*>(to);
    size_t have = 0;
    for (int status = MPG123_OK; have < want && (status == MPG123_OK || status == MPG123_NEW_FORMAT);) {
        size_t done = 0;
        status = mpg123_read(mpeg_, bytes + have, want - have, &done);
        have += done;
    }
    return static_cast<int64_t>(have / (sizeof(float) * static_cast<size_t>(channels())));
}

SoundReader::~SoundReader() {
    if (file_) sf_close(file_);
    if (mpeg_) mpg123_delete(mpeg_);
}

Outcome SoundReader::read(float* to, int64_t n) {
    const int64_t want = std::clamp<int64_t>(frames() - position_, 0, n);
    const int64_t got = want > 0 ? decode(to, want) : 0;
    if (got != want)
        return fail(kFile, path_ + " (" + role_ + ") is truncated or damaged: it ends at frame " +
                               std::to_string(position_ + std::max<int64_t>(got, 0)) + " of the " +
                               std::to_string(frames()) + " its header claims (" + decodeError() + ")");
    position_ += want;
    std::fill(to + want * channels(), to + n * channels(), 0.0f);
    return {};
}

// ---------------------------------------------------------------- formats

Outcome outputFormat(const std::string& path, int inputFormat, int channels, int rate, const std::string& bits,
                     int* format, std::string* why) {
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
                                " (end it in .wav, .flac, .aiff, .caf, .ogg, .mp3 or another extension libsndfile writes)");

    const struct {
        const char* name;
        int subtype;
    } kBits[] = {
        {"16", SF_FORMAT_PCM_16}, {"24", SF_FORMAT_PCM_24}, {"32", SF_FORMAT_PCM_32}, {"float", SF_FORMAT_FLOAT}, {"double", SF_FORMAT_DOUBLE}};
    auto fits = [&](int subtype) { return subtype != 0 && libsndfileWrites(major | subtype, channels, rate); };
    const std::string run = std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " at " +
                            std::to_string(rate) + " Hz";
    if (!bits.empty()) {
        for (const auto& b : kBits)
            if (bits == b.name) {
                if (!fits(b.subtype))
                    return fail(kUsage, path + ": this container does not hold --bits " + bits + " samples (" + run + ")");
                *format = major | b.subtype;
                return {};
            }
        return usage("--bits takes 16, 24, 32, float or double");
    }
    // The input's samples where the container holds them, else the nearest
    // it does: a decoded MP3 or Vorbis stream is floats.
    const int input = inputFormat & SF_FORMAT_SUBMASK;
    const std::vector<int> candidates =
        lossy ? std::vector<int>{lossy}
              : std::vector<int>{input, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_VORBIS,
                                 SF_FORMAT_MPEG_LAYER_III};
    for (int subtype : candidates)
        if (fits(subtype)) {
            *format = major | subtype;
            if (subtype != input && !lossy)
                *why = path + " cannot hold the input's samples (" + subtypeName(input) + "); writing " +
                       subtypeName(subtype) + " (--bits chooses)";
            return {};
        }
    return fail(kUsage, "libsndfile cannot write " + run + " into " + path +
                            " (its container or codec does not take that rate or channel count)");
}

bool clipsAtFullScale(int format) {
    for (int kept : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE, SF_FORMAT_VORBIS, SF_FORMAT_OPUS, SF_FORMAT_MPEG_LAYER_III})
        if ((format & SF_FORMAT_SUBMASK) == kept) return false;
    return true;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---------------------------------------------------------------- writing

Outcome SoundWriter::create(const std::string& path, int format, int channels, int rate,
                            std::unique_ptr<SoundWriter>* out, const ChannelLayout& layout) {
    std::unique_ptr<SoundWriter> w(new SoundWriter);
    if (Outcome o = PendingFile::open(path, &w->pending_); !o) return o;
    w->channels_ = channels;
    const int subtype = format & SF_FORMAT_SUBMASK;
    const bool named = static_cast<int>(layout.map.size()) == channels;
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && (channels > 2 || named || layout.ambisonic) &&
        libsndfileWrites(SF_FORMAT_WAVEX | subtype, channels, rate))
        format = SF_FORMAT_WAVEX | subtype;
    w->format_ = format;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    w->file_ = sf_open_fd(w->pending_->releaseFd(), SFM_WRITE, &info, SF_TRUE);  // closes it, also when it fails
    if (!w->file_) return fileError("write", path, sf_strerror(nullptr));
    sf_command(w->file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);         // integer samples clip, never wrap
    sf_command(w->file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);  // it holds the time: same run, same bytes
    // Kept where the container can say it (WAVEX, CAF, ...); others have no place for it.
    if (named)
        sf_command(w->file_, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(layout.map.data()),
                   static_cast<int>(layout.map.size() * sizeof(int)));
    if (layout.ambisonic) sf_command(w->file_, SFC_WAVEX_SET_AMBISONIC, nullptr, SF_AMBISONIC_B_FORMAT);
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
    const int subtype = format_ & SF_FORMAT_SUBMASK, major = format_ & SF_FORMAT_TYPEMASK;
    const bool floatWav = (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) &&
                          (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE);
    if (floatWav)
        if (Outcome o = growFmtChunk(pending_->temp(), pending_->target()); !o) return o;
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
