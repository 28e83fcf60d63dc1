// "kvhost dsp" and the signal run behind it and "kvhost demo": one box per
// input channel, each inlet 0 fed its channel, other signal inlets from
// --sig sources or left unconnected; read, run and written a block at a
// time, so memory stays flat whatever the length. Cues (messages and chain
// rebuilds) reach every box before the first vector that starts at or
// after their sample.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "kv/runner.hpp"
#include "kvhost.hpp"

namespace kvhost {

namespace {

namespace fs = std::filesystem;

// The first vector that starts at or after `sample`.
int64_t cueVector(int64_t sample, int vs) { return (sample + vs - 1) / vs; }

// About 8192 frames a block, a whole number of vectors.
int64_t blockFrames(int vs) { return static_cast<int64_t>(vs) * std::max(1, 8192 / vs); }

// "kvhost: 42% at 812x real time", redrawn on one terminal line, shown once
// the run has taken two seconds.
class Progress {
public:
    // Prints nothing when gQuiet is set, whatever the caller asked for. The clock is a member
    // initialiser, so it starts here: runDsp builds this after its boxes and files are ready, and
    // the speed shown leaves out that set-up.
    Progress(bool enabled, int64_t frames, int rate) : enabled_(enabled && !gQuiet), frames_(frames), rate_(rate) {}
    void update(int64_t done) {
        if (!enabled_) return;
        const double t = seconds();
        // Redraws at most four times a second, so a run of many short blocks does not spend its
        // time on the terminal.
        if (t < 2.0 || t < last_ + 0.25) return;
        last_ = t;
        shown_ = true;
        // The carriage return puts each redraw over the last one; no newline is sent until
        // finish(). The max keeps a length of 0 from dividing by zero.
        std::fprintf(stderr, "\rkvhost: %3d%% at %.0fx real time ",
                     static_cast<int>(100 * done / std::max<int64_t>(frames_, 1)),
                     static_cast<double>(done) / rate_ / t);
        std::fflush(stderr);
    }
    // Ends the redrawn line with a newline. A run too short to have shown any progress stays
    // silent.
    void finish() {
        if (!shown_) return;
        last_ = -1;
        std::fprintf(stderr, "\rkvhost: 100%% at %.0fx real time\n", static_cast<double>(frames_) / rate_ / seconds());
    }

private:
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    bool enabled_, shown_ = false;
    int64_t frames_;
    int rate_;
    double last_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Refuses an output that is one of the inputs, before anything is written.
Outcome outputIsNoInput(const DspJob& job) {
    // Each file is paired with the flag that named it, so the refusal can say which one clashes
    // with -o.
    std::vector<std::pair<std::string, std::string>> inputs = {{"-i", job.input}};
    for (const Feed& f : job.feeds) inputs.emplace_back("--sig " + std::to_string(f.inlet), f.text);
    for (const auto& [flag, file] : inputs)
        if (sameFile(job.output, file))
            return fail(kUsage, "-o " + job.output + " is the file given to " + flag + " (" + file + "); name another output");
    return {};
}

// The flags dsp takes, to tell a box text that swallowed them.
bool isDspFlag(const std::string& word) {
    // This list has to match the flags runDspCommand handles: a flag left out here would be taken
    // for part of the box text in both of its quoting hints.
    for (const char* flag : {"-i", "-o", "--sig", "--sr", "--vs", "--bits", "--at", "--restart"})
        if (word == flag) return true;
    return false;
}

// A usage error that shows the box text as one quoted argument:
// "kvhost dsp 'kv.flatlow~ 1000' -i IN -o OUT".
Outcome quoteTheBoxText(const std::string& what, const std::string& boxText) {
    return usage(what + "; the box text is one quoted argument: kvhost dsp '" + boxText + "' -i IN -o OUT");
}

}  // namespace

// A negative `seconds` marks a time given in samples. Otherwise the time is rounded to the nearest
// sample at the run's rate: 1.5 s at 44100 Hz is sample 66150.
int64_t When::at(int rate) const { return seconds < 0 ? samples : std::llround(seconds * rate); }

// Tries a whole sample number first, then a number ending in "s", so "1.5" without the suffix is
// refused. The limits leave headroom in 64 bits: cueVector can add vs - 1 to the largest sample
// number, and 1e9 seconds at the highest --sr rate is 1e15 samples.
Outcome readWhen(const std::string& flag, const std::string& text, When* out) {
    out->text = text;
    int64_t n = 0;
    double s = 0;
    if (readInt(text, 0, INT64_MAX / 4, &n)) {
        out->samples = n;
        return {};
    }
    if (text.size() > 1 && text.back() == 's' && readNumber(text.substr(0, text.size() - 1), &s) && s >= 0 &&
        s < 1e9) {
        out->seconds = s;
        return {};
    }
    return usage(flag + " takes a sample number >= 0 or seconds (1.5s), not '" + text + "'");
}

// Works in a fixed order: open the input, make the boxes, settle the output format, open the
// sources, start the runners, create the output, then run, write and commit. Any failure returns
// at once, without reaching the commit.
Outcome runDsp(const DspJob& job) {
    printEventsTo(job.console);
    // The count may already be above zero, so only the difference at the end is charged to this
    // run. It is taken before the boxes are made, so errors printed while they are being made
    // count too.
    const int64_t errorsBefore = consoleErrors();
    kv::Host& host = kv::Host::get();
    if (Outcome o = outputIsNoInput(job); !o) return o;
    if (struct stat st; stat(job.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fileError("write", job.output, "it is a folder; -o names the sound file to write (" + (fs::path(job.output) / "out.wav").string() + ")");

    std::unique_ptr<SoundReader> input;
    if (Outcome o = SoundReader::open(job.input, "the input", &input); !o) return o;
    const int channels = input->channels();
    const int64_t frames = input->frames();
    // A job rate of 0 means the input's own rate. Another rate does not resample: the same samples
    // are run and labelled at that rate.
    const int rate = job.rate ? job.rate : input->rate();

    // One box per channel.
    if (Outcome o = findClass(job.boxText); !o) return o;
    // Declared before `runners`, so on every return the runners are destroyed first, while the
    // boxes they were started on still exist.
    std::vector<std::unique_ptr<kv::Box>> boxes;
    for (int c = 0; c < channels; ++c) {
        auto made = host.newBox(job.boxText);
        if (!made) return fail(kRefused, made.error);
        boxes.push_back(std::move(made.value));
    }
    // All the boxes come from the same text, so the first one answers for the class, the inlets
    // and the outlets of all.
    const kv::Box& first = *boxes[0];
    const std::string& name = first.classInfo().name;
    const int inlets = first.signalInlets(), outlets = first.signalOutlets();
    if (!first.classInfo().isSignal || inlets < 1)
        return fail(kUsage, name + " is not a signal class; dsp runs signal classes only");
    if (outlets < 1) return fail(kUsage, name + " has no signal outlet");
    // Every box gives one output channel per signal outlet: a stereo input through a class with
    // two outlets makes four channels.
    const int outChannels = channels * outlets;
    int format = 0;
    std::string why;
    if (Outcome o = outputFormat(job.output, input->format(), outChannels, rate, job.bits, &format, &why); !o)
        return o;

    // Sources by signal inlet; null leaves the inlet unconnected.
    std::vector<std::unique_ptr<ControlSource>> sources(static_cast<size_t>(inlets));
    // The command line has already held inlets to 1 or more and refused repeats. The upper bound
    // has to wait until here, when the class is known.
    for (const Feed& f : job.feeds) {
        if (f.inlet >= inlets)
            return fail(kUsage, "--sig " + std::to_string(f.inlet) + ": " + name + " has signal inlets 0 to " +
                                    std::to_string(inlets - 1));
        auto& s = sources[static_cast<size_t>(f.inlet)];
        if (Outcome o = openSource(f, rate, frames, &s); !o) return o;
        // A one-channel source is shared by all the boxes; otherwise box c takes the source's
        // channel c, so the counts must agree.
        if (s->channels() != 1 && s->channels() != channels)
            return fail(kFile, f.text + " (--sig " + std::to_string(f.inlet) + ") has " +
                                   std::to_string(s->channels()) + " channels; the input has " +
                                   std::to_string(channels) + ", so it needs 1 or " + std::to_string(channels));
    }

    const int vs = job.vectorSize;
    std::vector<bool> connected(static_cast<size_t>(inlets));
    // Inlet 0 always carries the input; any other inlet counts as connected only if it has a
    // source.
    for (int k = 0; k < inlets; ++k) connected[static_cast<size_t>(k)] = k == 0 || sources[static_cast<size_t>(k)];
    std::vector<std::unique_ptr<kv::Runner>> runners;
    for (auto& box : boxes) {
        auto started = kv::Runner::start(*box, connected, kv::RunOptions{static_cast<float>(rate), vs, false, true});
        if (!started) return fail(kRefused, name + " did not join the signal chain: " + started.error);
        runners.push_back(std::move(started.value));
    }

    // Cues in the order they fall due; the command line's order among those
    // due at the same vector.
    std::vector<std::pair<int64_t, const Cue*>> cues;
    // Rounds up to a vector start: with 64-sample vectors, sample 100 gives (100 + 63) / 64 = 2,
    // the vector at sample 128, and sample 128 gives 2 as well. The pointers refer into job.cues,
    // which must stay unchanged during the run.
    for (const Cue& c : job.cues) cues.emplace_back(cueVector(c.when.at(rate), vs), &c);
    // Compares the vector alone; being stable, the sort leaves cues of the same vector in
    // command-line order.
    std::stable_sort(cues.begin(), cues.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t nextCue = 0;

    if (rate != input->rate())
        note(job.console, "running at " + std::to_string(rate) + " Hz, and labelling the output so; " + job.input +
                              " is at " + std::to_string(input->rate()) + " Hz");
    if (!why.empty()) note(job.console, why);
    // The input's speakers, when the output's channels are the input's.
    ChannelLayout layout;
    if (outChannels == channels) layout = {input->channelMap(), input->ambisonic()};
    std::unique_ptr<SoundWriter> output;
    // Comes after every check of the class, sources and chain, so a refusal there returns before
    // the output is created.
    if (Outcome o = SoundWriter::create(job.output, format, outChannels, rate, &output, layout); !o) return o;

    // Blocks, interleaved as in the files: the input, each source, the output.
    const int64_t block = blockFrames(vs);
    std::vector<float> in(static_cast<size_t>(block * channels)), out(static_cast<size_t>(block * outChannels));
    std::vector<std::vector<float>> fed(static_cast<size_t>(inlets));
    // An inlet without a source keeps an empty buffer, so every later use of `fed` has to test the
    // source first.
    for (int k = 0; k < inlets; ++k)
        if (const auto& s = sources[static_cast<size_t>(k)]) fed[static_cast<size_t>(k)].resize(static_cast<size_t>(block * s->channels()));
    int64_t clipped = 0, notFinite = 0;
    Progress progress(job.progress, frames, rate);
    kv::DenormalScope denormals;  // held over the whole run, as an audio thread holds it

    // The block is a whole number of vectors, so `start` always falls on a vector boundary. An
    // input of no frames skips the loop and still commits an output.
    for (int64_t start = 0; start < frames; start += block) {
        const int64_t n = std::min(block, frames - start);
        // Asks for a full block even at the end, because the last vector is run whole and takes
        // frames beyond n from this buffer. The sources are read the same way to stay in step.
        if (Outcome o = input->read(in.data(), block); !o) return o;
        for (int k = 1; k < inlets; ++k)
            if (auto& s = sources[static_cast<size_t>(k)])
                if (Outcome o = s->read(fed[static_cast<size_t>(k)].data(), block); !o) return o;

        for (int64_t at = 0; at < n; at += vs) {
            // Exact division, since both terms are multiples of vs. The cues due are applied
            // before any box ticks this vector, one cue to all boxes before the next, so each box
            // sees them in sorted order.
            const int64_t vector = (start + at) / vs;
            for (; nextCue < cues.size() && cues[nextCue].first <= vector; ++nextCue)
                for (size_t c = 0; c < boxes.size(); ++c) {
                    const Cue& cue = *cues[nextCue].second;
                    if (!cue.restart) {
                        boxes[c]->send(cue.message);
                    } else if (auto rebuilt = runners[c]->restart(); !rebuilt) {
                        return fail(kRefused, name + " did not join the signal chain: " + rebuilt.error);
                    }
                }
            for (int c = 0; c < channels; ++c) {
                kv::Runner& r = *runners[static_cast<size_t>(c)];
                float* x = r.in(0);
                // Picks channel c out of the interleaved input.
                for (int i = 0; i < vs; ++i) x[i] = in[static_cast<size_t>((at + i) * channels + c)];
                for (int k = 1; k < inlets; ++k) {
                    const auto& s = sources[static_cast<size_t>(k)];
                    if (!s) continue;
                    // A one-channel source has a stride of 1 and offset 0 for every box; a wider
                    // one is read with its own width as stride, from channel c.
                    const int width = s->channels(), from = width == 1 ? 0 : c;
                    const float* v = fed[static_cast<size_t>(k)].data();
                    float* y = r.in(k);
                    for (int i = 0; i < vs; ++i) y[i] = v[(at + i) * width + from];
                }
                // Needs all connected inlets filled first, and the outlets are read only
                // afterwards.
                r.tick();
                // Drops the output past the input's end. With 10000 frames and vectors of 64, the
                // second block has n = 1808; its last vector starts at 1792 and keeps 16 frames.
                const int64_t keep = std::min<int64_t>(vs, n - at);
                for (int k = 0; k < outlets; ++k) {
                    const float* y = r.out(k);
                    // Output channels are grouped by outlet, then by input channel: for stereo
                    // through two outlets, outlet 1 of the first box lands in channel 1 * 2 + 0 =
                    // 2 of 4.
                    float* to = out.data() + at * outChannels + k * channels + c;
                    for (int64_t i = 0; i < keep; ++i) {
                        to[i * outChannels] = y[i];
                        // Written as a negated test because NaN fails every comparison, so it gets
                        // in here too and is counted as not finite. A sample of exactly 1.0 is not
                        // counted.
                        if (!(std::fabs(y[i]) <= 1.0f)) ++(std::isfinite(y[i]) ? clipped : notFinite);
                    }
                }
            }
        }
        if (Outcome o = output->write(out.data(), n); !o) return o;
        progress.update(start + n);
    }
    progress.finish();

    // What remains was due at a vector that never came. This can happen inside the file: 1000
    // frames in vectors of 64 end with vector 15, at sample 960, so a cue at sample 970 falls to
    // vector 16 and is only reported.
    for (; nextCue < cues.size(); ++nextCue) {
        const Cue& c = *cues[nextCue].second;
        const std::string what = c.restart ? "--restart " + c.when.text : "--at " + c.when.text + " '" + c.text + "'";
        note(job.console, what + " is past the last vector; not applied");
    }
    for (int k = 1; k < inlets; ++k)
        if (const auto& s = sources[static_cast<size_t>(k)])
            if (std::string text = s->afterRun(boxes[0]->assist(1, k)); !text.empty()) note(job.console, text);
    if (notFinite) warn(job.console, std::to_string(notFinite) + " output samples are not finite");
    // Samples over full scale matter only in formats that clip them, whereas the warning about
    // non-finite samples above is given for any format.
    if (clipsAtFullScale(format) && clipped)
        warn(job.console, std::to_string(clipped) + " output samples clipped at full scale (--bits float keeps them)");
    // Committed before the errors are counted, so the message below can truthfully say the output
    // is written, even though the run ends with a failure status.
    if (Outcome o = output->commit(); !o) return o;
    if (const int64_t errors = consoleErrors() - errorsBefore; errors > 0)
        return fail(kBoxError, job.output + " is written, but " + name + " printed " + std::to_string(errors) +
                                   (errors == 1 ? " error" : " errors"));
    return {};
}

// Only parses and checks the words; the sound files are left to runDsp, so a mistake late in the
// command line is reported before any box is made.
int runDspCommand(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("-", 0) == 0) return report(usage("dsp needs the box text first"));
    DspJob job;
    job.boxText = args[0];
    // The redrawn line makes sense only on a terminal, not in a redirected log.
    job.progress = isatty(STDERR_FILENO) == 1;
    int64_t n = 0;
    for (size_t k = 1; k < args.size(); ++k) {
        const std::string& flag = args[k];
        // The flag's value, or null when the command line ends first.
        auto value = [&]() -> const std::string* { return k + 1 < args.size() ? &args[++k] : nullptr; };
        if (flag == "-i" || flag == "-o") {
            std::string& file = flag == "-i" ? job.input : job.output;
            const std::string* v = value();
            // An empty name is refused because an empty string stands for "not given yet" in the
            // repeat test below and in the final check.
            if (!v || v->empty()) return report(usage(flag + " needs a file name"));
            if (!file.empty()) return report(usage(flag + " given twice (" + file + ", " + *v + ")"));
            file = *v;
        } else if (flag == "--sig") {
            const std::string* v = value();
            size_t eq = v ? v->find('=') : std::string::npos;
            // Splits at the first '=', so later ones stay in the source text. The null test must
            // come first, as the rest reads through v. Inlet 0 is out of range because -i feeds
            // it.
            if (!v || eq == std::string::npos || eq + 1 == v->size() || !readInt(v->substr(0, eq), 1, 1000, &n))
                return report(usage("--sig takes N=FILE or N=GENERATOR with a signal inlet N >= 1"));
            for (const Feed& f : job.feeds)
                if (f.inlet == n) return report(usage("--sig " + std::to_string(n) + " given twice"));
            job.feeds.push_back({static_cast<int>(n), v->substr(eq + 1)});
            if (Outcome o = checkGenerator(job.feeds.back().text); !o) return report(o);
        } else if (flag == "--sr") {
            const std::string* v = value();
            if (!v || !readInt(*v, 1, 1000000, &n))
                return report(usage("--sr takes a whole number of Hz from 1 to 1000000"));
            job.rate = static_cast<int>(n);
        } else if (flag == "--vs") {
            const std::string* v = value();
            if (!v || !readInt(*v, 1, 4096, &n)) return report(usage("--vs takes a vector size from 1 to 4096"));
            job.vectorSize = static_cast<int>(n);
        } else if (flag == "--bits") {
            const std::string* v = value();
            if (!v) return report(usage("--bits takes 16, 24, 32, float or double"));
            // Kept as text; runDsp passes it to outputFormat together with the output name and the
            // input's format.
            job.bits = *v;
        } else if (flag == "--at" || flag == "--restart") {
            const std::string* v = value();
            Cue cue;
            if (!v) return report(usage(flag + " takes a sample number >= 0 or seconds (1.5s)"));
            if (Outcome o = readWhen(flag, *v, &cue.when); !o) return report(o);
            cue.restart = flag == "--restart";
            if (!cue.restart) {
                // --at takes a second word, the message, while --restart stops after the time.
                if (k + 1 >= args.size()) return report(usage("--at " + *v + " needs a message"));
                cue.text = args[++k];
                if (Outcome o = readMessage(cue.text, &cue.message); !o) return report(o);
            }
            job.cues.push_back(std::move(cue));
        } else if (flag.rfind("-", 0) != 0 && k == 1) {
            // the box's arguments, unquoted: kvhost dsp kv.flatlow~ 1000 -i ...
            std::string text = job.boxText;
            // Gathers the words up to the first flag, so the hint can show the user's own box text
            // with the quotes in place.
            for (size_t w = k; w < args.size() && !isDspFlag(args[w]); ++w) text += " " + args[w];
            return report(quoteTheBoxText("dsp does not take '" + flag + "'", text));
        } else {
            return report(usage("dsp does not take '" + flag + "'"));
        }
    }
    if (job.input.empty() || job.output.empty()) {
        // the quote closed at the end of the line: 'kv.flatlow~ 1000 -i a.wav -o b.wav'
        std::istringstream words(job.boxText);
        std::string text, word;
        while (words >> word && !isDspFlag(word)) text += (text.empty() ? "" : " ") + word;
        // The stream is still good only if the loop stopped at a flag, which `word` then holds;
        // running out of words leaves it failed. For 'kv.flatlow~ 1000 -i a.wav', `text` is
        // "kv.flatlow~ 1000" and `word` is "-i".
        if (words) return report(quoteTheBoxText("the box text '" + job.boxText + "' holds " + word, text));
        return report(usage("dsp needs -i IN and -o OUT"));
    }
    return report(runDsp(job));
}

}  // namespace kvhost
