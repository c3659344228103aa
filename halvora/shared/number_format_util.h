#pragma once
// Display texts of numbers: grouped integers, and reals whose decimals fall as
// they grow. Separators come from the process locale, read once at
// construction.
#include <QString>
#include <QVariant>
#include <type_traits>

class NumberFormatUtil {
public:
    explicit NumberFormatUtil(bool use_less_space = false, bool use_thousand_separator = true);

    QString format_float(double value) const;
    QString format_int(qint64 value) const;

    // Any C++ number: reals through format_float, integers and bools through
    // format_int.
    template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    QString format_number(T value) const {
        if constexpr (std::is_floating_point_v<T>)
            return format_float(double(value));
        else
            return format_int(qint64(value));
    }
    QString format_number(const QString& value) const { return value; }
    // Double/Float as reals, integer kinds and Bool as integers, anything else
    // as its text; an invalid variant gives "None".
    QString format_number(const QVariant& value) const;

    const QString& decimal_point() const { return decimal_point_; }
    const QString& thousands_sep() const { return thousands_sep_; }
    bool use_less_space() const { return use_less_space_; }

    // One band's layout: decimals after the point (-1 for an integer) and
    // whether the integer part is grouped.
    struct Template {
        int decimals = -1;
        bool grouped = false;
    };
    const Template& int_formatter() const { return int_formatter_; }

private:
    QString apply(const Template& t, double value) const;
    QString localise(const QByteArray& text) const;
    QString format_digits(const QByteArray& digits, bool grouped) const;

    QString decimal_point_ = QStringLiteral(".");
    QString thousands_sep_;
    Template int_formatter_;
    bool use_less_space_ = false;
    Template float_formatter_up_to_001_;
    Template float_formatter_up_to_1_;
    Template float_formatter_up_to_1k_;
    Template float_formatter_up_to_10k_;
    Template float_formatter_up_to_100k_;
    Template float_formatter_up_to_10m_;
    Template float_formatter_above_10m_;
};
