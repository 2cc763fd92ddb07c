// Numeric helpers of the manager's value displays.
#include "MathX.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace MathX {

double LogN(double X, double Base) {
    return std::log2(X) / std::log2(Base);
}

double Power(double Base, double Exponent) {
    if (Exponent == 0.0)
        return 1.0;
    // ln of zero or of a negative base is no number the exponential could
    // take: (-2)^2 would come out as NaN and 0^-1 as a spurious 0.
    if (!(Base > 0.0))
        return std::pow(Base, Exponent);
    return std::exp(Exponent * std::log(Base));
}

double Exponential(double X) {
    return std::exp2(X * std::numbers::log2e);
}

bool IsInfinite(double Value) {
    constexpr std::uint64_t ExponentMask = 0x7FF0000000000000ULL;
    constexpr std::uint64_t MantissaMask = 0x000FFFFFFFFFFFFFULL;
    const auto bits = std::bit_cast<std::uint64_t>(Value);
    return (bits & ExponentMask) == ExponentMask && (bits & MantissaMask) == 0;
}

double Infinity() {
    return std::numeric_limits<double>::infinity();
}

double RoundToEven(double Value) {
    if (!std::isfinite(Value))
        return Value;
    const double whole = std::floor(Value);
    const double fraction = Value - whole;
    if (fraction < 0.5)
        return whole;
    if (fraction > 0.5)
        return whole + 1.0;
    return std::fmod(whole, 2.0) == 0.0 ? whole : whole + 1.0;
}

} // namespace MathX
