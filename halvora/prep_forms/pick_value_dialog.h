#pragma once
// Ticks values out of the distinct values of one column. The values may come
// later than the dialog (the provider can run in a job): until then the list
// says it is calculating and OK waits.
#include <QVariantList>
#include <memory>

#include "common_widgets/hlv_dialog.h"
#include "prep_forms/filter_values.h"

class QListWidgetItem;
class Ui_PickValuesDialog;

class PickValueDialog : public HLVDialog {
    Q_OBJECT
public:
    // Item data role of a value row that stands for a missing value.
    static constexpr int MissingRole = Qt::UserRole + 1;

    ~PickValueDialog() override;

    std::unique_ptr<Ui_PickValuesDialog> ui;
    filter_values::UniqueValueProvider unique_value_provider;
    QString selected_column;
    QVariantList unique_values;
    bool values_received = false;

    void _on_unique_value_received(const QVariantList& unique_values);

protected:
    friend class HLVDialog;
    PickValueDialog(QWidget* parent, RuntimeContext* runtime_context,
                    filter_values::UniqueValueProvider unique_value_provider, const QString& selected_column);

private:
    void on_list_widget_clicked_(QListWidgetItem* item);
};
