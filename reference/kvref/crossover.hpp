// The crossover's exact arithmetic, written the plain way: the
// coefficients of (Butterworth section)² at the held frequency exactly as
// the formulas give them, the single fourth-order recursion in double
// precision, and for comparison two cascaded second-order sections in
// double, whose states carry across a frequency change.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvref {

// a0 .. a4 feed forward, b1 .. b4 fed back (subtracted)
struct Lr4 {
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0;
};

// f held to 10 Hz .. 0.475·sr (NaN at the top), then
//   W = 2π·f, K = W/tan(π·f/sr), D = (K² + √2·W·K + W²)²
//   low W⁴(1 + z⁻¹)⁴/D, high K⁴(1 − z⁻¹)⁴/D, each power by pow()
inline Lr4 crossoverSet(double f, double sr, bool low) {
    const double pi = 3.141592653589793, twopi = 6.283185307179586;
    const double sqrt2x2 = 2.8284271247461903, sqrt2x4 = 5.656854249492381;
    const double top = 0.475 * sr;
    if (f < 10.0) f = 10.0;
    if (!(f <= top)) f = top;
    const double W = twopi * f;
    const double K = W / std::tan(pi * f / sr);
    const double W2 = std::pow(W, 2.0), W3 = std::pow(W, 3.0), W4 = std::pow(W, 4.0);
    const double K2 = std::pow(K, 2.0), K3 = std::pow(K, 3.0), K4 = std::pow(K, 4.0);
    const double D = K4 + sqrt2x2 * W * K3 + 4.0 * W2 * K2 + sqrt2x2 * W3 * K + W4;
    Lr4 k;
    if (low) {
        k.a0 = W4 / D, k.a1 = 4.0 * W4 / D, k.a2 = 6.0 * W4 / D, k.a3 = 4.0 * W4 / D, k.a4 = W4 / D;
    } else {
        k.a0 = K4 / D, k.a1 = -4.0 * K4 / D, k.a2 = 6.0 * K4 / D, k.a3 = -4.0 * K4 / D, k.a4 = K4 / D;
    }
    k.b1 = (4.0 * W4 + sqrt2x4 * W3 * K - sqrt2x4 * W * K3 - 4.0 * K4) / D;
    k.b2 = (6.0 * W4 - 8.0 * W2 * K2 + 6.0 * K4) / D;
    k.b3 = (4.0 * W4 - sqrt2x4 * W3 * K + sqrt2x4 * W * K3 - 4.0 * K4) / D;
    k.b4 = (W4 - sqrt2x2 * W3 * K + 4.0 * W2 * K2 - sqrt2x2 * W * K3 + K4) / D;
    return k;
}

// y = a0·x + a1·x1 + … + a4·x4 − b1·y1 − … − b4·y4 left to right in
// double; the output is y rounded to float, the state keeps y.
struct Lr4Recursion {
    double x[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
    float step(const Lr4& k, float in) {
        const double xn = in;
        const double yn = k.a0 * xn + k.a1 * x[0] + k.a2 * x[1] + k.a3 * x[2] + k.a4 * x[3] - k.b1 * y[0] -
                          k.b2 * y[1] - k.b3 * y[2] - k.b4 * y[3];
        x[3] = x[2], x[2] = x[1], x[1] = x[0], x[0] = xn;
        y[3] = y[2], y[2] = y[1], y[1] = y[0], y[0] = yn;
        return static_cast<float>(yn);
    }
    std::vector<float> run(const Lr4& k, const std::vector<float>& in) {
        std::vector<float> out(in.size());
        for (size_t i = 0; i < in.size(); ++i) out[i] = step(k, in[i]);
        return out;
    }
};

// One Butterworth section of the band at f (not held), from its analogue
// prototype W²/(s² + √2·W·s + W²) (low) or s²/(…) (high) through
// s = K(1 − z⁻¹)/(1 + z⁻¹), K = W/tan(π·f/sr): num and den in z⁻¹, den[0]
// not normalised.
struct Biquad {
    double num[3], den[3];
};

inline Biquad butterworthSection(double f, double sr, bool low) {
    const double pi = 3.141592653589793;
    const double W = 2.0 * pi * f, K = W / std::tan(pi * f / sr);
    const double minus[3] = {1.0, -2.0, 1.0}, plus[3] = {1.0, 2.0, 1.0}, diff[3] = {1.0, 0.0, -1.0};
    Biquad s;
    for (int i = 0; i < 3; ++i) {
        s.den[i] = K * K * minus[i] + std::sqrt(2.0) * W * K * diff[i] + W * W * plus[i];
        s.num[i] = low ? W * W * plus[i] : K * K * minus[i];
    }
    return s;
}

// Two such sections in a row, plain direct-form loops in double; their
// states carry across a change of section.
struct Cascade {
    double x[2] = {0, 0}, u[2] = {0, 0}, y[2] = {0, 0};
    double step(const Biquad& s, double xn) {
        const double* n = s.num;
        const double* d = s.den;
        double un = (n[0] * xn + n[1] * x[0] + n[2] * x[1] - d[1] * u[0] - d[2] * u[1]) / d[0];
        double yn = (n[0] * un + n[1] * u[0] + n[2] * u[1] - d[1] * y[0] - d[2] * y[1]) / d[0];
        x[1] = x[0], x[0] = xn, u[1] = u[0], u[0] = un, y[1] = y[0], y[0] = yn;
        return yn;
    }
};

// The crossover's frequency as the coefficients hold it.
inline double crossoverHeld(double f, double sr) {
    if (f < 10.0) f = 10.0;
    if (!(f <= 0.475 * sr)) f = 0.475 * sr;
    return f;
}

}  // namespace kvref
