/*
 * Supplies the aggregation labels to show and turns a chosen label into a method name by
 * lower-casing it and matching its prefix.
 */
#include "shared/hlv_generic_util.h"

QStringList HLVGenericUtil::get_aggregation_gui_options() {
    return {QStringLiteral("Sum"),      QStringLiteral("Mean (Average)"), QStringLiteral("Median"),
            QStringLiteral("Min"),      QStringLiteral("Max"),            QStringLiteral("Count"),
            QStringLiteral("Std. Dev"), QStringLiteral("Variance"),       QStringLiteral("Product"),
            QStringLiteral("Skew"),     QStringLiteral("Mean Abs. Dev.")};
}

QString HLVGenericUtil::aggregation_gui_to_code_text(const QString& aggregation_gui_text) {
    const QString t = aggregation_gui_text.toLower();
    static const struct { const char* prefix; const char* code; } table[] = {
        {"mean (average)", "mean"}, {"average", "mean"}, {"std", "std"},
        {"var", "var"},             {"product", "prod"}, {"mean abs", "mad"},
    };
    // The first matching prefix wins: "Mean Abs. Dev." misses "mean (average)" and reaches "mean
    // abs", giving "mad".
    for (const auto& row : table)
        if (t.startsWith(QLatin1String(row.prefix))) return QString::fromLatin1(row.code);
    // Labels without a row, such as "Sum" or "Median", are already right once lower-cased.
    return t;
}
