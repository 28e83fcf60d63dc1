/*
 * Builds test material in memory: audio inputs such as noise, drum hits, a vowel-like voice and
 * clicks, and control curves such as sweeps, steps and random walks. Where a sample rate is given,
 * time is the sample index over that rate, computed in double and narrowed to float when stored.
 * Phases, filter memory and random state live in locals, so the functions here carry nothing from
 * one call to the next. Random choices come from a seed, which makes a failing case repeatable.
 */
#include "grid_signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "support.hpp"

namespace grid {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Uniform in [0, 1) from a 32-bit linear congruential generator.
struct Uniform {
    uint32_t state;
    explicit Uniform(unsigned seed) : state(seed * 2654435761u + 1) {}
    double operator()() {
        // Unsigned wraparound supplies the modulus 2^32. The low bits of such a generator repeat
        // quickly, so only the top 24 are used; the quotient is exact and at most 1 - 2^-24, never
        // 1.
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0;
    }
};

void scaleToPeak(Signal& s, float level) {
    float p = 0;
    for (float v : s) p = std::max(p, std::fabs(v));
    // Silence has no peak to scale by, so it is left as it is instead of being divided by zero.
    if (p > 0)
        for (float& v : s) v *= level / p;
}

// A two-pole resonance of unit gain at its centre, for the formants.
struct Resonance {
    double y1 = 0, y2 = 0;
    double step(double x, double f, double bw, double sr) {
        // The pole radius r shrinks as bw grows and stays below 1 for a positive bw, so the
        // ringing dies away. Both coefficients are recomputed per sample so that f can glide while
        // y1 and y2 carry on.
        const double r = std::exp(-M_PI * bw / sr), c = 2 * r * std::cos(kTwoPi * f / sr);
        const double y = (1 - r) * x + c * y1 - r * r * y2;
        y2 = y1, y1 = y;
        return y;
    }
};

}  // namespace

Signal white(size_t n, unsigned seed, float level) {
    Signal s = kvtest::noise(n, seed);
    for (float& v : s) v *= level;
    return s;
}

Signal pink(size_t n, unsigned seed, float level) { return kvtest::pink(n, seed, level); }

Signal drums(size_t n, double sr, unsigned seed) {
    Signal s(n, 0.0f), w = kvtest::noise(n, seed);
    // At 48 kHz a step is 6000 samples, a bar 96000 and the quiet part starts at 72000, so hits 12
    // to 15 are skipped. sr must be at least 8: a step of 0 would keep the loop from ending.
    const size_t step = static_cast<size_t>(0.125 * sr), bar = static_cast<size_t>(2.0 * sr);
    const size_t quiet = static_cast<size_t>(1.5 * sr);
    for (size_t hit = 0; hit * step < n; ++hit) {
        const size_t at = hit * step;
        if (at % bar >= quiet) continue;
        const int beat = static_cast<int>(hit % 8);
        for (size_t i = at; i < std::min(n, at + step); ++i) {
            const double t = static_cast<double>(i - at) / sr;
            double v;
            // The kick's sine argument is the integral of its frequency 50 + 70·exp(-t/0.03).
            if (beat % 4 == 0)  // kick: a falling 120 → 50 Hz sine
                v = 0.9 * std::exp(-t / 0.08) * std::sin(kTwoPi * (50 * t + 70 * 0.03 * (1 - std::exp(-t / 0.03))));
            else if (beat % 4 == 2)  // snare: noise and a 180 Hz body
                v = std::exp(-t / 0.05) * (0.5 * w[i] + 0.3 * std::sin(kTwoPi * 180 * t));
            else  // hat
                v = 0.25 * std::exp(-t / 0.01) * w[i];
            s[i] += static_cast<float>(v);
        }
    }
    return s;
}

Signal tones(size_t n, double sr) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sr;
        s[i] = static_cast<float>(0.3 * std::sin(kTwoPi * 220 * t) + 0.2 * std::sin(kTwoPi * 1320 * t) +
                                  0.1 * std::sin(kTwoPi * 5000 * t));
    }
    return s;
}

Signal speech(size_t n, double sr) {
    // formants (Hz) of a, i, u; one vowel every 200 ms, glided over 40 ms
    const double vowels[3][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}};
    const double widths[3] = {80, 100, 120};
    Resonance res[3];
    Signal s(n);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sr;
        const double f0 = 110 * (1 + 0.04 * std::sin(kTwoPi * 5 * t) + 0.1 * std::sin(kTwoPi * 0.7 * t));
        // f0 varies, so phase is accumulated rather than taken as f0·t. Subtracting 1 at a wrap
        // keeps the fraction, so rounding to whole samples does not build up into a pitch error.
        phase += f0 / sr;
        const double pulse = phase >= 1 ? 1.0 : 0.0;
        if (phase >= 1) phase -= 1;
        const size_t v = static_cast<size_t>(t / 0.2), next = v + 1;
        const double glide = std::clamp((t - 0.2 * static_cast<double>(v)) / 0.04, 0.0, 1.0);
        double y = 0;
        for (int k = 0; k < 3; ++k) {
            const double f = vowels[(v + 2) % 3][k] + (vowels[next % 3][k] - vowels[(v + 2) % 3][k]) * glide;
            y += res[k].step(pulse, f, widths[k], sr) / (k + 1);
        }
        // The negative half of the 4 Hz sine is clamped before the root, which would otherwise
        // give NaN; it leaves 125 ms gaps between syllables.
        const double syllable = std::sqrt(std::max(0.0, std::sin(kTwoPi * 4 * t)));
        const bool pause = std::fmod(t, 1.0) > 0.7;
        s[i] = static_cast<float>(pause ? 0.0 : y * syllable);
    }
    scaleToPeak(s, 0.7f);
    return s;
}

Signal clicks(size_t n, double sr) {
    Signal s(n, 0.0f);
    const size_t every = static_cast<size_t>(0.3 * sr);
    for (size_t i = 100; i < n; i += every) s[i] = 1.0f;
    return s;
}

Signal decayingTone(size_t n, double sr, double f) {
    Signal s(n);
    const size_t every = static_cast<size_t>(0.5 * sr);
    for (size_t i = 0; i < n; ++i) {
        // Envelope and sine restart together every half second, when the envelope has fallen to
        // about exp(-5), or 0.7%.
        const double t = static_cast<double>(i % every) / sr;
        s[i] = static_cast<float>(std::exp(-t / 0.1) * std::sin(kTwoPi * f * t));
    }
    return s;
}

Signal clickThenNoise(size_t n, unsigned seed) {
    Signal s = white(n, seed, 0.01f);
    if (n > 10) s[10] = 1.0f;
    return s;
}

Signal constant(size_t n, float v) { return Signal(n, v); }

// The swing is symmetric in octaves: f0 = 1000 with octaves = 2 runs between 250 and 4000.
Signal lfo(size_t n, double sr, double f0, double rate, double octaves) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<float>(f0 * std::exp2(octaves * std::sin(kTwoPi * rate * static_cast<double>(i) / sr)));
    return s;
}

Signal follower(const Signal& in, double sr, double f0, double octaves) {
    const double attack = std::exp(-1 / (0.005 * sr)), release = std::exp(-1 / (0.15 * sr));
    float top = 0;
    for (float v : in) top = std::max(top, std::fabs(v));
    Signal s(in.size());
    double e = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const double a = top > 0 ? std::fabs(in[i]) / top : 0.0;
        // Rises are tracked with a 5 ms time constant and falls with 150 ms. As e stays within 0
        // to 1, the result stays within the given octaves either side of f0; silent input holds
        // the lowest value.
        const double c = a > e ? attack : release;
        e = c * e + (1 - c) * a;
        s[i] = static_cast<float>(f0 * std::exp2(octaves * (2 * e - 1)));
    }
    return s;
}

Signal expSweep(size_t n, double lo, double hi) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i) {
        // The path is geometric, up to hi at the midpoint and back: 100 to 10000 passes 1000 a
        // quarter of the way. lo must not be 0.
        const double x = static_cast<double>(i) / static_cast<double>(n), up = x < 0.5 ? 2 * x : 2 - 2 * x;
        s[i] = static_cast<float>(lo * std::pow(hi / lo, up));
    }
    return s;
}

Signal steps(size_t n, double sr, double seconds, unsigned seed) {
    Uniform u(seed);
    Signal s(n);
    const size_t every = static_cast<size_t>(seconds * sr);
    float f = 440;
    for (size_t i = 0; i < n; ++i) {
        // The floor yields whole semitones 28 to 100, about 41 to 2637 Hz. The first sample
        // already draws one, so the initial 440 is never output; every must not be 0.
        if (i % every == 0) f = static_cast<float>(440 * std::exp2((std::floor(28 + 73 * u()) - 69) / 12));
        s[i] = f;
    }
    return s;
}

// Dividing by n stops one step short of the end: 0 to 1 over 4 samples gives 0, 0.25, 0.5, 0.75.
Signal ramp(size_t n, double from, double to) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<float>(from + (to - from) * static_cast<double>(i) / static_cast<double>(n));
    return s;
}

Signal fm(size_t n, double sr, double centre, double depth, double rate) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<float>(centre * (1 + depth * std::sin(kTwoPi * rate * static_cast<double>(i) / sr)));
    return s;
}

Signal triangle(size_t n, double sr, double lo, double hi, double period) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = std::fmod(static_cast<double>(i) / sr / period, 1.0), up = x < 0.5 ? 2 * x : 2 - 2 * x;
        s[i] = static_cast<float>(lo + (hi - lo) * up);
    }
    return s;
}

Signal alternate(size_t n, int vs, float a, float b) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i) s[i] = (i / static_cast<size_t>(vs)) % 2 ? b : a;
    return s;
}

Signal wander(size_t n, int vs, double start, double lo, double hi, double factor, unsigned seed) {
    Uniform u(seed);
    Signal s(n);
    double f = start;
    for (size_t i = 0; i < n; ++i) {
        // At each later vector start the value is multiplied by between 1/factor and factor, a
        // random walk even in pitch. The first vector holds start, unclamped.
        if (i > 0 && i % static_cast<size_t>(vs) == 0) f = std::clamp(f * std::pow(factor, 2 * u() - 1), lo, hi);
        s[i] = static_cast<float>(f);
    }
    return s;
}

Signal jumps(size_t n, double sr, int vs, float normal, float bad, int width, double every) {
    Signal s(n, normal);
    // Rounded down to whole vectors, and at least one so the modulo below is valid: 0.1 s at 44.1
    // kHz with vs = 64 gives 68 vectors, 4352 samples.
    const size_t period = std::max<size_t>(static_cast<size_t>(every * sr) / vs, 1) * vs;
    const size_t span = static_cast<size_t>(width) * static_cast<size_t>(vs);
    for (size_t i = 0; i < n; ++i)
        if (i % period >= period / 2 && i % period < period / 2 + span) s[i] = bad;
    return s;
}

}  // namespace grid
