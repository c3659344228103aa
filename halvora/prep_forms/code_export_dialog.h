#pragma once
// Which engines and code templates a worksheet's steps are exported for, the
// file prefix and the Airflow DAG id. The caller reads the form's widgets
// after an accepted run; choosing Airflow also chooses the Python library.
#include <QString>
#include <memory>

#include "common_widgets/hlv_dialog.h"

class Ui_CodeExportDialog;

class CodeExportDialog : public HLVDialog {
    Q_OBJECT
public:
    ~CodeExportDialog() override;

    std::unique_ptr<Ui_CodeExportDialog> ui;

    void _on_pandas();
    void _on_spark();
    void _on_dask();
    void _on_rapids();
    void _on_jupyter();
    void _on_python_lib();
    void _on_airflow();
    void _airflow_checkbox_checked();
    void _change_airflow_dag_name_visibility();

    // OK with Airflow ticked takes only a DAG id the node takes; otherwise
    // the dialog says why and stays open as the user left it.
    void accept() override;
    // Why the node would refuse the DAG id; empty when it takes it.
    static QString dag_id_refusal(const QString& dag_id);
    // The tab name with each character the node refuses as "_".
    static QString dag_id_for(const QString& tab_name);

protected:
    friend class HLVDialog;
    CodeExportDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& tab_name);
};
