#pragma once
// Describes an ad-hoc chart as layers: a kind, its columns and extra drawing
// features. The chart tab draws arr_layer in order.
#include <QList>
#include <QPair>
#include <QStringList>
#include <memory>

#include "common_widgets/hlv_dialog.h"

class Ui_GraphDialog;

// [name, value] pairs: type, x, then y (all but histograms), s and c
// (scatter), then one pair per extra feature, in the order typed.
using GraphLayer = QList<QPair<QString, QString>>;

class GraphDialog : public HLVDialog {
    Q_OBJECT
public:
    ~GraphDialog() override;

    std::unique_ptr<Ui_GraphDialog> ui;
    QList<GraphLayer> arr_layer;
    QStringList arr_column;
    QStringList arr_type;
    QStringList arr_selected_columns;
    QString SELECT_COLUMN;
    QString SELECT_COLUMN_OPTIONAL;

    // Adds the form's content as a layer, or says what is missing.
    void add_layer();

protected:
    friend class HLVDialog;
    GraphDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& parent_tab_name,
                const QStringList& arr_column, const QStringList& arr_type,
                const QStringList& arr_selected_columns);

private:
    void on_ok_();
    void update_widget_visibility_();
    void update_layers_list_();
    void on_delete_layer_();
};
