#pragma once
// Rounds counts to readable values: the larger the number, the coarser the unit.
#include <QtGlobal>
#include <type_traits>

class NumberUtil {
public:
    NumberUtil() = delete;

    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    static T round_number_to_readable_number(T number) {
        return T(round_whole_(qint64(number)));
    }
    // Rounded on the exact binary value, halves to the even multiple.
    static double round_number_to_readable_number(double number);

private:
    static qint64 round_whole_(qint64 number);
};
