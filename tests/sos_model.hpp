// What the second-order filter tests share of their plain model: the
// 32-bit coefficient set, its stability and the rule for a jump.
#pragma once

#include <algorithm>
#include <cmath>

namespace sosmodel {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
const float kSqrt2 = 1.41421354f;

// The bandpass has no a1: its model leaves the x1 term out of the sum.
struct Coeffs {
    float a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0;
};

// Poles strictly inside the unit circle, for the 32-bit weights.
inline bool stable(const Coeffs& k) {
    double b1 = k.b1, b2 = k.b2;
    return std::fabs(b2) < 1.0 && std::fabs(b1) < 1.0 + b2;
}

// Two sets are a jump apart when one of the margins 1 + b1 + b2,
// 1 − b1 + b2, 1 − b2 (each 2^-23 at least) changes by more than a factor
// of 10.
inline bool jump(const Coeffs& a, const Coeffs& b) {
    const double floor = std::ldexp(1.0, -23);
    double ma[3] = {1.0 + a.b1 + a.b2, 1.0 - a.b1 + a.b2, 1.0 - static_cast<double>(a.b2)};
    double mb[3] = {1.0 + b.b1 + b.b2, 1.0 - b.b1 + b.b2, 1.0 - static_cast<double>(b.b2)};
    for (int j = 0; j < 3; ++j) {
        ma[j] = std::max(ma[j], floor);
        mb[j] = std::max(mb[j], floor);
    }
    for (int j = 0; j < 3; ++j)
        if (mb[j] > 10.0 * ma[j] || ma[j] > 10.0 * mb[j]) return true;
    return false;
}

}  // namespace sosmodel
