// The five filter designs in double precision, straight from the
// bilinear-transform formulas, with the figures the checks need:
//
//   magnitude |H| at a frequency;
//   gain(h) = Σ|h[n]|, the largest |y| an input bounded by 1 can give
//            (the exact bound for a fixed filter);
//   settle  = samples for the slowest pole (radius r) to fall by 60 dB,
//            ln(1e-3) / ln(r).
//
// Nothing here calls the plug-ins.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

#include "kvref/constants.hpp"

namespace kvref {

enum class Design { Lowpass,
                    Highpass,
                    Bandpass,
                    Bandreject,
                    CrossLow,
                    CrossHigh };


// H(z) = (b0 + b1 z⁻¹ + … + b4 z⁻⁴) / (1 + a1 z⁻¹ + … + a4 z⁻⁴)
struct Transfer {
    double b[5] = {0, 0, 0, 0, 0};
    double a[5] = {1, 0, 0, 0, 0};
    double radius = 0;  // of the poles, the largest
};

inline double biquadRadius(double a1, double a2) {
    double disc = a1 * a1 - 4 * a2;
    if (disc < 0) return std::sqrt(a2);
    double s = std::sqrt(disc);
    return std::max(std::fabs((-a1 + s) / 2), std::fabs((-a1 - s) / 2));
}

// Parameters inside the range where the design is a stable filter. The
// crossover holds its frequency to 10 Hz .. 0.475 sr itself, so every finite
// frequency is inside.
inline bool stable(Design d, double f, double q, double sr) {
    if (!std::isfinite(f)) return false;
    switch (d) {
    case Design::Lowpass:
    case Design::Highpass: return f > 0 && f < sr / 2;
    case Design::Bandpass:
    case Design::Bandreject: return f > 0 && f < sr / 2 && q > 0 && std::isfinite(q) && f / q < sr / 2;
    default: return true;
    }
}

// The design at f (and q), for parameters inside the stable range.
inline Transfer design(Design d, double f, double q, double sr) {
    Transfer t;
    const double s2 = std::sqrt(2.0);
    switch (d) {
    case Design::Lowpass: {
        double c = 1 / std::tan(kPi * f / sr), a0 = 1 / (1 + s2 * c + c * c);
        t.b[0] = a0, t.b[1] = 2 * a0, t.b[2] = a0;
        t.a[1] = 2 * a0 * (1 - c * c), t.a[2] = a0 * (1 - s2 * c + c * c);
        break;
    }
    case Design::Highpass: {
        double c = std::tan(kPi * f / sr), a0 = 1 / (1 + s2 * c + c * c);
        t.b[0] = a0, t.b[1] = -2 * a0, t.b[2] = a0;
        t.a[1] = 2 * a0 * (c * c - 1), t.a[2] = a0 * (1 - s2 * c + c * c);
        break;
    }
    case Design::Bandpass: {
        double c = 1 / std::tan(kPi * (f / q) / sr), d2 = 2 * std::cos(2 * kPi * f / sr), a0 = 1 / (1 + c);
        t.b[0] = a0, t.b[2] = -a0;
        t.a[1] = -a0 * c * d2, t.a[2] = a0 * (c - 1);
        break;
    }
    case Design::Bandreject: {
        double c = std::tan(kPi * (f / q) / sr), d2 = 2 * std::cos(2 * kPi * f / sr), a0 = 1 / (1 + c);
        t.b[0] = a0, t.b[1] = -a0 * d2, t.b[2] = a0;
        t.a[1] = -a0 * d2, t.a[2] = a0 * (1 - c);
        break;
    }
    case Design::CrossLow:
    case Design::CrossHigh: {
        // the square of one Butterworth section at the held frequency
        double fh = std::min(std::max(f, 10.0), 0.475 * sr);
        Transfer one = design(d == Design::CrossLow ? Design::Lowpass : Design::Highpass, fh, q, sr);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                t.b[i + j] += one.b[i] * one.b[j];
                if (i + j > 0) t.a[i + j] += one.a[i] * one.a[j];
            }
        t.radius = one.radius;
        return t;
    }
    }
    t.radius = biquadRadius(t.a[1], t.a[2]);
    return t;
}

// |H| at frequency f.
inline double magnitude(const Transfer& t, double f, double sr) {
    std::complex<double> z1 = std::polar(1.0, -2 * kPi * f / sr), num = 0, den = 0, p = 1;
    for (int k = 0; k < 5; ++k, p *= z1) {
        num += t.b[k] * p;
        den += t.a[k] * p;
    }
    return std::abs(num / den);
}

// Σ|h[n]|, the impulse response run until its tail is negligible.
inline double gain(const Transfer& t) {
    double x[5] = {0, 0, 0, 0, 0}, y[5] = {0, 0, 0, 0, 0}, sum = 0;
    long limit = 20000000;
    double quiet = 0;
    for (long n = 0; n < limit; ++n) {
        for (int k = 4; k > 0; --k) x[k] = x[k - 1], y[k] = y[k - 1];
        x[0] = n == 0 ? 1.0 : 0.0;
        double v = 0;
        for (int k = 0; k < 5; ++k) v += t.b[k] * x[k];
        for (int k = 1; k < 5; ++k) v -= t.a[k] * y[k];
        y[0] = v;
        sum += std::fabs(v);
        quiet = std::fabs(v) < 1e-13 * sum ? quiet + 1 : 0;
        if (quiet > 64 && n > 8) break;
    }
    return sum;
}

// Samples for the slowest pole to decay by 60 dB.
inline double settle(const Transfer& t) {
    if (t.radius <= 0) return 1;
    if (t.radius >= 1) return INFINITY;
    return std::log(1e-3) / std::log(t.radius);
}

// The largest Σ|h| of the design anywhere in its stable range, taken over a
// grid of parameters (narrow bands whose response takes too long to sum stay
// near 4/π and are left out).
inline double gainBound(Design d, double sr) {
    const double fs[] = {1e-4, 1e-3, 0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.45, 0.49};
    const double qs[] = {0.1, 0.5, 0.707, 1, 2, 10, 100, 1000};
    double g = 0;
    for (double fr : fs)
        for (double q : qs) {
            double f = fr * sr;
            if (!stable(d, f, q, sr)) continue;
            Transfer t = design(d, f, q, sr);
            if (settle(t) > 2e6) continue;
            g = std::max(g, gain(t));
        }
    return g;
}

}  // namespace kvref
