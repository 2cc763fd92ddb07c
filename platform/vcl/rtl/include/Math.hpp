// The VCL's Math unit: the minimum and maximum, ranges, powers and logarithms.
#pragma once

#include <System.hpp>

#include <cmath>

inline Integer Min(Integer A, Integer B) { return A < B ? A : B; }
inline Int64 Min(Int64 A, Int64 B) { return A < B ? A : B; }
inline double Min(double A, double B) { return A < B ? A : B; }
inline Integer Max(Integer A, Integer B) { return A > B ? A : B; }
inline Int64 Max(Int64 A, Int64 B) { return A > B ? A : B; }
inline double Max(double A, double B) { return A > B ? A : B; }

// AValue clamped to AMin .. AMax (AMin wins when the range is empty, as the VCL has it).
inline Integer EnsureRange(Integer AValue, Integer AMin, Integer AMax) {
    return AValue < AMin ? AMin : AValue > AMax ? AMax : AValue;
}
inline double EnsureRange(double AValue, double AMin, double AMax) {
    return AValue < AMin ? AMin : AValue > AMax ? AMax : AValue;
}
inline bool InRange(Integer AValue, Integer AMin, Integer AMax) { return AValue >= AMin && AValue <= AMax; }
inline bool InRange(double AValue, double AMin, double AMax) { return AValue >= AMin && AValue <= AMax; }

// -1, 0 or 1.
inline Integer Sign(double AValue) { return AValue < 0 ? -1 : AValue > 0 ? 1 : 0; }
inline Integer Sign(Int64 AValue) { return AValue < 0 ? -1 : AValue > 0 ? 1 : 0; }

inline double Power(double Base, double Exponent) { return std::pow(Base, Exponent); }
inline double IntPower(double Base, Integer Exponent) { return std::pow(Base, Exponent); }
inline double Log10(double X) { return std::log10(X); }
inline double Log2(double X) { return std::log2(X); }
inline double LogN(double Base, double X) { return std::log(X) / std::log(Base); }
// The integers at or above, at or below the value.
inline Integer Ceil(double X) { return static_cast<Integer>(std::ceil(X)); }
inline Integer Floor(double X) { return static_cast<Integer>(std::floor(X)); }
// Equal within Epsilon; an Epsilon of 0 takes one scaled to the values' size.
inline bool SameValue(double A, double B, double Epsilon = 0) {
    if (Epsilon == 0)
        Epsilon = std::fmax(std::fmin(std::fabs(A), std::fabs(B)) * 1e-12, 1e-12);
    return std::fabs(A - B) <= Epsilon;
}
inline bool IsZero(double A, double Epsilon = 0) { return std::fabs(A) <= (Epsilon == 0 ? 1e-12 : Epsilon); }
