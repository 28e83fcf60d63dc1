// The well-behaved filter: the same designs and the same parameter path as
// the filters, run in double precision through a realisation whose energy
// cannot grow when its coefficients change, the trapezoidal (TPT)
// state-variable filter. For fixed settings it is the double design itself;
// for moving settings it is what a filter that carries no stored energy
// into a change gives. The tests judge the filters' safety measures by it.
//
// The section, states s1, s2 (the two trapezoidal integrators'):
//   v1 = (s1 + g·(x − s2)) / (1 + g·(g + k)),  v2 = s2 + g·v1
//   s1 ← 2·v1 − s1,  s2 ← 2·v2 − s2
//   y  = mx·x + m1·v1 + m2·v2
// Without input the states map as the Cayley transform of g·A,
// A = [[−k, −1], [1, 0]], whose symmetric part diag(−k, 0) is ≤ 0: for every
// g ≥ 0 and k ≥ 0, s1² + s2² cannot grow, however g and k move.
//
// Each design is the bilinear transform of an analogue section at
// g = tan(π·f/sr):
//   lowpass    1/(s² + √2·s + 1)        k = √2, y = v2
//   highpass   s²/(s² + √2·s + 1)       k = √2, y = x − k·v1 − v2
//   bandpass   k·s/(s² + k·s + 1)       y = k·v1
//   band-reject (s² + 1)/(s² + k·s + 1)  y = x − k·v1
// with, for the bands, k = 2·tan(π·(f/Q)/sr) / sin(2π·f/sr): exactly the
// band filters' a0(1 − z⁻²)/(1 + b1 z⁻¹ + b2 z⁻²) and
// a0(1 − d z⁻¹ + z⁻²)/(same), c = 1/tan(π·(f/Q)/sr) (bandpass) or
// tan(π·(f/Q)/sr) (band-reject), d = 2cos(2π·f/sr), a0 = 1/(1 + c).
//
// Parameters outside the designs' range are held inside it, where a
// filter is still plainly that filter: a frequency (cutoff or centre) at or
// below 0 Hz, or NaN, is taken as 1e-4·sr, one at or above sr/2 as
// 0.495·sr; a bandwidth f/Q is held to 1e-9·sr .. 0.495·sr, a Q at or below
// 0 or NaN taken as the widest band. Frequencies inside the range are taken
// as they are, however close to 0 or sr/2. The crossover holds its
// frequency to 10 Hz .. 0.475·sr (NaN to the top), as the plug-in does.
//
// The update modes follow the filters': per vector the set of the vector's
// first parameter samples; per sample each sample's; interpolated, g and k
// move linearly from the first sample's values to the last sample's across
// the vector, and the mix follows the interpolated k. Interpolating g and
// k (not the mix or the direct form's weights) keeps every intermediate
// section a section of the same kind, so the energy bound holds there too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "kvref/constants.hpp"
#include "kvref/crossover.hpp"
#include "kvref/sos.hpp"

namespace kvref {

// One section's coefficients: integrator gain g, damping k, output mix.
struct SvfSet {
    double g = 0, k = 0;
    double mx = 0, m1 = 0, m2 = 0;  // y = mx·x + m1·v1 + m2·v2
};

inline constexpr double kSqrt2d = 1.4142135623730951;

// The output mix of each design for a damping k.
inline void mixFor(Sos2 kind, SvfSet& s) {
    switch (kind) {
    case Sos2::Lowpass: s.mx = 0, s.m1 = 0, s.m2 = 1; break;
    case Sos2::Highpass: s.mx = 1, s.m1 = -s.k, s.m2 = -1; break;
    case Sos2::Bandpass: s.mx = 0, s.m1 = s.k, s.m2 = 0; break;
    case Sos2::Bandreject: s.mx = 1, s.m1 = -s.k, s.m2 = 0; break;
    }
}

// A frequency outside 0 .. sr/2 held to 1e-4·sr (NaN too) or 0.495·sr.
inline double heldFrequency(double f, double sr) {
    if (!(f > 0)) return 1e-4 * sr;
    if (f >= 0.5 * sr) return 0.495 * sr;
    return f;
}

// A bandwidth f/Q held to 1e-9·sr .. 0.495·sr; Q ≤ 0 or NaN is the widest,
// so that a Q swept down through 0 keeps the band it had on the way.
inline double heldBandwidth(double f, double q, double sr) {
    const double lo = 1e-9 * sr, hi = 0.495 * sr;
    if (!(q > 0)) return hi;
    const double bw = f / q;
    if (std::isnan(bw)) return hi;
    return std::clamp(bw, lo, hi);
}

// The set of a design at f (and q) Hz, parameters held as above.
inline SvfSet svfSet(Sos2 kind, double f, double q, double sr) {
    SvfSet s;
    const double fh = heldFrequency(f, sr);
    s.g = std::tan(kPi * fh / sr);
    if (kind == Sos2::Lowpass || kind == Sos2::Highpass) {
        s.k = kSqrt2d;
    } else {
        const double bw = heldBandwidth(fh, q, sr);
        s.k = 2.0 * std::tan(kPi * bw / sr) / std::sin(kTwoPi * fh / sr);
    }
    mixFor(kind, s);
    return s;
}

// One Butterworth section of the crossover at f, held to 10 Hz .. 0.475·sr.
inline SvfSet svfCrossoverSection(double f, double sr, bool low) {
    return svfSet(low ? Sos2::Lowpass : Sos2::Highpass, crossoverHeld(f, sr), 0, sr);
}

// g and k a fraction t of the way from a to b, the mix following k.
inline SvfSet svfBetween(Sos2 kind, const SvfSet& a, const SvfSet& b, double t) {
    SvfSet s;
    s.g = a.g + (b.g - a.g) * t;
    s.k = a.k + (b.k - a.k) * t;
    mixFor(kind, s);
    return s;
}

struct Svf {
    double s1 = 0, s2 = 0;
    double step(const SvfSet& c, double x) {
        const double v1 = (s1 + c.g * (x - s2)) / (1.0 + c.g * (c.g + c.k));
        const double v2 = s2 + c.g * v1;
        s1 = 2.0 * v1 - s1;
        s2 = 2.0 * v2 - s2;
        return c.mx * x + c.m1 * v1 + c.m2 * v2;
    }
    double energy() const { return s1 * s1 + s2 * s2; }
};

using Wide = std::vector<double>;

// The update modes over whole vectors of vs, as kvref::runDriven runs the
// 32-bit sets: setAt(i) is the set for the parameter samples of index i;
// mode 1 interpolated, 2 per sample, anything else per vector.
// The input is any sequence of samples (float or double).
template <class In>
Wide runWellBehaved(Sos2 kind, const std::function<SvfSet(size_t)>& setAt, const In& in, int mode, int vs, Svf& s) {
    Wide out(in.size());
    const size_t n = static_cast<size_t>(vs);
    for (size_t start = 0; start + n <= in.size(); start += n) {
        if (mode == 2) {
            for (size_t i = 0; i < n; ++i) out[start + i] = s.step(setAt(start + i), in[start + i]);
        } else if (mode == 1 && n > 1) {
            const SvfSet a = setAt(start), b = setAt(start + n - 1);
            for (size_t i = 0; i < n; ++i)
                out[start + i] = s.step(svfBetween(kind, a, b, static_cast<double>(i) / static_cast<double>(n - 1)),
                                        in[start + i]);
        } else {
            const SvfSet a = setAt(start);
            for (size_t i = 0; i < n; ++i) out[start + i] = s.step(a, in[start + i]);
        }
    }
    return out;
}

// The crossover: two cascaded sections, the frequency read at each
// vector's first sample (freqAt(i) for sample i).
struct SvfCrossover {
    Svf first, second;
    double step(const SvfSet& c, double x) { return second.step(c, first.step(c, x)); }
};

template <class In>
Wide runWellBehavedCrossover(const std::function<double(size_t)>& freqAt, bool low, double sr, const In& in, int vs,
                             SvfCrossover& s) {
    Wide out(in.size());
    const size_t n = static_cast<size_t>(vs);
    for (size_t start = 0; start + n <= in.size(); start += n) {
        const SvfSet c = svfCrossoverSection(freqAt(start), sr, low);
        for (size_t i = 0; i < n; ++i) out[start + i] = s.step(c, in[start + i]);
    }
    return out;
}

}  // namespace kvref
