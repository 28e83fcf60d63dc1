// The soak run: each filter for ten minutes of audio (by default) in every
// way its parameters can arrive and every update mode, with the cutoff or
// centre sweeping 0 Hz .. sr and back (a triangle, period 60 s) and Q
// sweeping 0 .. 1000 (1000·tri², period 47 s), fed full-scale white noise.
//
// For every output sample it checks that the sample is finite, and while
// the parameters are inside the design's stable range (and have been for
// the last 2048 samples) that |y| stays within the filter's gain: the
// largest Σ|h[n]| of the design over a grid of stable parameters, plus 5%
// for the sweep. It reports, per filter and mode, the minutes run, the
// non-finite samples, the largest |y| inside the stable range over that
// bound, and the largest |y| anywhere in dB over the input's peak.
//
//   kv_soak [--minutes M] [--sr HZ] [--vs N] [--only TEXT]
//
// Exit status 1 when a check failed, 2 on a usage error.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kv/runner.hpp"
#include "kv/runtime.hpp"
#include "reference.hpp"

namespace {

double triangle(double t, double period) {
    double p = std::fmod(t / period, 1.0);
    return p < 0.5 ? 2 * p : 2 - 2 * p;
}

struct Outcome {
    double minutes = 0;
    long nonFinite = 0;
    double worstInside = 0;      // max |y| / (bound · peak) inside the stable range
    double worstDb = -INFINITY;  // max |y| anywhere, dB over the input's peak
    double worstAt = 0;          // seconds into the run of worstInside
    double loudestAt = 0;        // seconds into the run of worstDb
    bool ran = false;
    std::string why;
};

Outcome soak(const kvref::Filter& f, const kvref::Route& m, double minutes, float sr, int vs, double bound) {
    Outcome o;
    kv::Host& host = kv::Host::get();
    std::string text = std::string(f.box) + (f.inlets == 3 ? " 1000 2" : " 1000");
    auto made = host.newBox(text);
    if (!made) {
        o.why = made.error;
        return o;
    }
    kv::Box& box = *made.value;
    if (m.quality >= 0) box.send("quality " + std::to_string(m.quality));
    std::vector<bool> connected = {true, m.centre};
    if (f.inlets == 3) connected.push_back(m.q);
    kv::RunOptions how;
    how.sr = sr;
    how.vs = vs;
    auto r = kv::Runner::start(box, connected, how);
    if (!r) {
        o.why = r.error;
        return o;
    }
    kv::Runner& runner = *r.value;
    float* in[3] = {runner.in(0), runner.in(1), f.inlets == 3 ? runner.in(2) : nullptr};
    const float* out = runner.out(0);
    o.ran = true;
    host.clearEvents();

    const long total = static_cast<long>(minutes * 60.0 * sr);
    const double peak = 1.0;
    unsigned seed = 12345;
    long stableFor = 0;
    double worst = 0;
    for (long start = 0; start < total; start += vs) {
        double t0 = static_cast<double>(start) / sr;
        float fc0 = static_cast<float>(sr * triangle(t0, 60.0));
        float q0 = static_cast<float>(1000.0 * std::pow(triangle(t0, 47.0), 2.0));
        if (!m.centre) box.sendFloat(1, fc0);
        if (f.inlets == 3 && !m.q) box.sendFloat(2, q0);
        std::vector<char> inside(static_cast<size_t>(vs));
        for (int i = 0; i < vs; ++i) {
            double t = static_cast<double>(start + i) / sr;
            float fc = m.centre ? static_cast<float>(sr * triangle(t, 60.0)) : fc0;
            float q = m.q ? static_cast<float>(1000.0 * std::pow(triangle(t, 47.0), 2.0)) : q0;
            seed = seed * 1664525u + 1013904223u;
            in[0][i] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
            in[1][i] = fc;
            if (f.inlets == 3) in[2][i] = q;
            stableFor = kvref::stable(f.design, fc, q, sr) ? stableFor + 1 : 0;
            inside[static_cast<size_t>(i)] = stableFor > 2048;
        }
        runner.tick();
        for (int i = 0; i < vs; ++i) {
            double y = std::fabs(static_cast<double>(out[i]));
            if (!std::isfinite(y)) {
                ++o.nonFinite;
                continue;
            }
            if (y > 0 && 20 * std::log10(y / peak) > o.worstDb) {
                o.worstDb = 20 * std::log10(y / peak);
                o.loudestAt = static_cast<double>(start + i) / sr;
            }
            if (inside[static_cast<size_t>(i)] && y / (bound * peak) > worst) {
                worst = y / (bound * peak);
                o.worstAt = static_cast<double>(start + i) / sr;
            }
        }
        if ((start / vs) % 4096 == 0) host.clearEvents();
    }
    o.worstInside = worst;
    o.minutes = static_cast<double>(total) / sr / 60.0;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    float sr = 44100.0f;
    int vs = 64;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc)
            minutes = std::atof(argv[++i]);
        else if (a == "--sr" && i + 1 < argc)
            sr = static_cast<float>(std::atof(argv[++i]));
        else if (a == "--vs" && i + 1 < argc)
            vs = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr, "usage: kv_soak [--minutes M] [--sr HZ] [--vs N] [--only TEXT]\n");
            return 2;
        }
    }
    if (!(minutes > 0) || !(sr > 0) || vs < 1 || vs > 4096) {
        std::fprintf(stderr, "kv_soak: minutes, sample rate and vector size (1 .. 4096) must be positive\n");
        return 2;
    }
    kv::Host::get().setKeepEvents(false);
    std::printf("| filter | mode | minutes | non-finite | max y in range / gain | gain | loudest, dB over input | at, s | run time, s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    bool failed = false;
    for (const kvref::Filter& f : kvref::kFilters) {
        if (!only.empty() && std::string(f.label).find(only) == std::string::npos) continue;
        double bound = kvref::gainBound(f.design, sr) * 1.05;
        for (const kvref::Route& m : kvref::routes(f)) {
            auto t0 = std::chrono::steady_clock::now();
            Outcome o = soak(f, m, minutes, sr, vs, bound);
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!o.ran) {
                std::printf("| %s | %s | skipped: %s | | | | | | |\n", f.label, m.name.c_str(), o.why.c_str());
                continue;
            }
            bool bad = o.nonFinite > 0 || o.worstInside > 1.0;
            failed = failed || bad;
            std::printf("| %s | %s | %.1f | %ld | %.3f%s | %.3f | %+.1f | %.3f | %.1f |\n", f.label, m.name.c_str(),
                        o.minutes, o.nonFinite, o.worstInside, o.worstInside > 1.0 ? " FAIL" : "", bound / 1.05, o.worstDb,
                        o.loudestAt, secs);
            if (o.worstInside > 1.0)
                std::printf("|   | in range, largest at %.3f s | | | | | | | |\n", o.worstAt);
            std::fflush(stdout);
        }
    }
    return failed ? 1 : 0;
}
