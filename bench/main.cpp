// kv_bench: the performance suite. Runs the Google Benchmark figures, then
// prints a summary with each figure as a ratio to its bound and whether
// its target is met.
//
//   kv_bench [--kv_markdown=FILE] [--kv_bounds=FILE] [Google Benchmark flags...]
//
// --kv_markdown writes the summary as Markdown tables as well. With
// --benchmark_repetitions the summary uses the median of the repetitions
// and shows the ratio of the fastest ones beside it. --kv_bounds writes
// each figure's bound and target (scripts/bench-focus.sh).
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "kvbench.hpp"

#ifndef KV_BENCH_BUILD_TYPE
#define KV_BENCH_BUILD_TYPE "unknown"
#endif

namespace kvbench {

namespace {

// The list is a function-local static, built on first use, so a registration reaches a ready
// vector whatever the order of static initialisation. The skip and note lists work the same way.
std::vector<Figure>& figureList() {
    static std::vector<Figure> list;
    return list;
}

std::vector<std::string>& skipList() {
    static std::vector<std::string> list;
    return list;
}

std::vector<std::string>& noteList() {
    static std::vector<std::string> list;
    return list;
}

}  // namespace


// The environment is read once, on the first call. Text that is no number gives 0 through atol and
// a negative value is raised to 0, so "200" gives 200 while "-5" and "abc" leave the count to the
// library.
long fixedIterations() {
    static const long n = [] {
        const char* v = std::getenv("KV_BENCH_ITERATIONS");
        return v ? std::max(0L, std::atol(v)) : 0L;
    }();
    return n;
}

// push_back may move the whole vector, so a pointer from figureNamed holds only until the next
// figure is added. Registration is over before the summary takes such pointers.
void addFigure(const Figure& f) { figureList().push_back(f); }
const std::vector<Figure>& figures() { return figureList(); }

void skip(const std::string& what, const std::string& why) {
    std::string line = what + ": " + why;
    std::fprintf(stderr, "kv_bench: skipped %s\n", line.c_str());
    skipList().push_back(line);
}
const std::vector<std::string>& skipped() { return skipList(); }

void note(const std::string& line) {
    std::fprintf(stderr, "kv_bench: %s\n", line.c_str());
    noteList().push_back(line);
}
const std::vector<std::string>& notes() { return noteList(); }

void report(benchmark::State& state, double units, long allocsBefore) {
    // Read the allocation count first: filling the counters map below allocates too and would be
    // charged to the timed loop.
    long allocs = allocations() - allocsBefore;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units));
    // The rate flag multiplies units by the iterations and divides by the elapsed time, and
    // kInvert turns that into seconds per unit. With 4096 units, 1000 iterations in 0.01 s make
    // 4.096e8 units/s, shown as about 2.44 ns.
    state.counters["t/unit"] =
        benchmark::Counter(units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Averaged over the iterations. The collector looks this counter up by the name "allocs", so
    // the two strings have to stay the same.
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

kv::Host& host() {
    // The lambda runs once, so the settings are applied on the first call and later calls only
    // return the reference. tryBox goes through here, so no box it makes can precede them.
    static kv::Host& h = []() -> kv::Host& {
        kv::Host& hh = kv::Host::get();
        hh.setKeepEvents(false);
        hh.setEventSink(nullptr);
        hh.clearEvents();
#ifdef KV_BENCH_EXTERNALS
        hh.addSearchPath(KV_BENCH_EXTERNALS);
#endif
        return hh;
    }();
    return h;
}

std::unique_ptr<kv::Box> tryBox(const std::string& text, std::string* why) {
    auto r = host().newBox(text);
    if (!r) {
        if (why) *why = r.error;
        return nullptr;
    }
    // The value is a member of a local, which return does not move by itself; the explicit move
    // hands ownership to the caller.
    return std::move(r.value);
}

// A linear congruential generator modulo 2^32. The top 24 bits fit a float exactly; divided by
// 2^23 and less 1 they lie in [-1, 1). Seed 40 first gives s = 1080485223, s >> 8 = 4220645, and
// so about -0.248 at amp 0.5. Seed 0 is replaced by 1, so both give the same sequence.
std::vector<float> noise(size_t n, uint32_t seed, float amp) {
    std::vector<float> v(n);
    uint32_t s = seed ? seed : 1;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = amp * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}


// ---------------------------------------------------------------- results

namespace {

struct Result {
    double nsPerIter = 0;  // real time per iteration
    // Stays 0 until a "min" aggregate arrives; the summary takes 0 to mean that there is no best
    // time to show.
    double bestNs = 0;     // the fastest repetition's, when there were several
    double allocs = 0;     // allocations per iteration
    // Once set, single repetitions no longer change nsPerIter.
    bool fromMedian = false;
    std::vector<double> reps;  // per-repetition times, when no median came
};

std::map<std::string, Result>& results() {
    static std::map<std::string, Result> r;
    return r;
}

// The adjusted time is per iteration in the run's own unit, and the multiplier is that unit's
// count per second. For microseconds the factor is 1e9 / 1e6 = 1000.
double toNs(const benchmark::BenchmarkReporter::Run& run) {
    return run.GetAdjustedRealTime() * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
}

// The console report as usual; every run kept for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    // The base class's answer is passed on, because a false here keeps the benchmarks from
    // running.
    bool ReportContext(const Context& context) override {
        mhz_ = context.cpu_info.cycles_per_second / 1e6;
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A run that failed leaves no entry, so the summary treats its figure, or a bound, as
            // not run.
            if (run.error_occurred) continue;
            // run_name carries no aggregate suffix such as "_median", so the repetitions and
            // aggregates of one benchmark meet in the same Result.
            std::string name = run.run_name.str();
            Result& r = results()[name];
            auto it = run.counters.find("allocs");
            double allocs = it != run.counters.end() ? it->second.value : 0;
            if (run.run_type == Run::RT_Aggregate) {
                // the time is the median; an allocation in any repetition counts
                if (run.aggregate_name == "mean") r.allocs = std::max(r.allocs, allocs);
                // "min" is the statistic that add() registers; renaming it there would leave
                // bestNs at 0.
                if (run.aggregate_name == "min") r.bestNs = toNs(run);
                // Only the median goes on to set the time. Aggregates such as the standard
                // deviation also come through here, and their value is not a time to compare. The
                // mean was used above because one allocating repetition in five can leave a median
                // of 0 but not a mean of 0.
                if (run.aggregate_name != "median") continue;
                r.nsPerIter = toNs(run);
                r.allocs = std::max(r.allocs, allocs);
                r.fromMedian = true;
            } else if (!r.fromMedian) {
                r.reps.push_back(toNs(run));
                // Recomputed from a sorted copy at each repetition, so the value is usable after
                // any number of them. An even count averages the middle two: 10 and 14 ns give 12.
                std::vector<double> sorted = r.reps;
                std::sort(sorted.begin(), sorted.end());
                size_t m = sorted.size();
                r.nsPerIter = m % 2 ? sorted[m / 2] : 0.5 * (sorted[m / 2 - 1] + sorted[m / 2]);
                r.allocs = std::max(r.allocs, allocs);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double mhz() const { return mhz_; }

private:
    double mhz_ = 0;
};

// Looks up without inserting; operator[] would add an empty Result and make a benchmark that never
// ran look as if it had.
const Result* find(const std::string& name) {
    auto it = results().find(name);
    return it == results().end() ? nullptr : &it->second;
}

const Figure* figureNamed(const std::string& name) {
    for (const Figure& f : figures())
        if (f.name == name) return &f;
    return nullptr;
}

// The format must take exactly one double. Output beyond 63 characters is cut off.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// ns with three significant figures, switching to µs and ms for long calls
std::string timeText(double ns) {
    // Written as a negated comparison so that NaN gives "-" as well as zero and negative times.
    if (!(ns > 0)) return "-";
    if (ns < 10) return fmt("%.2f ns", ns);
    if (ns < 1000) return fmt("%.1f ns", ns);
    if (ns < 1e6) return fmt("%.2f us", ns / 1e3);
    return fmt("%.2f ms", ns / 1e6);
}

std::string rateText(double perSecond) {
    if (!(perSecond > 0)) return "-";
    if (perSecond >= 1e9) return fmt("%.2f G/s", perSecond / 1e9);
    if (perSecond >= 1e6) return fmt("%.1f M/s", perSecond / 1e6);
    if (perSecond >= 1e3) return fmt("%.1f k/s", perSecond / 1e3);
    return fmt("%.0f /s", perSecond);
}

// One line of the table; the cells follow the order of kHeads, and the summary fills and aligns
// them by index.
struct Row {
    std::string cells[9];
};

const char* const kHeads[9] = {"figure", "time/unit", "units/s", "allocs/iter", "bound",
                               "bound time/unit", "ratio", "target", "met"};

std::string cpuName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    return "unknown CPU";
}

// Divides times per iteration, not per unit, so a figure and its bound must do the same amount of
// work in one iteration. No bound gives an empty string, a missing or zero time gives "-", and
// 1200 ns over 1000 ns gives "1.200".
std::string ratioWith(const Result* fig, const std::string& bound) {
    if (bound.empty()) return "";
    const Result* b = find(bound);
    if (!fig || !b || !(b->nsPerIter > 0)) return "-";
    return fmt("%.3f", fig->nsPerIter / b->nsPerIter);
}

// "figure bound target" a line, for every figure that has a bound (target 0:
// none), for scripts/bench-focus.sh.
void writeBounds(const std::string& path) {
    std::ofstream out(path);
    // Fields are separated by single spaces, so a benchmark name must not contain one.
    for (const Figure& f : figures())
        if (!f.bound.empty()) out << f.name << ' ' << f.bound << ' ' << f.target << '\n';
    if (!out) std::fprintf(stderr, "kv_bench: cannot write %s\n", path.c_str());
}

void summary(const Collector& rep, const std::string& markdownPath) {
    std::map<std::string, std::vector<Row>> bySection;
    // Sections in the order they first appear; the map alone would print them alphabetically.
    std::vector<std::string> order;
    std::vector<std::string> missed;
    for (const Figure& f : figures()) {
        if (f.bound.empty()) continue;  // a bound: shown in the rows that use it
        const Result* r = find(f.name);
        if (!r) continue;  // filtered out
        Row row;
        row.cells[0] = f.name;
        row.cells[1] = timeText(r->nsPerIter / f.units) + "/" + f.unit;
        row.cells[2] = rateText(f.units * 1e9 / r->nsPerIter);
        row.cells[3] = r->allocs == 0 ? "0" : fmt("%.3g", r->allocs);
        std::string boundName = f.bound;
        const Result* b = find(f.bound);
        // The bound's time is divided by its own units, which may differ from the figure's, so a
        // bound that was never registered as a figure shows "-".
        const Figure* bf = figureNamed(f.bound);
        row.cells[4] = boundName;
        row.cells[5] = b && bf ? timeText(b->nsPerIter / bf->units) + "/" + bf->unit : "-";
        row.cells[6] = ratioWith(r, f.bound);
        if (r->bestNs > 0 && b && b->bestNs > 0) row.cells[6] += fmt(" [best %.3f]", r->bestNs / b->bestNs);
        if (!f.bound2.empty()) row.cells[6] += " (" + ratioWith(r, f.bound2) + " to " + f.bound2 + ")";
        bool met = true;
        std::string why;
        if (f.target > 0) {
            // Targets below 1 need significant digits: 1/7.85 prints as 0.127, where two decimals
            // would round it to 0.13.
            row.cells[7] = fmt(f.target < 1 ? "<= %.3g" : "<= %.2f", f.target);
            // A target whose bound has no time counts as missed, so filtering out a bound cannot
            // make its figure pass.
            if (!b || !(b->nsPerIter > 0)) {
                met = false;
                why = "bound not run";
            } else if (r->nsPerIter / b->nsPerIter > f.target) {
                met = false;
                why = "ratio";
            }
        }
        if (f.noAlloc) {
            row.cells[7] += row.cells[7].empty() ? "no alloc" : ", no alloc";
            // An average above 0 fails, however small. The reason is joined to an earlier one, as
            // in "ratio, allocates".
            if (r->allocs > 0) {
                met = false;
                why += why.empty() ? "allocates" : ", allocates";
            }
        }
        row.cells[8] = (f.target > 0 || f.noAlloc) ? (met ? "yes" : "NO (" + why + ")") : "";
        if (!met) missed.push_back(f.name + ": " + why);
        // Has to come before the line below, whose operator[] creates the section and would make
        // count() nonzero.
        if (!bySection.count(f.section)) order.push_back(f.section);
        bySection[f.section].push_back(row);
    }

    std::ostringstream text, md;
    std::string cpu = cpuName();
    text << "\n==== kv_bench summary ====\n";
    text << "CPU: " << cpu << " (" << fmt("%.0f", rep.mhz()) << " MHz as Google Benchmark reads it)\n";
    text << "build: " << KV_BENCH_BUILD_TYPE << ", compiler " << __VERSION__ << "\n";
    md << "CPU: " << cpu << " (" << fmt("%.0f", rep.mhz()) << " MHz as Google Benchmark reads it); build "
       << KV_BENCH_BUILD_TYPE << ", compiler " << __VERSION__ << ".\n";
    for (const std::string& sec : order) {
        const auto& rows = bySection[sec];
        size_t w[9];
        for (int c = 0; c < 9; ++c) {
            // The width is the largest of the heading and the cells, so the padding subtractions
            // further down cannot go below zero.
            w[c] = std::strlen(kHeads[c]);
            for (const Row& r : rows) w[c] = std::max(w[c], r.cells[c].size());
        }
        text << "\n"
             << sec << "\n";
        md << "\n### " << sec << "\n\n|";
        for (int c = 0; c < 9; ++c) {
            text << (c ? "  " : "") << kHeads[c] << std::string(w[c] - std::strlen(kHeads[c]), ' ');
            md << " " << kHeads[c] << " |";
        }
        text << "\n";
        md << "\n|";
        // Number columns are aligned right; the figure, bound, target and met columns hold text
        // and stay left.
        for (int c = 0; c < 9; ++c) md << (c >= 1 && c <= 6 && c != 4 ? "---:|" : "---|");
        md << "\n";
        for (const Row& r : rows) {
            md << "|";
            for (int c = 0; c < 9; ++c) {
                text << (c ? "  " : "") << r.cells[c] << std::string(w[c] - r.cells[c].size(), ' ');
                md << " " << (r.cells[c].empty() ? " " : r.cells[c]) << " |";
            }
            text << "\n";
            md << "\n";
        }
    }
    text << "\n";
    md << "\n";
    if (!skipped().empty()) {
        text << "Skipped (class not loadable):\n";
        md << "Skipped (class not loadable):\n\n";
        for (const std::string& s : skipped()) {
            text << "  " << s << "\n";
            md << "- " << s << "\n";
        }
        md << "\n";
    }
    if (!notes().empty()) {
        text << "Notes:\n";
        md << "Notes:\n\n";
        for (const std::string& s : notes()) {
            text << "  " << s << "\n";
            md << "- " << s << "\n";
        }
        md << "\n";
    }
    // Covers only figures that have a bound and a result in this run; skipped and filtered ones do
    // not count either way.
    if (missed.empty()) {
        text << "Every target run here is met.\n";
        md << "Every target run here is met.\n";
    } else {
        text << "Targets not met:\n";
        md << "Targets not met:\n\n";
        for (const std::string& m : missed) {
            text << "  " << m << "\n";
            md << "- " << m << "\n";
        }
    }
    std::fputs(text.str().c_str(), stdout);
    if (!markdownPath.empty()) {
        std::ofstream out(markdownPath);
        out << md.str();
        if (!out) std::fprintf(stderr, "kv_bench: cannot write %s\n", markdownPath.c_str());
    }
}

}  // namespace

}  // namespace kvbench

int main(int argc, char** argv) {
    std::string markdown, bounds;
    std::vector<char*> args;
    // The suite's own flags are taken out here, since the library would report them as
    // unrecognized and end the program. argv[0] is kept without being compared.
    for (int i = 0; i < argc; ++i) {
        const char* flag = "--kv_markdown=";
        const char* boundsFlag = "--kv_bounds=";
        if (i > 0 && std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            markdown = argv[i] + std::strlen(flag);
        else if (i > 0 && std::strncmp(argv[i], boundsFlag, std::strlen(boundsFlag)) == 0)
            bounds = argv[i] + std::strlen(boundsFlag);
        else
            args.push_back(argv[i]);
    }
    // Counted before the null terminator is added, so that it is not taken for an argument.
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

    kvbench::host();
    kvbench::registerFilters();
    kvbench::registerControls();
    kvbench::registerRuntime();
    kvbench::registerLanes();

    // Needs the registrations above but no results, so it lists filtered-out figures too.
    if (!bounds.empty()) kvbench::writeBounds(bounds);

    kvbench::Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Results sit in the shared map; the reporter supplies only the clock rate. Missed targets
    // appear in the text alone and leave the exit status at 0.
    kvbench::summary(reporter, markdown);
    benchmark::Shutdown();
    return 0;
}
