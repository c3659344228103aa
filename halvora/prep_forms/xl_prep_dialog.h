#pragma once
// The spreadsheet round trip: export all rows or a sample of the worksheet
// to an .xlsx file, or import a changed spreadsheet or a ".dp" step file.
// The caller reads operation and file_name (and, for an export,
// sampling_technique and the row field) after an accepted run.
#include <QString>
#include <memory>

#include "common_widgets/hlv_dialog.h"

class Ui_XLPrepDialog;

class XLPrepDialog : public HLVDialog {
    Q_OBJECT
public:
    static const QString ERR_EXCEL_MAX_ROWS_ERR;

    ~XLPrepDialog() override;

    std::unique_ptr<Ui_XLPrepDialog> ui;
    qint64 row_count = 0;
    QString operation;
    QString tab_name;
    QString file_name;
    // "ALL", "TOP", "RANDOM" or "BOTTOM".
    QString sampling_technique;
    bool has_webs_client = false;

    void _sampling_technique_text_changed();
    void _on_export();
    void _on_import();

protected:
    friend class HLVDialog;
    XLPrepDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& tab_name, qint64 row_count,
                 bool has_webs_client);

private:
    void select_item_(const QString& text);
};
