/*
 * Shows a sample frame in a table and lets the user pick whole columns to read. A frame enters
 * through update_df, which wraps it in a grid model for the view; clear_rows takes it out again.
 * Header and cell signals rebuild the label from the view's current selection. The model on show
 * and the pointer used for column names are kept apart, so rows can stay on screen after their
 * frame is forgotten.
 */
#include "peek_panel/preview_widget.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>

#include "glyph_store/glyph_store.h"
#include "grid_model/hlv_tm.h"
#include "peek_panel/sampling_settings.h"
#include "ui_peek_panel_widget.h"

PreviewWidget::PreviewWidget(QWidget* parent_widget, halvoracore::DataFrameHandle df_arg)
    : QWidget(parent_widget), ui(std::make_unique<Ui_PreviewWidgetBase>()) {
    ui->setupUi(this);
    table_view_ = ui->table_view;
    icons = &icons_glbl;
    ui->selected_columns_label->hide();
    connect(ui->read_all_columns_check, &QCheckBox::clicked, this, [this] { _on_read_all_check_box(); });
    select_columns_message = ui->selected_columns_label->text();
    ui->table_view->setSelectionMode(QAbstractItemView::NoSelection);
    // One handler serves the press, click and drag signals alike, because it reads the selection
    // afresh and need not know which of them fired.
    auto refresh = [this] { _on_column_selection_changed(); };
    QHeaderView* hh = ui->table_view->horizontalHeader();
    connect(hh, &QHeaderView::sectionPressed, this, refresh);
    connect(hh, &QHeaderView::sectionClicked, this, refresh);
    connect(hh, &QHeaderView::sectionEntered, this, refresh);
    connect(ui->table_view, &QAbstractItemView::pressed, this, refresh);
    connect(ui->table_view, &QAbstractItemView::clicked, this, refresh);
    connect(ui->table_view->verticalHeader(), &QHeaderView::sectionEntered, this, refresh);
    sampling_vocabulary::fill_technique_combo(ui->sampling_technique_combobox, *icons);
    ui->read_rows_app_line_edit->setText(sampling_vocabulary::group_with_commas(10000));
    update_df(std::move(df_arg));
}

PreviewWidget::~PreviewWidget() {
    // The grid lives in the panel's section, which may be gone first.
    if (table_view_) table_view_->setModel(nullptr);
}

void PreviewWidget::update_df(halvoracore::DataFrameHandle preview_df) {
    if (preview_df.is_null()) {
        df = {};
        grid_model = nullptr;
        ui->read_all_columns_check->setEnabled(false);
        ui->table_view->setEnabled(false);
        return;
    }
    auto model = std::make_unique<HLVTM>(nullptr, preview_df, false);
    df = std::move(preview_df);
    grid_model = model.get();
    // The view moves to the new model before shown_model_ takes it over, because that assignment
    // deletes the old model the view was showing until now.
    ui->table_view->setModel(model.get());
    shown_model_ = std::move(model);
    ui->read_all_columns_check->setEnabled(true);
    ui->table_view->setEnabled(true);
}

void PreviewWidget::clear_rows() {
    // Order matters: grid_model is nulled first, then the view lets go of the model, and only then
    // is the model deleted.
    update_df();
    ui->table_view->setModel(nullptr);
    shown_model_.reset();
}

QStringList PreviewWidget::get_selected_column_names() const {
    QStringList names;
    QItemSelectionModel* sel = ui->table_view->selectionModel();
    if (sel == nullptr || grid_model == nullptr) return names;
    QList<int> cols;
    for (const QModelIndex& idx : sel->selectedColumns()) cols.append(idx.column());
    // selectedColumns promises no column order; sorting turns a pick of 2 then 0 into 0, 2.
    std::sort(cols.begin(), cols.end());
    for (int c : cols) names.append(grid_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
    return names;
}

void PreviewWidget::_on_column_selection_changed() {
    const QStringList names = get_selected_column_names();
    // With no whole column selected, the label keeps its last text.
    if (names.isEmpty()) return;
    QString text = QStringLiteral("Will read: ");
    for (const QString& n : names) text += QStringLiteral(" [") + n + QStringLiteral("] ");
    ui->selected_columns_label->setText(text);
}

void PreviewWidget::_on_read_all_check_box() {
    const bool read_all = ui->read_all_columns_check->isChecked();
    ui->selected_columns_label->setVisible(!read_all);
    if (read_all) {
        ui->table_view->setSelectionMode(QAbstractItemView::NoSelection);
        ui->table_view->clearSelection();
        ui->selected_columns_label->setText(select_columns_message);
    } else {
        ui->table_view->setSelectionMode(QAbstractItemView::MultiSelection);
    }
}
