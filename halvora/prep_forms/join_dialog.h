#pragma once
// Joins the current worksheet with another open one: a key column on each
// side and, behind the advanced options, technique, suffix and summary. The
// caller reads the form after OK.
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "common_widgets/hlv_dialog.h"

class Ui_join_dialog;
namespace halvoracore {
class WorksheetManager;
}

class JoinDialog : public HLVDialog {
    Q_OBJECT
public:
    ~JoinDialog() override;

    std::unique_ptr<Ui_join_dialog> ui;
    QList<halvoracore::WorksheetManager*> wsm_list;
    QString tab_name;

protected:
    friend class HLVDialog;
    JoinDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& tab_name,
               const QList<halvoracore::WorksheetManager*>& wsm_list,
               const std::optional<QString>& selected_col_name = std::nullopt);

private:
    void left_column_changed_();
    void right_worksheet_changed_();
    void show_hide_advanced_options_();
};
