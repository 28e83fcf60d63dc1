// The performance suite's shared parts: the figures and their bounds, the
// allocation counter, and boxes and chains made the way the host makes them.
//
// Every timed figure names the benchmark that is its bound: the same
// arithmetic written as a plain loop (or the host call it must at least
// make). After the run the summary prints each figure as a ratio to its
// bound, next to the target it has to meet.
#pragma once

#include <algorithm>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kv/runtime.hpp"

namespace kvbench {

// ---------------------------------------------------------------- allocations

// Calls of malloc, calloc, realloc and the aligned allocators made so far
// by the whole process (operator new included: it allocates through
// malloc). The bench binary replaces the allocator to count them.
long allocations();

// ---------------------------------------------------------------- figures

struct Figure {
    std::string name;      // the benchmark's name
    std::string bound;     // the benchmark that is its bound; empty: none
    std::string bound2;    // a second bound, shown beside the first; may be empty
    double units = 1;      // samples (or calls) per iteration
    std::string unit;      // "sample", "bang", "message", "vector"
    double target = 0;     // largest ratio to the bound that meets the target; 0: none
    std::string section;   // heading of the summary table
    bool noAlloc = false;  // the timed loop must not allocate
};

// Bounds are registered as figures too (without a bound of their own), so
// that the summary can show their times.
void addFigure(const Figure& f);
const std::vector<Figure>& figures();

// A class that could not be loaded: its benchmarks are left out, and the
// summary says so.
void skip(const std::string& what, const std::string& why);
const std::vector<std::string>& skipped();

// A line for the summary (and stderr at once): a bound found not to match
// its plug-in, a figure that could not be checked.
void note(const std::string& line);
const std::vector<std::string>& notes();

// Registers a benchmark under name running fn, and its figure.
// KV_BENCH_ITERATIONS=N runs every figure exactly N iterations (0: as
// Google Benchmark decides), for instruction counts under callgrind.
long fixedIterations();

template <class Fn>
void add(const Figure& f, Fn fn) {
    addFigure(f);
    auto* b = benchmark::RegisterBenchmark(f.name.c_str(), fn)->Unit(benchmark::kNanosecond);
    // the fastest repetition: the machine's other work only ever adds time
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    if (long n = fixedIterations()) b->Iterations(n);
}

// The counters every benchmark reports: time per unit (the inverse rate),
// units per second and allocations per iteration inside the timed loop.
void report(benchmark::State& state, double units, long allocsBefore);

// ---------------------------------------------------------------- the host

// The host with its event log off and no sink, as a patch runs: outlet
// calls then record nothing and allocate nothing.
kv::Host& host();

// Loads the class of the box text and makes the box; on failure returns
// null and puts the reason in *why.
std::unique_ptr<kv::Box> tryBox(const std::string& text, std::string* why);

// Deterministic white noise in [-amp, amp].
std::vector<float> noise(size_t n, uint32_t seed, float amp = 0.5f);

// Flush-to-zero and denormals-are-zero for the life of the guard, as the
// host's audio thread holds them around its run; the bounds run under it
// too, so that both sides see the same floating-point mode.
using FlushDenormals = kv::DenormalScope;

// ---------------------------------------------------------------- suites

void registerFilters();
void registerControls();
void registerRuntime();
void registerLanes();

// Vector sizes every signal figure is measured at; targets apply at 64
// (and the number-driven filters' at 8).
inline const int kSizes[] = {1, 8, 64, 512};
constexpr int kTargetSize = 64;

}  // namespace kvbench
