#pragma once
// The grid of the "Preview" section: the sample rows of the selected source,
// the sampling controls the panel wires, and a column choice.
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <memory>

#include "halvoracore/pybridge/df_handle.h"

class GlyphStore;
class HLVTM;
class QTableView;
class Ui_PreviewWidgetBase;

class PreviewWidget : public QWidget {
    Q_OBJECT
public:
    explicit PreviewWidget(QWidget* parent_widget, halvoracore::DataFrameHandle df = {});
    ~PreviewWidget() override;

    // Shows the frame, or with none forgets it and greys the grid out (the
    // last rows stay visible until the next frame).
    void update_df(halvoracore::DataFrameHandle preview_df = {});
    // Forgets the frame and shows no rows at all: what a new selection
    // starts from, so no earlier file's rows stand for the one clicked.
    void clear_rows();
    // Names of fully selected columns, in the frame's column order.
    QStringList get_selected_column_names() const;

    std::unique_ptr<Ui_PreviewWidgetBase> ui;
    GlyphStore* icons;
    QString select_columns_message;
    halvoracore::DataFrameHandle df;
    HLVTM* grid_model = nullptr;

protected:
    void _on_column_selection_changed();
    void _on_read_all_check_box();

private:
    // The model the grid shows; outlives grid_model while greyed out.
    std::unique_ptr<HLVTM> shown_model_;
    QPointer<QTableView> table_view_;
};
