#pragma once
// A recorded data-prep step: a kind plus an ordered set of parameters. The
// engine that runs steps lives elsewhere; these are plain values, copied
// freely between threads.
#include <QPair>
#include <QVariant>
#include <QVector>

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
};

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
};

using StepList = QVector<Step>;

}  // namespace halvoracore
