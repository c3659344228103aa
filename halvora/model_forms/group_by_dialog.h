#pragma once
// The columns a group-by step groups by, in order, and the columns it
// summarises, each with its aggregations. Each section grows by an empty row
// whenever its last row gets a column.
#include <QList>
#include <QPair>
#include <QStringList>
#include <QVector>
#include <memory>
#include <utility>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/worksheet/steps.h"

class QComboBox;
class Ui_GroupByDialog;

// Column -> aggregation code texts (a QStringList), keys in the order of
// first insertion: the group-by step's aggregation parameter as it stands.
using GroupByAggregations = halvoracore::OrderedVariantMap;

class GroupByDialog : public HLVDialog {
    Q_OBJECT
public:
    ~GroupByDialog() override;

    std::unique_ptr<Ui_GroupByDialog> ui;
    QStringList arr_all_columns;
    QStringList arr_numeric_columns;
    int last_group_by_id = 1;
    QList<QComboBox*> arr_group_by_combo;
    int last_summary_id = 1;
    QList<QComboBox*> arr_summary_combo;
    QList<QComboBox*> arr_summary_method_combo;

    // The group-by columns and the aggregations, read from the combos now.
    // A key chosen twice stays in the list in row order: the step counts it
    // once, so its result never holds two columns of one name.
    std::pair<QStringList, GroupByAggregations> get_dialog_output() const;

protected:
    friend class HLVDialog;
    GroupByDialog(QWidget* parent, RuntimeContext* runtime_context, const QStringList& arr_all_columns,
                  const QStringList& arr_numeric_columns, const QStringList& arr_selected_columns);

private:
    void add_group_by_combo_();
    void add_summary_combos_();
    void handle_group_by_combo_();
    void handle_summary_combo_();
};
