#include "shared/number_util.h"

#include <cmath>

namespace {

template <class N>
qint64 unit_for(N n) {
    if (n <= 500) return 10;
    if (n <= 5000) return 100;
    if (n <= 50000) return 1000;
    if (n <= 500000) return 10000;
    if (n <= 5000000) return 100000;
    return 1000000;
}

// Nearest multiple of unit, an exact half to the even quotient.
qint64 round_to(qint64 n, qint64 unit) {
    qint64 q = n / unit, r = n % unit;
    if (r < 0) {
        r += unit;
        --q;
    }
    if (2 * r > unit || (2 * r == unit && (q & 1))) ++q;
    return q * unit;
}

}  // namespace

qint64 NumberUtil::round_whole_(qint64 number) { return round_to(number, unit_for(number)); }

double NumberUtil::round_number_to_readable_number(double number) {
    if (!std::isfinite(number)) return number;
    const double unit = double(unit_for(number));
    constexpr double exact_limit = 9007199254740992.0;  // 2^53
    if (std::fabs(number) >= exact_limit) {
        // every double here is whole: round in integers while they fit
        if (std::fabs(number) < 9.2e18) return double(round_to(qint64(number), qint64(unit)));
        return std::nearbyint(number / unit) * unit;
    }
    // Below 2^53, q * unit and number - q * unit are exact, so the half test
    // sees the true binary value.
    double q = std::floor(number / unit);
    while (q * unit > number) q -= 1;
    while ((q + 1) * unit <= number) q += 1;
    const double r = number - q * unit;
    if (2 * r > unit || (2 * r == unit && std::fmod(q, 2.0) != 0)) q += 1;
    const double out = q * unit;
    return out == 0 ? std::copysign(0.0, number) : out;
}
