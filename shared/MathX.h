// Numeric helpers of the manager's value displays: logarithms and powers to
// any base, the infinity that stands for "off", and rounding to nearest even.
#pragma once

namespace MathX {

// log2(X) / log2(Base). A base of 1 gives an infinite or undefined result, as
// the division does in floating point.
double LogN(double X, double Base);

// Base to the power Exponent; an exponent of 0 gives 1 for every base. A
// positive base goes through e^(Exponent x ln Base); zero and negative bases
// take the standard power, which is defined for them at integral exponents.
double Power(double Base, double Exponent);

// e to the power X.
double Exponential(double X);

// True for plus and minus infinity (every exponent bit set, mantissa 0), false
// for every finite value and for NaN.
bool IsInfinite(double Value);

// Plus infinity. Its negative is the level of a control that is off (minus
// infinity dB) in the value displays.
double Infinity();

// Nearest integer as a double, ties to the even neighbour (2.5 -> 2, 3.5 -> 4),
// whatever rounding mode the floating-point unit is in. NaN and infinities
// come back unchanged.
double RoundToEven(double Value);

} // namespace MathX
