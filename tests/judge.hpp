// How the filters' tests judge a run, in one place.
//
// Settings: a set whose 32-bit coefficients are more than 1 dB off their
// design where the design passes (DC, the cutoff, the centre, sr/2), or
// that rounds unstable, or whose parameters lie outside the design's range,
// is "off": the filter realises it within 0.5 dB of the design's closed-form
// gain there. Every other set is the 32-bit recursion bit for bit.
//
// Changes: each run of 64 samples is measured by its largest |output|
// against two levels, the well-behaved filter's (kvref/wellbehaved.hpp)
// largest |output| within ±20 ms ("env") and the input's largest |sample| in
// the 50 ms up to the run's end ("in"). The recursion is sane where every
// run is within max(2 env, 4 in) (+6 dB, +12 dB); there the filter is the
// recursion bit for bit. The filter is always finite and every run within
// max(4 env, 8 in) (+12 dB, +18 dB); where it departs from the recursion it
// is no farther from the well-behaved filter (RMS over the 200 ms after the
// first departure) than the recursion is, and no run is held flat at a bound.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kvref/crossover.hpp"
#include "kvref/design.hpp"
#include "kvref/sos.hpp"
#include "kvref/wellbehaved.hpp"
#include "kv/runtime.hpp"
#include "support.hpp"

namespace judge {

using kvref::Design;
using kvref::Signal;
using kvref::Sos2;
using kvref::Wide;

inline double dB(double ratio) { return 20 * std::log10(ratio); }

inline uint32_t bitsOf(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline bool isCrossover(Design d) { return d == Design::CrossLow || d == Design::CrossHigh; }

inline Design designOf(Sos2 k) {
    switch (k) {
    case Sos2::Lowpass: return Design::Lowpass;
    case Sos2::Highpass: return Design::Highpass;
    case Sos2::Bandpass: return Design::Bandpass;
    default: return Design::Bandreject;
    }
}

inline Sos2 sosOf(Design d) {
    return d == Design::Lowpass ? Sos2::Lowpass : d == Design::Highpass ? Sos2::Highpass
                                              : d == Design::Bandpass   ? Sos2::Bandpass
                                                                        : Sos2::Bandreject;
}

// ---------------------------------------------------------------- settings

// A point where a design passes: w radians a sample, the design's gain there.
struct GainPoint {
    const char* what;
    double w, design;
};

// The pass points of a design at f (the crossover's at the frequency it holds).
inline std::vector<GainPoint> gainPoints(Design d, double f, double sr) {
    const double pi = kvref::kPi, half = std::sqrt(0.5);
    const double at = 2 * pi * (isCrossover(d) ? kvref::crossoverHeld(f, sr) : f) / sr;
    switch (d) {
    case Design::Lowpass: return {{"DC", 0, 1}, {"cutoff", at, half}};
    case Design::Highpass: return {{"cutoff", at, half}, {"sr/2", pi, 1}};
    case Design::Bandpass: return {{"centre", at, 1}};
    case Design::Bandreject: return {{"DC", 0, 1}, {"sr/2", pi, 1}};
    case Design::CrossLow: return {{"DC", 0, 1}, {"crossover", at, 0.5}};
    default: return {{"crossover", at, 0.5}, {"sr/2", pi, 1}};
    }
}

// |H(e^jw)| of the crossover's double set, summed in long double: at the
// lowest frequencies 1 + b1 + .. + b4 is far below the weights' rounding.
inline double crossoverSetGain(const kvref::Lr4& k, double w) {
    using C = std::complex<long double>;
    const C z = std::polar(1.0L, static_cast<long double>(-w));
    const long double a[5] = {k.a0, k.a1, k.a2, k.a3, k.a4}, b[5] = {1, k.b1, k.b2, k.b3, k.b4};
    C num = 0, den = 0, p = 1;
    for (int i = 0; i < 5; ++i, p *= z) num += a[i] * p, den += b[i] * p;
    return static_cast<double>(std::abs(num / den));
}

// The gain of the set the reference recursion runs for these parameters,
// NaN where that set is not a stable filter.
inline double setGain(Design d, float f, float q, double sr, double w) {
    if (isCrossover(d)) return crossoverSetGain(kvref::crossoverSet(f, sr, d == Design::CrossLow), w);
    const kvref::Sos k = kvref::sosSet(sosOf(d), f, q, static_cast<float>(sr));
    if (!kvref::stable(k)) return std::numeric_limits<double>::quiet_NaN();
    return kvref::gainAt(k, w);
}

// An "off" setting: outside the design's range, or one whose 32-bit set
// (the crossover's: double set) is unstable or more than 1 dB off its
// design at a point where the design passes.
inline bool offDesign(Design d, float f, float q, double sr) {
    if (!isCrossover(d) && !kvref::stable(d, f, q, sr)) return true;
    for (const GainPoint& p : gainPoints(d, f, sr))
        if (!(std::fabs(dB(setGain(d, f, q, sr, p.w) / p.design)) <= 1.0)) return true;
    return false;
}

// Samples for the design's slowest pole to fall by 100 dB (at most a minute).
inline size_t settleSamples(Design d, double f, double q, double sr) {
    const double n = kvref::settle(kvref::design(d, f, q, sr)) * 100.0 / 60.0;
    return static_cast<size_t>(std::min(n, 60.0 * sr)) + 64;
}

// cos(w·n), for w = π the alternating ±1 exactly.
inline Signal tone(size_t n, double w) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = w == kvref::kPi ? (i % 2 ? -1.0f : 1.0f) : static_cast<float>(std::cos(w * static_cast<double>(i)));
    return s;
}

// The steady gain at w of y, from sample `from` on: a least-squares fit of
// a·cos(wn) + b·sin(wn) (at 0 the mean, at π the alternating mean).
inline double steadyGain(const Signal& y, size_t from, double w) {
    if (w == 0 || w == kvref::kPi) {
        double s = 0;
        for (size_t i = from; i < y.size(); ++i) s += (w == 0 || i % 2 == 0 ? 1.0 : -1.0) * y[i];
        return std::fabs(s / static_cast<double>(y.size() - from));
    }
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (size_t i = from; i < y.size(); ++i) {
        const double c = std::cos(w * static_cast<double>(i)), s = std::sin(w * static_cast<double>(i));
        cc += c * c, ss += s * s, cs += c * s, yc += y[i] * c, ys += y[i] * s;
    }
    const double det = cc * ss - cs * cs, a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    return std::hypot(a, b);
}

// A tone's length for a gain measurement at w: the design's settling, then a
// window of two periods or 0.1 s, in whole vectors of 64.
struct Measure {
    size_t n, window;
};
inline Measure measureFor(Design d, double f, double q, double sr, double w) {
    const size_t from = settleSamples(d, f, q, sr);
    const double period = w > 0 && w < kvref::kPi ? 2 * kvref::kPi / w : 1;
    const size_t window = static_cast<size_t>(std::min(std::max(2 * period, 0.1 * sr), 10 * sr));
    return {(from + window + 63) / 64 * 64, window};
}

// measureFor, at most 2 s or two windows long: the narrowest bands and the
// lowest cutoffs are judged against the design's own start from rest
// (offTheDesign).
inline Measure measureFromRest(Design d, double f, double q, double sr, double w) {
    Measure m = measureFor(d, f, q, sr, w);
    m.n = std::min(m.n, (std::max(static_cast<size_t>(2 * sr), 2 * m.window) + 63) / 64 * 64);
    return m;
}

// The double design's direct form, for a fixed setting.
template <class In>
Wide directForm(const kvref::Transfer& t, const In& in) {
    Wide y(in.size());
    double x1 = 0, x2 = 0, x3 = 0, x4 = 0, y1 = 0, y2 = 0, y3 = 0, y4 = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const double x = in[i];
        const double v = t.b[0] * x + t.b[1] * x1 + t.b[2] * x2 + t.b[3] * x3 + t.b[4] * x4 - t.a[1] * y1 -
                         t.a[2] * y2 - t.a[3] * y3 - t.a[4] * y4;
        x4 = x3, x3 = x2, x2 = x1, x1 = x, y4 = y3, y3 = y2, y2 = y1, y1 = v;
        y[i] = v;
    }
    return y;
}

// The design a second-order filter realises for parameters outside its
// range: a cutoff or centre at or below 0 Hz (or NaN) acts as 1e-4·sr, a
// cutoff at or above sr/2 as 0.495·sr, a band's centre above 0.495·sr
// (where its response at sr/2 would take seconds to settle) as 0.495·sr;
// a band's width, the held centre over Q, at or below 0 Hz acts as
// 2^-21·sr/π, one at or past sr/2 as 0.495·sr, and a Q at or below 0 (or
// NaN) gives that widest band. Parameters inside the range stay as they
// are. A denormal parameter is 0, as the hosts read it.
struct Held {
    double f, q;
};
inline Held held(Design d, float f, float q, double sr) {
    if (std::fabs(f) < FLT_MIN) f = 0;  // a host flushes denormals: 1e-40 Hz reads as 0
    if (std::fabs(q) < FLT_MIN) q = 0;
    auto edge = [&](double v, double low) { return !(v > 0) ? low : v >= sr / 2 ? 0.495 * sr
                                                                                : v; };
    if (d == Design::Lowpass || d == Design::Highpass) return {edge(f, 1e-4 * sr), 0};
    const double fh = std::min(edge(f, 1e-4 * sr), 0.495 * sr);
    const double width = q > 0 ? edge(fh / static_cast<double>(q), 0x1p-21 * sr / kvref::kPi) : 0.495 * sr;
    return {fh, fh / width};
}

// How far (dB) a filter's output on tone(n, w) is from the design's own
// output on it, by their gains over the last `window` samples: once the
// design has settled, its closed-form gain at w.
inline double offTheDesign(const Signal& ours, const kvref::Transfer& t, double w, size_t window) {
    const Signal in = tone(ours.size(), w);
    const Wide want = directForm(t, in);
    const Signal wantF(want.begin(), want.end());
    const size_t from = ours.size() - window;
    return dB(steadyGain(ours, from, w) / steadyGain(wantF, from, w));
}

// ---------------------------------------------------------------- the well-behaved filter on a path

// f(i), q(i): the parameter samples of index i.
using Path = std::function<float(size_t)>;

inline Wide wellBehaved(Sos2 kind, const Path& f, const Path& q, double sr, const Signal& in, int mode, int vs) {
    kvref::Svf s;
    return kvref::runWellBehaved(
        kind, [&](size_t i) { return kvref::svfSet(kind, f(i), q(i), sr); }, in, mode, vs, s);
}

// How much farther (dB) a box of class `cls` strays from its input than
// the well-behaved filter does, after it is settled at 1000 Hz (Q 2) on an
// input every setting of its design passes with gain 1 and no phase (DC
// for the lowpass and the band-reject filter, ±1 at sr/2 for the
// highpass) and is then sent the numbers f (and q): each measured by its
// largest |output − input| over the 100 vectors after the jump. A state
// carried without a step of its own strays no farther than the
// well-behaved filter's own transient.
inline double stepAcrossAJump(const char* cls, Design d, float f, float q) {
    auto box = kvtest::make(cls);
    const bool band = d == Design::Bandpass || d == Design::Bandreject;
    box->sendFloat(1, 1000);
    if (band) box->sendFloat(2, 2);
    std::vector<bool> connected = {true, false};
    if (band) connected.push_back(false);
    kvtest::Runner runner(*box, connected);
    const Signal in = tone(64, d == Design::Highpass ? kvref::kPi : 0);
    for (int v = 0; v < 100; ++v) runner.tick({in});
    box->sendFloat(1, f);
    if (band) box->sendFloat(2, q);
    double worst = 0;
    for (int v = 0; v < 100; ++v) {
        const Signal y = runner.tick({in});
        for (size_t i = 0; i < y.size(); ++i) {
            const double dev = std::fabs(static_cast<double>(y[i]) - in[i]);
            worst = std::isfinite(dev) ? std::max(worst, dev) : INFINITY;
        }
    }
    const size_t jump = 100 * 64;
    Signal whole(2 * jump);
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = in[i % 64];
    const Wide wb = wellBehaved(
        sosOf(d), [&](size_t i) { return i < jump ? 1000.0f : f; }, [&](size_t i) { return i < jump ? 2.0f : q; },
        44100.0, whole, 0, 64);
    double wbWorst = 0;
    for (size_t i = jump; i < whole.size(); ++i) wbWorst = std::max(wbWorst, std::fabs(wb[i] - whole[i]));
    return dB(1 + worst) - dB(1 + wbWorst);
}

inline Wide wellBehavedCrossover(bool low, const Path& f, double sr, const Signal& in, int vs) {
    kvref::SvfCrossover s;
    return kvref::runWellBehavedCrossover([&](size_t i) { return static_cast<double>(f(i)); }, low, sr, in, vs, s);
}

// ---------------------------------------------------------------- the reference recursion on a path

// kvref's 32-bit sets and direct form on the parameter samples, in the
// update mode (0 per vector, 1 interpolated, 2 per sample).
inline Signal recursion(Sos2 kind, const Path& f, const Path& q, float sr, const Signal& in, int mode, int vs) {
    return kvref::runDriven([&](size_t i) { return kvref::sosSet(kind, f(i), q(i), sr); }, kvref::rampOf(kind), in,
                            mode, vs);
}

// The crossover's double set and fourth-order recursion, the frequency read
// at each vector's first sample.
inline Signal recursionCrossover(bool low, const Path& f, double sr, const Signal& in, int vs) {
    kvref::Lr4Recursion r;
    Signal out(in.size());
    const size_t n = static_cast<size_t>(vs);
    for (size_t start = 0; start + n <= in.size(); start += n) {
        const kvref::Lr4 k = kvref::crossoverSet(f(start), sr, low);
        for (size_t i = start; i < start + n; ++i) out[i] = r.step(k, in[i]);
    }
    return out;
}

// Whether any set the recursion makes on the path comes from an off
// setting: the vectors' first samples, interpolated their last too, per
// sample every fourth sample and each vector's ends.
inline bool involvesOff(Design d, const Path& f, const Path& q, double sr, size_t n, int mode, int vs) {
    uint32_t lastF = ~0u, lastQ = ~0u;
    bool last = false;
    auto check = [&](size_t i) {
        const float fi = f(i), qi = q(i);
        if (bitsOf(fi) == lastF && bitsOf(qi) == lastQ) return last;
        lastF = bitsOf(fi), lastQ = bitsOf(qi);
        return last = offDesign(d, fi, qi, sr);
    };
    const size_t v = static_cast<size_t>(vs);
    for (size_t start = 0; start + v <= n; start += v) {
        if (check(start)) return true;
        if (mode == 1 && check(start + v - 1)) return true;
        if (mode == 2) {
            for (size_t i = start; i < start + v; i += 4)
                if (check(i)) return true;
            if (check(start + v - 1)) return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- changes

constexpr size_t kRun = 64;
// Below this the output is taken as silence: a decaying tail's last
// roundings are nobody's burst.
constexpr double kFloor = 1e-5;

template <class T>
std::vector<double> runPeaks(const std::vector<T>& y) {
    std::vector<double> p((y.size() + kRun - 1) / kRun, 0.0);
    for (size_t i = 0; i < y.size(); ++i) {
        const double a = std::fabs(static_cast<double>(y[i]));
        p[i / kRun] = std::isfinite(a) ? std::max(p[i / kRun], a) : INFINITY;
    }
    return p;
}

// For each run, the largest value among the runs that overlap samples
// [run start − before, run end + after].
inline std::vector<double> windowMax(const std::vector<double>& peaks, size_t before, size_t after) {
    std::vector<double> w(peaks.size());
    for (size_t r = 0; r < peaks.size(); ++r) {
        const size_t from = r * kRun >= before ? (r * kRun - before) / kRun : 0;
        const size_t to = std::min(peaks.size() - 1, (r * kRun + kRun - 1 + after) / kRun);
        double m = 0;
        for (size_t j = from; j <= to; ++j) m = std::max(m, peaks[j]);
        w[r] = m;
    }
    return w;
}

// Runs of at least 8 equal nonzero samples above 1e-3 in ours where neither
// the reference's same samples are all equal nor the well-behaved filter's
// stay within 1e-4 of that value (a lowpass fed DC is flat by right).
inline int heldFlat(const Signal& ours, const Signal& ref, const Wide& wb) {
    int events = 0;
    for (size_t i = 0; i < ours.size();) {
        size_t j = i;
        while (j + 1 < ours.size() && bitsOf(ours[j + 1]) == bitsOf(ours[i])) ++j;
        if (j - i + 1 >= 8 && std::fabs(ours[i]) > 1e-3f && std::isfinite(ours[i])) {
            bool refFlat = true, wbFlat = true;
            for (size_t k = i + 1; k <= j && refFlat; ++k) refFlat = bitsOf(ref[k]) == bitsOf(ref[i]);
            for (size_t k = i; k <= j && k < wb.size() && wbFlat; ++k)
                wbFlat = std::fabs(wb[k] - ours[i]) <= 1e-4 * std::fabs(ours[i]);
            if (!refFlat && !wbFlat) ++events;
        }
        i = j + 1;
    }
    return events;
}

inline double rmsDiff(const Signal& y, const Wide& wb, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) {
        const double d = static_cast<double>(y[i]) - wb[i];
        if (!std::isfinite(d)) return INFINITY;
        s += d * d;
    }
    return to > from ? std::sqrt(s / static_cast<double>(to - from)) : 0.0;
}

// What the per-run measures say about one run of the filter ("ours")
// beside the reference recursion and the well-behaved filter.
struct Judgement {
    bool exact = true;    // ours is the recursion bit for bit
    bool finite = true;   // ours
    bool refSane = true;  // every run of the recursion within max(2 env, 4 in)
    bool refRunaway = false;
    bool within = true;  // every run of ours within max(4 env, 8 in)
    size_t firstDiff = 0;
    double rmsOurs = 0, rmsRef = 0;    // from the well-behaved filter, 200 ms after firstDiff
    double over = -INFINITY;           // ours' loudest run over max(env, in), dB
    double overAt = 0;                 // seconds
    double refOver = -INFINITY;        // the recursion's, likewise
    double loudest[4] = {0, 0, 0, 0};  // at ours' loudest run: ours, the recursion, env, in
    int flat = 0;                      // runs of ours held flat where the recursion is not
    double inPeak = 0;                 // the input's largest |sample|

    // no farther from the well-behaved filter than the recursion, within
    // 5 % or -60 dB of the input's peak: what is left there is rounding and
    // one realisation's transient against another's, nothing a listener
    // tells apart
    bool closer() const { return rmsOurs <= 1.05 * rmsRef + 1e-3 * inPeak; }

    // The rule for changes. `excused`: the recursion need not be kept even
    // where it is sane (an off setting is involved, or the crossover carries
    // its state its own way).
    bool holds(bool excused = false) const { return why(excused).empty(); }

    // What breaks the rule, empty if nothing does.
    std::string why(bool excused = false) const {
        if (!finite) return "non-finite output";
        if (!within) return "a run louder than max(4 env, 8 in)";
        if (flat) return "held flat where the recursion is not";
        if (exact) return "";
        if (refSane && !excused) return "departs from the recursion while it is sane";
        if (!closer()) return "farther from the well-behaved filter than the recursion";
        return "";
    }
};

inline Judgement judge(const Signal& in, const Signal& ours, const Signal& ref, const Wide& wb, double sr) {
    Judgement j;
    const size_t n = std::min({in.size(), ours.size(), ref.size(), wb.size()});
    j.flat = heldFlat(ours, ref, wb);
    j.exact = ours.size() == ref.size() && std::memcmp(ours.data(), ref.data(), n * sizeof(float)) == 0;
    const size_t ms20 = static_cast<size_t>(0.02 * sr), ms50 = static_cast<size_t>(0.05 * sr);
    const std::vector<double> env = windowMax(runPeaks(wb), ms20, ms20);
    const std::vector<double> inLevel = windowMax(runPeaks(in), ms50, 0);
    const std::vector<double> o = runPeaks(ours), r = runPeaks(ref);
    for (float v : in) j.inPeak = std::max(j.inPeak, static_cast<double>(std::fabs(v)));
    for (size_t k = 0; k < std::min({env.size(), inLevel.size(), o.size(), r.size()}); ++k) {
        if (!(r[k] <= std::max({2 * env[k], 4 * inLevel[k], kFloor}))) j.refSane = false;
        if (!(r[k] <= std::max(4 * env[k], kFloor)) && !(r[k] <= std::max(8 * inLevel[k], kFloor))) j.refRunaway = true;
        if (!std::isfinite(o[k])) j.finite = false;
        if (!(o[k] <= std::max({4 * env[k], 8 * inLevel[k], kFloor}))) j.within = false;
        const double level = std::max({env[k], inLevel[k], kFloor});
        const double over = dB(o[k] / level);
        if (over > j.over) {
            j.over = over, j.overAt = static_cast<double>(k * kRun) / sr;
            j.loudest[0] = o[k], j.loudest[1] = r[k], j.loudest[2] = env[k], j.loudest[3] = inLevel[k];
        }
        j.refOver = std::max(j.refOver, dB(r[k] / level));
    }
    while (j.firstDiff < n && bitsOf(ours[j.firstDiff]) == bitsOf(ref[j.firstDiff])) ++j.firstDiff;
    const size_t to = std::min(n, j.firstDiff + static_cast<size_t>(0.2 * sr));
    j.rmsOurs = rmsDiff(ours, wb, j.firstDiff, to);
    j.rmsRef = rmsDiff(ref, wb, j.firstDiff, to);
    return j;
}

// The numbers behind a judgement, for a failure message.
inline std::string report(const Judgement& j) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "%s; recursion %s%s; loudest run %+.1f dB over max(env, in) at %.3f s (ours %.3g, recursion %.3g, "
                  "env %.3g, in %.3g), recursion's loudest %+.1f dB; first departure at sample %zu; RMS from the "
                  "well-behaved filter: ours %.3g, recursion %.3g; held flat %d",
                  j.exact ? "exact" : "departs", j.refSane ? "sane" : "not sane", j.refRunaway ? " (runaway)" : "",
                  j.over, j.overAt, j.loudest[0], j.loudest[1], j.loudest[2], j.loudest[3], j.refOver, j.firstDiff,
                  j.rmsOurs, j.rmsRef, j.flat);
    return buf;
}

// A filter's output on a parameter path, judged by the rule for changes
// beside the recursion and the well-behaved filter on the same path. For
// the crossover q is not read and mode is 0 (a set per vector).
struct PathVerdict {
    Judgement j;
    bool excused = false;  // an off setting on the path, or the crossover's own carry
    bool holds() const { return j.holds(excused); }
    std::string why() const { return j.why(excused) + " (" + report(j) + ")"; }
};

inline PathVerdict judgePath(Design d, const Path& f, const Path& q, double sr, int mode, int vs, const Signal& in,
                             const Signal& ours) {
    PathVerdict v;
    kv::DenormalScope flush;  // as the runtime runs the plug-in
    const size_t n = in.size() / static_cast<size_t>(vs) * static_cast<size_t>(vs);
    const Signal x(in.begin(), in.begin() + static_cast<long>(n));
    Signal ref;
    Wide wb;
    if (isCrossover(d)) {
        const bool low = d == Design::CrossLow;
        ref = recursionCrossover(low, f, sr, x, vs);
        wb = wellBehavedCrossover(low, f, sr, x, vs);
        // the crossover carries its state across a change its own way
        for (size_t i = 0; i < n && !v.excused; i += static_cast<size_t>(vs)) v.excused = bitsOf(f(i)) != bitsOf(f(0));
    } else {
        ref = recursion(sosOf(d), f, q, static_cast<float>(sr), x, mode, vs);
        wb = wellBehaved(sosOf(d), f, q, sr, x, mode, vs);
    }
    v.excused = v.excused || involvesOff(d, f, q, sr, n, mode, vs);
    v.j = judge(x, Signal(ours.begin(), ours.begin() + static_cast<long>(std::min(n, ours.size()))), ref, wb, sr);
    if (ours.size() < n) v.j.finite = false;  // no output is no finite output
    return v;
}

}  // namespace judge
