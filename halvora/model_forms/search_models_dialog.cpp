#include "model_forms/search_models_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "model_forms/model_form_rules.h"
#include "model_forms/search_models_thread.h"
#include "runtime_context/runtime_context.h"
#include "ui_searchmodelsdialog.h"

using namespace halvoracore;

SearchModelsDialog::SearchModelsDialog(QWidget* parent, RuntimeContext* runtime_context,
                                       std::shared_ptr<WorksheetManager> wsm, const QString& mlflow_tracking_uri)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_search_models_dialog>()) {
    ui->setupUi(this);
    _reset_dialog();
    ui->results_tree->setRootIsDecorated(false);
    connect(ui->results_tree, &QTreeWidget::itemSelectionChanged, this, guard([this] { _on_result_tree_changed(); }));
    connect(ui->open_mlflow_ui_button, &QPushButton::clicked, this,
            guard([this](bool) { _on_open_mlflow_ui_button(); }));
    this->wsm = std::move(wsm);
    this->mlflow_tracking_uri = mlflow_tracking_uri;
    connect(ui->search_button, &QPushButton::clicked, this, guard([this](bool) { _on_search(); }));
    connect(ui->mlflow_help_button, &QPushButton::clicked, this, guard([this](bool) { _on_open_mlflow_ui_help(); }));
    ui->mlflow_help_button->setToolTip(mlflow_help_text());
}

SearchModelsDialog::~SearchModelsDialog() { release_job_(); }

QString SearchModelsDialog::mlflow_help_text() {
    return QStringLiteral(
        "You can explore MLflow UI (User Interface) to find registered models OR experimental models that are not "
        "registered yet.\n\nOnce an ideal resource is found, please copy the URI (Uniform Resource Identifier) in "
        "one of the following formats: \n\nFor Registered models-\nmodels:/model_name/version\nSuch as  models:/My "
        "fav model/3\n\nFor experiments-\nruns:/run_id/model\nSuch as  runs:/b848a61.../model\nTip: If you do not "
        "see a 'Register Model' button in the experiment details, chances are high the resource will not predict.");
}

void SearchModelsDialog::release_job_() {
    SearchModelsThread* job = search_models_thread;
    search_models_thread = nullptr;
    if (!job) return;
    // Its handler goes with the kill; a job that ended is simply dropped.
    if (job->isRunning() && runtime_context && runtime_context->thread_manager)
        runtime_context->thread_manager->kill_thread(job);
    // One still running after the kill was let go and deletes itself.
    if (!job->isRunning()) job->deleteLater();
}

void SearchModelsDialog::_on_search() {
    release_job_();
    _reset_dialog();
    auto* row = new QTreeWidgetItem(ui->results_tree, QStringList{QStringLiteral("Searching models.."), QString(),
                                                                  QString(), QString()});
    Q_UNUSED(row);
    ui->results_tree->resizeColumnToContents(0);
    const QString name = ui->model_name_edit->text();
    const QString filter = name.isEmpty() ? QString("") : QString::fromLatin1(name.toUtf8().toBase64());

    QPointer<SearchModelsDialog> self(this);
    auto holder = std::make_shared<QPointer<SearchModelsThread>>();
    auto* job = new SearchModelsThread(parent_widget, runtime_context, wsm, mlflow_tracking_uri, filter, 100,
                                       [self, holder] {
                                           SearchModelsThread* ended = *holder;
                                           if (self && ended) self->_search_finished(ended);
                                       });
    *holder = job;
    search_models_thread = job;
    job->start();
}

void SearchModelsDialog::_search_finished(SearchModelsThread* job) {
    // A replaced search's late notice.
    if (!job || job != search_models_thread) return;
    // The box below runs a loop in which the dialog's owner may close it.
    struct Release {
        QPointer<SearchModelsDialog> d;
        SearchModelsThread* job;
        ~Release() {
            if (d && d->search_models_thread == job) d->search_models_thread = nullptr;
            job->deleteLater();
        }
    } release{this, job};

    _reset_dialog();
    if (!job->op_result.success) {
        popup_op_result(job->op_result, QStringLiteral("Could not search model.."));
        return;
    }
    model_search_result_list = job->model_search_results ? std::make_optional(job->model_search_results->results)
                                                         : std::optional<QList<ModelSearchResult>>();
    if (!model_search_result_list || model_search_result_list->isEmpty()) {
        new QTreeWidgetItem(ui->results_tree,
                            QStringList{QStringLiteral("No model found..  "), QString(), QString(), QString()});
        ui->results_tree->resizeColumnToContents(0);
        return;
    }
    for (const ModelSearchResult& r : *model_search_result_list)
        new QTreeWidgetItem(ui->results_tree,
                            QStringList{r.model_name + QStringLiteral("  "),
                                        _get_version_str(r.latest_v, r.latest_v_timestamp),
                                        _get_version_str(r.latest_staging_v, r.latest_staging_timestamp),
                                        _get_version_str(r.latest_prod_v, r.latest_prod_timestamp)});
    ui->v_to_use_label->setText(QStringLiteral("Please select a model, or"));
    ui->v_to_use_label->show();
    for (int c = 0; c < ui->results_tree->columnCount(); ++c) ui->results_tree->resizeColumnToContents(c);
}

void SearchModelsDialog::_reset_dialog() {
    selected_model = QString();
    ui->results_tree->clear();
    ui->buttonBox->button(QDialogButtonBox::Ok)->hide();
    ui->v_to_use_label->hide();
    ui->v_to_use_combo->clear();
    ui->v_to_use_combo->hide();
}

void SearchModelsDialog::_on_result_tree_changed() {
    const QList<QTreeWidgetItem*> selected = ui->results_tree->selectedItems();
    if (selected.size() != 1) return;
    try {
        selected_model = selected.first()->text(0).trimmed();
        ui->v_to_use_combo->clear();
        if (!model_search_result_list) throw ValueError(QStringLiteral("No search has listed models yet"));
        for (const ModelSearchResult& r : *model_search_result_list) {
            if (r.model_name != selected_model) continue;
            QComboBox* combo = ui->v_to_use_combo;
            if (r.latest_prod_v) combo->addItem(QString::number(*r.latest_prod_v));
            if (r.latest_staging_v && combo->findText(QString::number(*r.latest_staging_v)) < 0)
                combo->addItem(QString::number(*r.latest_staging_v));
            if (r.latest_v) {
                const QString latest = QString::number(*r.latest_v);
                if (combo->findText(latest) < 0) combo->addItem(latest);
                combo->setCurrentText(latest);
            }
            ui->v_to_use_label->setText(QStringLiteral("Version to use:"));
            ui->v_to_use_label->show();
            ui->v_to_use_combo->show();
            ui->buttonBox->button(QDialogButtonBox::Ok)->show();
            break;
        }
    } catch (...) {
        logger->error(QStringLiteral("Could not select tree model"), true);
    }
}

QString SearchModelsDialog::_get_version_str(std::optional<qint64> version, std::optional<qint64> version_timestamp) {
    QString built;
    try {
        return model_rules::version_label(version, version_timestamp, QDateTime::currentDateTime(), &built);
    } catch (...) {
        logger->error(QStringLiteral("Cannot convert to version string"), true);
        return built;
    }
}

void SearchModelsDialog::_on_open_mlflow_ui_button() {
    open_mlflow_ui = true;
    accept();
}

void SearchModelsDialog::_on_open_mlflow_ui_help() {
    msg_box.information(ui->mlflow_help_button->toolTip(), QStringLiteral("MLflow UI"));
}
