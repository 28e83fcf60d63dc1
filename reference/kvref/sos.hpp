// The second-order filters' exact arithmetic, written the plain way:
// the 32-bit coefficient sets of the four designs with their rounding
// points, the direct-form recurrence, and the three ways a parameter
// signal updates the set (one set per vector, interpolated between the
// sets of a vector's first and last samples, a set per sample). Nothing
// here calls the plug-ins; nothing here is safety policy.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

#include "kvref/constants.hpp"

namespace kvref {

using Signal = std::vector<float>;

const float kSqrt2 = 1.41421354f;  // √2 rounded to single precision, as the filters keep it

// y = a0·x + a1·x1 + a2·x2 − b1·y1 − b2·y2. The bandpass has no x1 term:
// its sum leaves it out (not a zero term: the rounding is the sum's own).
struct Sos {
    float a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    bool x1Term = true;
};

// lowpass: c = 1/tan(w), w = π·fc/sr
inline Sos lowpassAt(double w) {
    float c = static_cast<float>(1.0 / std::tan(w));
    double cd = c, s2 = kSqrt2;
    Sos k;
    k.a0 = static_cast<float>(1.0 / (1.0 + s2 * cd + cd * cd));
    k.a1 = static_cast<float>(2.0 * k.a0);
    k.a2 = k.a0;
    k.b1 = static_cast<float>(2.0 * k.a0 * (1.0 - cd * cd));
    k.b2 = static_cast<float>(k.a0 * (1.0 - s2 * cd + cd * cd));
    return k;
}

// highpass: c = tan(w)
inline Sos highpassAt(double w) {
    float c = static_cast<float>(std::tan(w));
    double cd = c, s2 = kSqrt2;
    Sos k;
    k.a0 = static_cast<float>(1.0 / (1.0 + s2 * cd + cd * cd));
    k.a1 = static_cast<float>(-2.0 * k.a0);
    k.a2 = k.a0;
    k.b1 = static_cast<float>(2.0 * k.a0 * (cd * cd - 1.0));
    k.b2 = static_cast<float>(k.a0 * (1.0 - s2 * cd + cd * cd));
    return k;
}

// bandpass: c = 1/tan(wb), wb = π·(f/Q)/sr, with the centre term d = 2·cos(2π·f/sr)
inline Sos bandpassAt(double wb, double d) {
    float c = static_cast<float>(1.0 / std::tan(wb));
    float df = static_cast<float>(d);
    Sos k;
    k.a0 = static_cast<float>(1.0 / (1.0 + static_cast<double>(c)));
    k.a2 = -k.a0;
    k.b1 = static_cast<float>((-static_cast<double>(k.a0) * c) * df);
    k.b2 = static_cast<float>(static_cast<double>(k.a0) * (static_cast<double>(c) - 1.0));
    k.x1Term = false;
    return k;
}

// band-reject: c = tan(wb)
inline Sos notchAt(double wb, double d) {
    float c = static_cast<float>(std::tan(wb));
    float df = static_cast<float>(d);
    Sos k;
    k.a0 = static_cast<float>(1.0 / (static_cast<double>(c) + 1.0));
    k.a1 = static_cast<float>(-static_cast<double>(k.a0) * df);
    k.a2 = k.a0;
    k.b1 = k.a1;
    k.b2 = static_cast<float>(static_cast<double>(k.a0) * (1.0 - static_cast<double>(c)));
    return k;
}

inline double cutoffAngle(float fc, float sr) { return static_cast<double>(fc) / static_cast<double>(sr) * kPi; }
inline double bandAngle(float f, float q, float sr) {
    return static_cast<double>(f) / static_cast<double>(q) / static_cast<double>(sr) * kPi;
}
inline double centreTerm(float f, float sr) {
    return 2.0 * std::cos(kTwoPi * static_cast<double>(f) / static_cast<double>(sr));
}

enum class Sos2 { Lowpass,
                  Highpass,
                  Bandpass,
                  Bandreject };

// The set the formulas give for parameters inside the design's range
// (q is not read by the lowpass and the highpass).
inline Sos sosSet(Sos2 kind, float f, float q, float sr) {
    switch (kind) {
    case Sos2::Lowpass: return lowpassAt(cutoffAngle(f, sr));
    case Sos2::Highpass: return highpassAt(cutoffAngle(f, sr));
    case Sos2::Bandpass: return bandpassAt(bandAngle(f, q, sr), centreTerm(f, sr));
    default: return notchAt(bandAngle(f, q, sr), centreTerm(f, sr));
    }
}

// Both poles strictly inside the unit circle for the 32-bit b1, b2.
inline bool stable(const Sos& k) {
    double b1 = k.b1, b2 = k.b2;
    return std::fabs(b2) < 1.0 && std::fabs(b1) < 1.0 + b2;
}

// |H(e^jw)| of a 32-bit set, in double.
inline double gainAt(const Sos& k, double w) {
    const std::complex<double> z = std::polar(1.0, -w);
    const std::complex<double> num = static_cast<double>(k.a0) + static_cast<double>(k.x1Term ? k.a1 : 0.0f) * z +
                                     static_cast<double>(k.a2) * z * z;
    const std::complex<double> den = 1.0 + static_cast<double>(k.b1) * z + static_cast<double>(k.b2) * z * z;
    return std::abs(num / den);
}

// The poles crowd z = ±1: a margin 1 ± b1 + b2 below 1e-4.
inline bool crowded(const Sos& k) {
    const double b1 = k.b1, b2 = k.b2;
    return 1.0 + b1 + b2 < 1e-4 || 1.0 - b1 + b2 < 1e-4;
}

// Within 3 dB of the design's gain where the design passes: the lowpass
// at 0 Hz (1) and its cutoff 2w (1/√2), the highpass at sr/2 and its
// cutoff, the bandpass at its centre acos(d/2) (1), the band-reject filter
// at 0 Hz and sr/2 (1). `at` is w = π·fc/sr for the cutoff designs, d for
// the bands.
inline bool keepsDesign(Sos2 kind, const Sos& k, double at) {
    auto near = [](double got, double want) {
        return std::fabs(20.0 * std::log10(got / want)) <= 3.0;
    };
    const double half = std::sqrt(0.5);
    switch (kind) {
    case Sos2::Lowpass: return near(gainAt(k, 0.0), 1.0) && near(gainAt(k, 2.0 * at), half);
    case Sos2::Highpass: return near(gainAt(k, kPi), 1.0) && near(gainAt(k, 2.0 * at), half);
    case Sos2::Bandpass: return near(gainAt(k, std::acos(at / 2.0)), 1.0);
    default: return near(gainAt(k, 0.0), 1.0) && near(gainAt(k, kPi), 1.0);
    }
}

// A set the filters run as it is: stable, and where its poles crowd
// z = ±1, true to its design.
inline bool usable(Sos2 kind, const Sos& k, double at) { return stable(k) && (!crowded(k) || keepsDesign(kind, k, at)); }

// The recurrence, in 32-bit floats, summed left to right.
struct Section {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    float step(const Sos& k, float x) {
        float y = k.x1Term ? k.a0 * x + k.a1 * x1 + k.a2 * x2 - k.b1 * y1 - k.b2 * y2
                           : k.a0 * x + k.a2 * x2 - k.b1 * y1 - k.b2 * y2;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
    Signal run(const Sos& k, const Signal& in) {
        Signal out(in.size());
        for (size_t i = 0; i < in.size(); ++i) out[i] = step(k, in[i]);
        return out;
    }
};

// How the interpolated mode forms a coefficient's per-sample step over n
// samples: the lowpass and highpass divide in 32 bits, (e − s)/(n − 1); the
// band filters multiply by the reciprocal taken in double.
enum class Ramp { Division,
                  Reciprocal };

inline Ramp rampOf(Sos2 kind) {
    return kind == Sos2::Lowpass || kind == Sos2::Highpass ? Ramp::Division : Ramp::Reciprocal;
}

inline float rampStep(Ramp r, float s, float e, size_t n) {
    if (r == Ramp::Division) return (e - s) / static_cast<float>(n - 1);
    return static_cast<float>((e - s) * (1.0 / static_cast<double>(n - 1)));
}

// The update modes of a parameter signal ("quality"): 1 interpolated
// between the sets of each vector's first and last samples, 2 a set per
// sample, anything else the first sample's set for the whole vector.
// setAt(i) is the set for the parameter samples of index i. in.size() is
// a whole number of vectors of vs.
inline Signal runDriven(const std::function<Sos(size_t)>& setAt, Ramp rule, const Signal& in, int mode, int vs,
                        Section& s) {
    Signal out(in.size());
    const size_t n = static_cast<size_t>(vs);
    for (size_t start = 0; start + n <= in.size(); start += n) {
        if (mode == 2) {
            for (size_t i = 0; i < n; ++i) out[start + i] = s.step(setAt(start + i), in[start + i]);
        } else if (mode == 1 && n > 1) {
            Sos k = setAt(start), e = setAt(start + n - 1), d = k;
            d.a0 = rampStep(rule, k.a0, e.a0, n);
            d.a1 = rampStep(rule, k.a1, e.a1, n);
            d.a2 = rampStep(rule, k.a2, e.a2, n);
            d.b1 = rampStep(rule, k.b1, e.b1, n);
            d.b2 = rampStep(rule, k.b2, e.b2, n);
            for (size_t i = 0; i < n; ++i) {
                out[start + i] = s.step(k, in[start + i]);
                k.a0 += d.a0;
                k.a1 += d.a1;
                k.a2 += d.a2;
                k.b1 += d.b1;
                k.b2 += d.b2;
            }
        } else {
            Sos k = setAt(start);
            for (size_t i = 0; i < n; ++i) out[start + i] = s.step(k, in[start + i]);
        }
    }
    return out;
}

inline Signal runDriven(const std::function<Sos(size_t)>& setAt, Ramp rule, const Signal& in, int mode, int vs) {
    Section s;
    return runDriven(setAt, rule, in, mode, vs, s);
}

// Numbers that change between vectors: sets[v] for vector v.
inline Signal runPerVector(const std::vector<Sos>& sets, const Signal& in, int vs, Section& s) {
    Signal out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = s.step(sets[i / static_cast<size_t>(vs)], in[i]);
    return out;
}

}  // namespace kvref
