// Constants the references share.
#pragma once

namespace kvref {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

}  // namespace kvref
