/*
 * Declares a dialog whose result lists carry starting values until OK, when on_ok_ rebuilds them
 * from the form and accepts.
 */
#pragma once
// Up to five sort rows, each a column and a direction; read back after OK as
// two parallel lists.
#include <QList>
#include <QStringList>
#include <memory>

#include "common_widgets/hlv_dialog.h"

class QComboBox;
class Ui_SortDialog;

class SortDialog : public HLVDialog {
    Q_OBJECT
public:
    // Defined in the .cpp file, where Ui_SortDialog is complete, as unique_ptr needs to delete it.
    ~SortDialog() override;

    std::unique_ptr<Ui_SortDialog> ui;
    QStringList arr_all_column_names;
    QStringList arr_selected_col_name;
    // True means ascending. Matches arr_selected_col_name by position only after OK.
    QList<bool> arr_asc;

    void populate_column_combo(QComboBox* column_combo);
    static void pre_populate_combo(QComboBox* column_combo, const QString& selected_col_name,
                                   QComboBox* sort_order_combo);
    void handle_column_combo(QComboBox* column_combo, QComboBox* sort_order_combo);

protected:
    friend class HLVDialog;
    SortDialog(QWidget* parent, RuntimeContext* runtime_context, const QStringList& arr_all_column_names,
               const QStringList& arr_selected_col_name);

private:
    void on_ok_();
    QList<QComboBox*> column_combos_() const;
    QList<QComboBox*> order_combos_() const;
};
