#pragma once
// The formula catalogue and the user's own code as the studio's formula
// builder, UDF editor and code editor see them. The work is the engine's
// Python package (hlv_engine.dataprep); every call takes the GIL itself.
// Python errors come out as py::error_already_set (Err::describe reads them).
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "halvoracore/base/core_def.h"
#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/worksheet/steps.h"

namespace halvoracore {

class DataPrepC {
public:
    // Fills arr_f and arr_udf.
    DataPrepC();

    // Built-in functions in the five categories, in catalogue order.
    QList<HLVFunction> arr_f;
    // Stored UDFs; the studio marks an entry "DELETED" before delete_udf.
    QList<HLVFunction> arr_udf;

    // Reads the catalogue and the UDF store again.
    void populate_arr_udf_related();

    // Finds a formula's UDF calls; each match with "(" removed, lower-cased,
    // is a stored UDF's name.
    static const QString UDF_FORMULA_REGEX;

    // "" when the code is a valid UDF; nothing of it runs.
    static QString validate_udf(const QString& code);
    // Either case; "" when there is none.
    static QString get_udf_code(const QString& name);
    // The lower-case name; ValueError for a name that is no UDF name.
    static void save_udf(const QString& name, const QString& code);
    // Either case; false when there was none.
    static bool delete_udf(const QString& name);
    // The editor's test: the code, then the test call (a Python expression),
    // under the UDF test time limit.
    static QVariant test_udf(const QString& code, const QString& test_call);

    // A copy of the first, last or random rows, or all ("TOP", "BOTTOM",
    // "RANDOM", "ALL" in any case); a size of none, 0 or less means all rows.
    static DataFrameHandle sample(const DataFrameHandle& df, const QString& sampling_method,
                                  std::optional<qint64> sample_size);
    // Runs a custom-code step on df (never changed) under the run_step time
    // limit and gives the frame its function returns.
    DataFrameHandle run_step(const DataFrameHandle& df, const Step& step) const;
    // The formula's value on one row (0-based), as the formula step gives it
    // there; under the instant_eval time limit; a warning raised while it is
    // worked out fails it as its category.
    QVariant instant_eval(const QString& text, const DataFrameHandle& df, qint64 row,
                          const QStringList& udf_code_list) const;

    // The step as it is recorded: a custom-code step given as plain text
    // becomes its Base64 copy with CODE_BLOCK_IS_ENCODED true (what the step
    // review decodes); the given step is not changed.
    static Step recorded_step(const Step& step);

    // The edits of a workbook that export_to_xl wrote, as step-command text,
    // and the warnings and errors text (one line each). Never throws for a
    // bad workbook: that is an error line.
    static QPair<QString, QString> import_from_xl(const QString& import_file_path);

    // Seconds, from section [dataprep] of the core settings.
    static double run_step_time_limit();
    static double instant_eval_time_limit();
    static double udf_test_time_limit();
};

}  // namespace halvoracore
