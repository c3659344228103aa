#pragma once
// Group-by levels, a column label, the value column and the summary method of
// a quick pivot, pre-set from the grid's selection; read from the form after OK.
#include <QStringList>
#include <memory>

#include "common_widgets/hlv_dialog.h"

class Ui_QuickPivotDialog;

class QuickPivotDialog : public HLVDialog {
    Q_OBJECT
public:
    ~QuickPivotDialog() override;

    std::unique_ptr<Ui_QuickPivotDialog> ui;

protected:
    friend class HLVDialog;
    QuickPivotDialog(QWidget* parent, RuntimeContext* runtime_context, const QStringList& arr_all_columns,
                     const QStringList& arr_numeric_columns, const QStringList& arr_selected_columns);
};
