// kvhost's pieces shared between its commands: exit statuses, sound files,
// the signal run behind "dsp" and "demo", and the console printer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kv/runtime.hpp"

namespace kvhost {

// Exit statuses.
enum Status {
    kOk = 0,
    kRefused = 1,  // the box could not be made: unknown class or refused by its constructor
    kUsage = 2,    // bad command line, bad message text, a class that does not fit the command
    kFile = 3,     // a sound file that cannot be read or written
};

// A failure to report: one line, printed as "kvhost: TEXT", and the status.
struct Failure {
    int status = kOk;
    std::string text;
    explicit operator bool() const { return status != kOk; }
};

// Prints every console line and outlet message as it happens, formatted by
// kv::formatEvent, one per line on `to`; the host keeps no log.
void printEventsTo(std::FILE* to);

// Reports the failure on stderr and returns its status.
int report(const Failure& f);

// ---------------------------------------------------------------- sound files

// One channel of samples and its rate.
struct Sound {
    std::vector<float> samples;
    int rate = 0;
};

// Reads a mono sound file (any format libsndfile reads) as 32-bit floats.
// A file of more than one channel is refused.
Failure readMono(const std::string& path, Sound* out);

// Writes the channels, all of one length, interleaved as a 32-bit float WAV.
Failure writeFloatWav(const std::string& path, const std::vector<std::vector<float>>& channels,
                      int rate);

// ---------------------------------------------------------------- signal runs

// Something to do before the first vector that starts at or after `sample`.
struct Cue {
    int64_t sample = 0;
    bool restart = false;    // rebuild the chain (a new "dsp")
    std::string text;        // as given, for messages
    kv::Message message;     // when not a restart
};

struct DspJob {
    std::string boxText;
    std::string input, output;
    std::vector<std::pair<int, std::string>> signals;  // (signal inlet >= 1, file)
    int rate = 44100;       // Hz; the input file's own rate is not used
    bool rateGiven = false;  // --sr was given: no note when the file's rate differs
    int vectorSize = 64;
    std::vector<Cue> cues;  // in command-line order
    std::FILE* console = stderr;
};

// Creates the box, runs it over the input file vector by vector and writes
// the output file. Console lines and outlet messages go to job.console.
Failure runDsp(const DspJob& job);

// ---------------------------------------------------------------- commands

int runDemo(const std::vector<std::string>& args);

}  // namespace kvhost
