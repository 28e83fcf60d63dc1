// kvhost's pieces shared between its commands: exit statuses and outcomes,
// the console printer, class lookup, sound files, control signals and the
// signal run behind "dsp" and "demo".
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kv/runtime.hpp"

namespace kvhost {

// Exit statuses.
enum Exit {
    kOk = 0,
    kRefused = 1,   // the box could not be made: unknown class or refused by its constructor
    kUsage = 2,     // bad command line, bad message text, a class that does not fit the command
    kFile = 3,      // a sound file that cannot be read or written, or does not fit the run
    kBoxError = 4,  // the run was done and its output written, but a box printed an error
};

// Done, or the one line to report ("kvhost: TEXT") and the exit status.
// True on success, like kv::Result.
struct Outcome {
    int status = kOk;
    std::string error;
    explicit operator bool() const { return status == kOk; }
};
inline Outcome fail(int status, std::string text) { return {status, std::move(text)}; }
Outcome usage(const std::string& text);  // kUsage, pointing at --help

// Reports a failure on stderr and returns its status (kOk for success).
int report(const Outcome& o);

// A command: its arguments after the command word, with --path and
// --quiet already taken out.
using Command = int (*)(const std::vector<std::string>& args);

// --quiet: no progress line, no notes, no console posts or outlet
// messages; errors and warnings still print.
extern bool gQuiet;

// Prints console lines and outlet messages as they happen, formatted by
// kv::formatEvent, one per line on `to` (errors only under --quiet); the
// host keeps no log.
void printEventsTo(std::FILE* to);
// The console errors printed so far (under --quiet too).
int64_t consoleErrors();
// "kvhost: note: TEXT" (not under --quiet) and "kvhost: warning: TEXT".
void note(std::FILE* to, const std::string& text);
void warn(std::FILE* to, const std::string& text);

// A whole decimal integer in [lo, hi].
bool readInt(const std::string& text, int64_t lo, int64_t hi, int64_t* out);
// A finite decimal number, the whole text.
bool readNumber(const std::string& text, double* out);
Outcome readMessage(const std::string& text, kv::Message* out);

// ---------------------------------------------------------------- classes

// Loads the class a box text begins with. An unknown class's error names
// the folders searched and the nearest class names there.
Outcome findClass(const std::string& boxText);

int runList(const std::vector<std::string>& args);

// ---------------------------------------------------------------- sound files

// A sound file read a block at a time as 32-bit floats, frames interleaved.
// Opening refuses a file whose audio data is shorter than its header says;
// reading refuses a file that ends before the frames it claims. An MPEG
// stream's header gives only an estimate of its length (and libsndfile
// reads no further than that), so MPEG is decoded by libmpg123, after a
// scan of every frame that counts what the stream holds.
class SoundReader {
public:
    // `role` names the file in errors: "the input", "--sig 1".
    static Outcome open(const std::string& path, const std::string& role, std::unique_ptr<SoundReader>* out);
    ~SoundReader();

    int channels() const { return info_.channels; }
    int rate() const { return info_.samplerate; }
    int64_t frames() const { return info_.frames; }
    int format() const { return info_.format; }
    const std::string& path() const { return path_; }
    // The speaker of each channel (SF_CHANNEL_MAP_*), empty when the file
    // names none; whether it is Ambisonic B-format (a WAVEX flag).
    const std::vector<int>& channelMap() const { return channelMap_; }
    bool ambisonic() const { return ambisonic_; }

    // The next n frames into `to` (n * channels floats); past the file's
    // end the frames are zeros.
    Outcome read(float* to, int64_t n);

private:
    SoundReader() = default;
    Outcome openMpeg();
    int64_t decode(float* to, int64_t n);  // frames read
    std::string decodeError() const;
    SNDFILE* file_ = nullptr;
    struct mpg123_handle_struct* mpeg_ = nullptr;
    SF_INFO info_{};
    std::vector<int> channelMap_;
    bool ambisonic_ = false;
    std::string path_, role_;
    int64_t position_ = 0;
};

// The libsndfile format for an output file: the container from its
// extension, the samples from --bits ("16", "24", "32", "float",
// "double"; empty keeps the input's where the container holds it).
// *why says so when the input's sample format could not be kept. Only a
// format libsndfile accepts for `channels` at `rate` is taken.
Outcome outputFormat(const std::string& path, int inputFormat, int channels, int rate, const std::string& bits,
                     int* format, std::string* why);

// Integer samples: what lies beyond ±1 is clipped on the way out.
bool clipsAtFullScale(int format);

// True when the two paths name one existing file (also through links).
bool sameFile(const std::string& a, const std::string& b);

// "cannot WHAT PATH: WHY", a file error (kFile).
Outcome fileError(const std::string& what, const std::string& path, const std::string& why);

// An output file written under a temporary name beside its target and
// renamed over it by commit(); until then the target is untouched, and a
// file dropped (or a run interrupted by SIGINT, SIGTERM or SIGHUP) leaves
// nothing behind. A link at the target is written through; the file gets
// the permissions of the one it replaces, or those of any new file. One
// pending file at a time.
class PendingFile {
public:
    static Outcome open(const std::string& path, std::unique_ptr<PendingFile>* out);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& temp() const { return temp_; }
    const std::string& target() const { return target_; }
    // The temporary file, open for writing; after this the caller closes it.
    int releaseFd();
    Outcome commit();

private:
    PendingFile() = default;
    int fd_ = -1;
    std::string target_, temp_;
};

// The speakers of a file's channels, for the file written from it.
struct ChannelLayout {
    std::vector<int> map;  // SF_CHANNEL_MAP_* per channel; empty: none named
    bool ambisonic = false;
};

// A sound file written through a PendingFile: in place by commit(). A WAV
// file of more than two channels or given a layout is written as
// WAVE_FORMAT_EXTENSIBLE (WAVEX): its speaker mask is the layout's, else
// libsndfile's default for the count (mono 0x4, stereo 0x3, quad 0x33, 5.1
// 0x3F, 7.1 0xFF, none for other counts). A float WAV's fmt chunk gets the
// two bytes past its structure that sox expects (cbSize 0).
class SoundWriter {
public:
    static Outcome create(const std::string& path, int format, int channels, int rate,
                          std::unique_ptr<SoundWriter>* out, const ChannelLayout& layout = {});
    ~SoundWriter();

    Outcome write(const float* frames, int64_t n);
    Outcome commit();

private:
    SoundWriter() = default;
    SNDFILE* file_ = nullptr;
    std::unique_ptr<PendingFile> pending_;  // the temporary file, removed unless committed
    int channels_ = 0;
    int format_ = 0;  // as written
};

// Whole mono files, for the demo.
Outcome writeMono(const std::string& path, const std::vector<float>& samples, int rate, int format);
Outcome readMono(const std::string& path, std::vector<float>* samples);

// ---------------------------------------------------------------- control signals

// What feeds a signal inlet besides inlet 0: a sound file, or a generator
// written on the command line ("const:1000", "lin:100:5000",
// "exp:20:20000", "sine:RATE_HZ:LO:HI").
struct Feed {
    int inlet = 0;
    std::string text;
};

class ControlSource {
public:
    virtual ~ControlSource() = default;
    virtual int channels() const = 0;
    // The next n frames (n * channels floats).
    virtual Outcome read(float* to, int64_t n) = 0;
    // A note for the end of the run, or empty: a file fed to a frequency or
    // Q inlet that never left ±1 is most likely a sound, not Hz.
    virtual std::string afterRun(const std::string& inletAssist) const {
        (void)inletAssist;
        return {};
    }
};

// Checks a generator's text without a run (usage errors first).
Outcome checkGenerator(const std::string& text);
// The source for a feed, at the run's rate and over `frames` frames.
Outcome openSource(const Feed& feed, int rate, int64_t frames, std::unique_ptr<ControlSource>* out);

// ---------------------------------------------------------------- signal runs

// A sample position as given: whole samples, or seconds with a trailing
// "s" ("1.5s"), rounded to the nearest sample at the run's rate.
struct When {
    std::string text;
    double seconds = -1;  // < 0: samples
    int64_t samples = 0;
    int64_t at(int rate) const;
};
Outcome readWhen(const std::string& flag, const std::string& text, When* out);

// Something to do before the first vector that starts at or after `when`.
struct Cue {
    When when;
    bool restart = false;  // rebuild the chain (a new "dsp")
    std::string text;      // as given, for messages
    kv::Message message;   // when not a restart
};

struct DspJob {
    std::string boxText;
    std::string input, output;
    std::vector<Feed> feeds;  // signal inlets >= 1
    int rate = 0;             // Hz; 0: the input file's own
    int vectorSize = 64;
    std::string bits;       // see outputFormat
    std::vector<Cue> cues;  // in command-line order
    std::FILE* console = stderr;
    bool progress = false;  // a progress line on the console
};

// Creates one box per input channel, runs them over the input file a block
// at a time and writes the output file. Console lines and outlet messages
// go to job.console.
Outcome runDsp(const DspJob& job);

// ---------------------------------------------------------------- commands

int runDspCommand(const std::vector<std::string>& args);
int runDemo(const std::vector<std::string>& args);

}  // namespace kvhost
