#pragma once
// A recorded data-prep step: a kind plus an ordered set of parameters. The
// engine that runs steps lives elsewhere; these are plain values, copied
// freely between threads.
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <optional>

#include "halvoracore/base/values.h"

namespace halvoracore {

enum class StepType {
    LOAD,
    SAVE,
    SORT,
    RUN_FILTER,
    RUN_FORMULA,
    RUN_CODE,
    UPDATE_COLUMN,
    HANDLE_MISSING,
    CHANGE_COLUMN_TYPE,
    SPLIT_COLUMN,
    ONE_HOT,
    CATEGORICAL_MAP,
    GROUP_BY,
    RENAME_COLUMN,
    DELETE_COLUMNS,
    JOIN,
    NODE_PREDICT,
};

// Member names ("SORT") are the text form used in step dicts and files.
const QVector<StepType>& step_type_members();
QString step_type_name(StepType t);
// ValueError for an unknown name.
StepType step_type_from_name(const QString& name);
// "Sort", "Filter", ...: for lists and logs.
QString step_type_friendly_name(StepType t);
// True for LOAD only.
bool is_load_step(StepType t);

enum class StepParam {
    CONN_CONF,
    NODE_ENG_CONF,
    COLUMN_LIST,
    ASCENDING_LIST,
    COLUMN_NAME,
    COLUMN_TYPE,
    NEW_COLUMN_NAME,
    FROM_COLUMN_NAME,
    TO_COLUMN_NAME,
    COLUMN_PREFIX,
    COLUMN_SUFFIX,
    FILTER_EXPRESSION,
    FORMULA_EXPRESSION,
    UDF_DEF_CODE_LIST,
    CODE_BLOCK,
    CODE_BLOCK_IS_ENCODED,
    OLD_VALUE,
    NEW_VALUE,
    SPLIT_USING,
    NUMBER_OF_SPLITS,
    HANDLE_MISSING_TECHNIQUE,
    HANDLE_MISSING_CUSTOM_VALUE,
    GROUP_BY_AGG_DICT,
    RIGHT_WS_UUID,
    LEFT_KEY_COLUMN_NAME,
    RIGHT_KEY_COLUMN_NAME,
    JOIN_TECHNIQUE,
    JOIN_SUMMARY_COLUMN,
    JOIN_SUFFIX_FOR_OVERLAP,
    NODE_MODEL_MLFLOW_TRACKING_URI,
    NODE_MODEL_MLFLOW_MODEL_URI,
    NODE_MODEL_CONF_PATH,
};

const QVector<StepParam>& step_param_members();
QString step_param_name(StepParam p);
// ValueError for an unknown name.
StepParam step_param_from_name(const QString& name);

// The missing-value order and type order the pick dialog sorts with: bool <
// number < date-time < text, each by value, then an invalid QVariant (a
// missing value) last. A strict weak order over any mix of those.
bool unique_value_less(const QVariant& a, const QVariant& b);

// Parameters keep the order in which they were first set: step files and code
// export list them that way.
class StepParams {
public:
    StepParams() = default;
    StepParams(std::initializer_list<QPair<StepParam, QVariant>> items);

    bool contains(StepParam key) const { return find_(key) >= 0; }
    // Invalid QVariant when absent.
    QVariant value(StepParam key) const;
    // Replaces in place, or appends a new key at the end.
    void insert(StepParam key, const QVariant& value);
    bool remove(StepParam key);
    QVector<StepParam> keys() const;
    int size() const { return items_.size(); }
    bool isEmpty() const { return items_.isEmpty(); }
    const QVector<QPair<StepParam, QVariant>>& items() const { return items_; }
    bool operator==(const StepParams& other) const { return items_ == other.items_; }

private:
    int find_(StepParam key) const;
    QVector<QPair<StepParam, QVariant>> items_;
};

class Step {
public:
    Step(StepType step_type, StepParams step_params = {})
        : step_type(step_type), step_params(std::move(step_params)) {}

    StepType step_type;
    StepParams step_params;

    // One line for the step list and the activity log; secrets never appear.
    // join_right_name: what to call a JOIN's right side (an open worksheet's
    // name) in place of its source's description.
    QString get_friendly_name(const QString& join_right_name = QString()) const;
    // {"step_type": "SORT", "step_params": {"COLUMN_LIST": [...], ...}},
    // configurations in their own dict form (secrets only by reference;
    // with_frame: an in-memory source carries its frame, for this process's engine).
    OrderedVariantMap to_dict(bool with_frame = false) const;
    // ValueError naming what is wrong.
    static Step from_dict(const QVariant& dict);

    // Name of the first top-level function the code defines whose name does
    // not start with "_"; empty when none (or the code does not parse). The
    // code is parsed, never run.
    static QString get_method_name_in_code(const QString& code);
    static bool is_valid_method_name(const QString& name);

    // A step whose running executes user code: RUN_CODE, or RUN_FORMULA with UDF code.
    bool carries_code() const;
};

using StepList = QVector<Step>;

QVariantList steps_to_dict_list(const StepList& steps, bool with_frame = false);
// ValueError naming the entry that is wrong.
StepList steps_from_dict_list(const QVariantList& list);
// True when a step of the list runs only on a cloud node (NODE_PREDICT).
bool has_node_only_step(const StepList& steps);

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::StepType)
