/*
 * Turns a chosen model location into one row per feature, each with a box for the worksheet column
 * that feeds it. The location combo decides the route: an MLflow URI starts a job that reports to
 * _get_model_meta_finished, a local file is read and parsed at once, and an S3 pick goes out to
 * the Explore tab and returns through _explore_task_complete. Showing a model clears the old rows,
 * fills features_list, builds new rows and then presets them by name. The three row lists are
 * parallel, so index k means the same feature in each.
 */
#include "model_forms/predict_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextCodec>
#include <QToolButton>
#include <QUuid>

#include "runtime_context/dialog_seam.h"
#include "runtime_context/context_services.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/sources/api_base.h"
#include "model_forms/get_model_meta_thread.h"
#include "model_forms/model_form_rules.h"
#include "model_forms/pending_explore.h"
#include "model_forms/search_models_dialog.h"
#include "runtime_context/runtime_context.h"
#include "ui_predictdialog.h"
#include "ui_searchmodelsdialog.h"

using namespace halvoracore;

namespace {

// The picked object's path, whatever kind of configuration the pick gave;
// null when it names no file.
QString picked_path(const ConnConfPtr& conf) {
    // A null configuration fails all three casts and so ends at the null string too.
    if (auto s3 = std::dynamic_pointer_cast<S3ConnConf>(conf)) return s3->file_path();
    if (auto local = std::dynamic_pointer_cast<LocalFileConnConf>(conf)) return local->file_path;
    if (auto node = std::dynamic_pointer_cast<NodeFileConnConf>(conf)) return node->file_path;
    return QString();
}

}  // namespace

PredictDialog::PredictDialog(QWidget* parent, RuntimeContext* runtime_context, std::shared_ptr<WorksheetManager> wsm,
                             int parent_tab_id, const QStringList& arr_all_columns, DialogOkHandler on_dialog_ok,
                             const QString& mlflow_tracking_uri, QObject* owner)
    : HLVDialog(parent, runtime_context),
      ui(std::make_unique<Ui_PredictDialog>()),
      wsm(std::move(wsm)),
      parent_tab_id(parent_tab_id),
      arr_all_columns(arr_all_columns),
      on_dialog_ok(std::move(on_dialog_ok)),
      mlflow_tracking_uri(mlflow_tracking_uri) {
    ui->setupUi(this);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, guard([this] { _on_ok(); }));
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, guard([this] { _on_cancel(); }));
    ui->model_details_frame->hide();
    _resize_dialog();
    connect(ui->model_location_combo, &QComboBox::currentTextChanged, this,
            guard([this](const QString&) { _model_location_combo_changed(); }));
    // Called once by hand, since the combo got its first text in setupUi, before the signal was
    // connected; without this the path label and placeholder would wait for the first change.
    _model_location_combo_changed();
    connect(ui->load_model_button, &QPushButton::clicked, this, guard([this](bool) { _load_model_details(); }));
    connect(ui->pick_model_path_tool_button, &QToolButton::clicked, this, guard([this](bool) { _pick_model_path(); }));
    connect(ui->open_model_ws_button, &QPushButton::clicked, this, guard([this](bool) { _on_open_model_ws(); }));
    ui->open_model_ws_button->hide();
    try {
        // Hidden as well as taken out of the grid: removeWidget only ends the layout's control,
        // and the widget would stay visible in its parent. The generated rows then start at grid
        // row 0.
        ui->temp_field_name_label->hide();
        ui->temp_param_combo->hide();
        ui->temp_field_help->hide();
        ui->params_grid_layout->removeWidget(ui->temp_field_name_label);
        ui->params_grid_layout->removeWidget(ui->temp_param_combo);
        ui->params_grid_layout->removeWidget(ui->temp_field_help);
    } catch (...) {
    }
    h_expanding_size_policy = QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    h_expanding_size_policy.setHorizontalStretch(0);
    h_expanding_size_policy.setVerticalStretch(0);
    fixed_size_policy = QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed_size_policy.setHorizontalStretch(0);
    fixed_size_policy.setVerticalStretch(0);

    // Its final close; an S3 pick only hides it.
    connect(this, &QDialog::finished, this, [this](int) {
        // The task is set before a pick hides the dialog and reset before exec() shows it again,
        // so only a close with no pick under way deletes it. When the owner is lost the pick is
        // ended before reject(), so that close passes this test as well.
        if (!pending_explore_task) deleteLater();
    });
    if (owner) connect(owner, &QObject::destroyed, this, guard([this](QObject*) { owner_gone_(); }));
}

// Both members are emptied before the close because rejecting and cancelling run other handlers:
// none of them can then reach the opener's callback, and this dialog's share of the worksheet
// manager is given up without waiting for the deferred delete.
void PredictDialog::owner_gone_() {
    on_dialog_ok = nullptr;
    wsm = nullptr;
    close_for_lost_owner(runtime_context, this, pending_explore_task, owner_lost_);
}

// The job is not a child of the dialog, so it would outlive it unless released here.
PredictDialog::~PredictDialog() { release_job_(); }

// Gives up the current metadata job, if there is one. The member is cleared before the kill, so a
// handler that still ran would fail the identity test in _get_model_meta_finished. A job that was
// already deleted reads as null through the QPointer and needs nothing more.
void PredictDialog::release_job_() {
    GetModelMetaThread* job = get_model_meta_thread;
    get_model_meta_thread = nullptr;
    if (!job) return;
    // The kill drops its handler; a job that ended is simply dropped.
    if (job->isRunning() && runtime_context && runtime_context->thread_manager)
        runtime_context->thread_manager->kill_thread(job);
    // One still running after the kill was let go and deletes itself.
    if (!job->isRunning()) job->deleteLater();
}

void PredictDialog::_on_ok() {
    // accept() emits finished, whose handler calls deleteLater(). The deletion waits for the event
    // loop, so on_dialog_ok still receives a live dialog and can read its widgets. That callback
    // may also run with no model loaded, as when open_mlflow_ui is set, so it has to look at that
    // flag and at has_model_conf().
    accept();
    if (owner_lost_) return;
    if (on_dialog_ok) on_dialog_ok(this);
}

void PredictDialog::_on_cancel() { reject(); }

// Matches on part of the combo's text, ignoring case. A text naming both MLflow and S3 would
// satisfy this test and is_s3_location(), so callers ask for MLflow first and that order decides.
bool PredictDialog::is_mlflow_location() const {
    return ui->model_location_combo->currentText().toLower().contains(QLatin1String("mlflow"));
}

bool PredictDialog::is_s3_location() const {
    return ui->model_location_combo->currentText().toLower().contains(QLatin1String("s3"));
}

void PredictDialog::_model_location_combo_changed() {
    const bool mlflow = is_mlflow_location();
    const bool s3 = !mlflow && is_s3_location();
    ui->model_path_line_edit->setText(QString());
    // A fetch for the location left behind must not show its model here.
    if (get_model_meta_thread) {
        release_job_();
        // Starting the fetch disabled the button, and only _get_model_meta_finished enables it
        // again. A released job no longer gets past that method's first check, so it must be done
        // here.
        ui->load_model_button->setEnabled(true);
    }
    _clean_model_details_widgets();
    // Hidden before the resize: _resize_dialog counts features only while this frame is visible,
    // so the dialog goes back to its size for no model.
    ui->model_details_frame->hide();
    _resize_dialog();
    if (mlflow) {
        ui->model_path_label->setText(QStringLiteral("Model URI:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Model or run URI. You can click ... to search"));
    } else if (s3) {
        ui->model_path_label->setText(QStringLiteral("Model path:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Please enter S3 path"));
    } else {
        ui->model_path_label->setText(QStringLiteral("Model path:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Please enter model path on your computer"));
    }
}

// The three locations end differently. An MLflow search only fills in the URI and leaves loading
// to the button, an S3 pick returns at once and is answered later, and a local file is loaded
// straight away.
void PredictDialog::_pick_model_path() {
    if (is_mlflow_location()) {
        // The search dialog is a child of the main window, which could delete it while exec() runs
        // its event loop. The QPointer then reads null and nothing is touched; otherwise the
        // unique_ptr takes ownership and deletes it on every return below, after its widgets have
        // been read.
        QPointer<SearchModelsDialog> search = HLVDialog::create<SearchModelsDialog>(
            parent_widget.data(), runtime_context, wsm, mlflow_tracking_uri);
        const int outcome = search->exec();
        if (!search) return;
        std::unique_ptr<SearchModelsDialog> owned(search.data());
        if (outcome != QDialog::Accepted) return;
        if (search->open_mlflow_ui) {
            // Set before _on_ok(), which hands the dialog to the callback at once.
            open_mlflow_ui = true;
            _on_ok();
            return;
        }
        const QString version = search->ui->v_to_use_combo->currentText();
        // Both parts are needed for the URI; without one of them the path already in the field is
        // kept. For model "churn" and version "3" the field becomes "models:/churn/3".
        if (search->selected_model.isEmpty() || version.isEmpty()) return;
        ui->model_path_line_edit->setText(QStringLiteral("models:/") + search->selected_model + QLatin1Char('/') +
                                          version);
        return;
    }
    if (is_s3_location()) {
        _resize_dialog();
        auto task = ExploreTask::make(
            ExploreMode::SELECT_PATH, parent_tab_id,
            answer_while_alive(this, &PredictDialog::_explore_task_complete), QStringList{QStringLiteral("conf")}, QList<HLVConn>{HLVConn::S3}, std::nullopt, HLVConn::S3,
            QStringLiteral("Select model"), QStringLiteral("AI/ML model configuration"));
        // Hiding ends the running exec(), so control goes back to whoever opened the dialog while
        // the pick is still open. The handler in the task holds the dialog weakly, so an answer
        // arriving after its deletion does nothing.
        start_pending_explore_task(runtime_context, this, pending_explore_task, task);
        return;
    }
    const QStringList files = DialogSeam::get_open_file_names(this, QStringLiteral("Open File"), last_used_folder,
                                                              QStringLiteral("AI/ML model configuration file (*.conf)"));
    if (files.isEmpty()) {
        _resize_dialog();
        return;
    }
    const QString path = files.first();
    ui->model_path_line_edit->setText(path);
    // The folder is kept even when the load refuses the file.
    struct KeepFolder {
        PredictDialog* d;
        QString path;
        // A destructor, because read_conf_text can throw straight through this method. For
        // "/data/models/churn.conf" the next file dialog opens in "/data/models".
        ~KeepFolder() { d->last_used_folder = QFileInfo(path).absolutePath(); }
    } keep{this, path};
    _load_model_details();
}

// Resumes the dialog after a pick. A cancelled pick, or one that names no file, leaves the path
// field as it was.
void PredictDialog::_explore_task_complete(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result) {
    if (!take_explore_answer(runtime_context, parent_tab_id, explore_task, pending_explore_task, owner_lost_)) return;
    // The dialog comes back whatever the pick gave, so it is never left hidden.
    if (explore_result && !explore_result->cancelled) {
        const QString path = picked_path(explore_result->conn_conf);
        if (!path.isNull()) ui->model_path_line_edit->setText(path);
    }
    // Blocks until the dialog is closed or hidden again, so it stays the last step: code after it
    // would run on a dialog that is finished with or waiting for another pick.
    exec();
}

void PredictDialog::_load_mlflow_model_meta() {
    const QString uri = ui->model_path_line_edit->text().trimmed();
    if (uri.isEmpty()) {
        popup_error(QStringLiteral("Please provide an MLflow model URI like one of the below, or click ... to "
                                   "search.\n\nmodels:/ model name / model version\nruns:/ run id /model"),
                    QString(), QString(), QString(), true);
        return;
    }
    ui->load_model_button->setEnabled(false);
    // The worksheet shown belongs to the model loaded before.
    ui->open_model_ws_button->hide();
    // One fetch at a time: an earlier one is dropped before the new one takes its place as the
    // current job.
    release_job_();
    QPointer<PredictDialog> self(this);
    // The handler has to name its own job, but is built before the job exists. The shared holder
    // closes that gap: it is empty when captured and filled before start(), so the handler finds
    // the job in it. Being weak, it does not keep the job alive, and no ownership cycle forms.
    auto holder = std::make_shared<QPointer<GetModelMetaThread>>();
    // The store the search listed the model from.
    auto* job = new GetModelMetaThread(parent_widget.data(), runtime_context, wsm, uri, mlflow_tracking_uri,
                                       [self, holder] {
                                           GetModelMetaThread* ended = *holder;
                                           if (self && ended) self->_get_model_meta_finished(ended);
                                       });
    *holder = job;
    get_model_meta_thread = job;
    job->start();
}

// Compares the job with the current one before touching anything. If job A was replaced by job B,
// a late end of A must not enable the button while B is still running, nor show A's model. On
// failure the method returns before meta_model_conf is replaced, so the model fetched earlier
// stays.
void PredictDialog::_get_model_meta_finished(GetModelMetaThread* job) {
    if (!job || job != get_model_meta_thread) return;
    ui->load_model_button->setEnabled(true);
    if (!job->op_result.success) {
        popup_op_result(job->op_result);
        return;
    }
    if (!job->model_conf) {
        popup_error(QStringLiteral("The node sent no model configuration"));
        return;
    }
    meta_model_conf = job->model_conf;
    prepare_ws_binary = job->prepare_ws_binary;
    _display_mlflow_model();
}

void PredictDialog::_load_model_details() {
    if (is_mlflow_location()) {
        _load_mlflow_model_meta();
        return;
    }
    if (is_s3_location()) throw NotImplementedError(QStringLiteral("Reading model metadata from S3 is not implemented yet"));
    const QString path = ui->model_path_line_edit->text();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        _resize_dialog();
        msg_box.error(QStringLiteral("File doesn't exist. \n") + path, QString(), QString(), true);
        return;
    }
    // The suffix is compared in lower case, so "MODEL.CONF" is accepted.
    if (!path.toLower().endsWith(QLatin1String(".conf"))) {
        _resize_dialog();
        msg_box.error(QStringLiteral("Please select a model configuration (.conf) file."), QString(), QString(), true);
        return;
    }
    // A read that throws does so before either member is assigned, so an unreadable file leaves
    // the earlier text and model in place.
    model_conf_data = read_conf_text(path);
    model_conf = ModelConfParser(path, *model_conf_data);
    _display_model();
}

QString PredictDialog::read_conf_text(const QString& path) {
    if (QFileInfo(path).isDir()) throw ValueError(QStringLiteral("Is a folder, not a file: ") + path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileNotFoundError(QStringLiteral("Could not read ") + path + QStringLiteral(": ") + file.errorString());
    QByteArray bytes = file.readAll();
    // Taken off as raw bytes before decoding, so the mark cannot end up in front of the first line
    // of the text.
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    QTextCodec::ConverterState state;
    QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // The codec replaces bytes it cannot decode and carries on; its state is what reveals that
    // this happened. Without the check a file in another encoding would be parsed with altered
    // names.
    if (state.invalidChars > 0) throw ValueError(QStringLiteral("The file is not UTF-8 text: ") + path);
    // Pairs go first. If single carriage returns were replaced first, "a\r\nb" would become
    // "a\n\nb" and gain an empty line.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

void PredictDialog::_resize_dialog() {
    // Stays empty when no model is shown, which the size rule receives as distinct from a model
    // with 0 features. The count is taken from model_conf and not from the features_list member,
    // because _display_model resizes before it fills that member.
    std::optional<int> shown;
    // Visible within the dialog: the rule holds before the dialog is shown too.
    if (has_model_conf() && ui->model_details_frame->isVisibleTo(this)) {
        if (const auto* parser = std::get_if<ModelConfParser>(&model_conf))
            shown = parser->features_list.size();
        else if (const auto* config = std::get_if<ModelConfig>(&model_conf))
            shown = config->features_list.size();
    }
    resize(model_rules::predict_dialog_size(shown));
}

// The policy is a shared member whose height-for-width flag is overwritten from the widget on each
// call. What the previous widget left there therefore has no effect, and the widget keeps its own
// flag while taking the rest of the policy.
void PredictDialog::apply_policy_(QSizePolicy& policy, QWidget* widget) {
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    widget->setSizePolicy(policy);
}

// Empties the grid for the next model. The widgets are hidden and taken out of the layout but not
// deleted here; they remain children of model_details_frame. The worksheet button is hidden too,
// so a caller that wants it must show it after this call.
void PredictDialog::_clean_model_details_widgets() {
    try {
        ui->open_model_ws_button->hide();
        const int n = feature_label_list.size();
        for (int k = 0; k < n; ++k) {
            QLabel* label = feature_label_list.at(k);
            label->setText(QString());
            label->hide();
            QComboBox* combo = feature_combo_list.at(k);
            combo->clear();
            combo->hide();
            QLabel* help = feature_help_label_list.at(k);
            // Null for a feature without help text, as _display_features stores it.
            if (help) {
                help->setText(QString());
                help->hide();
            }
            try {
                ui->params_grid_layout->removeWidget(label);
                ui->params_grid_layout->removeWidget(combo);
                if (help) ui->params_grid_layout->removeWidget(help);
            } catch (...) {
                logger->error(QStringLiteral("Could not remove feature widgets"), true);
            }
        }
    } catch (...) {
        logger->error(QStringLiteral("Could not clear dynamic items for model"), true);
    }
    // Outside the try, so the lists become empty even when the cleanup failed part way.
    // _display_features appends to them, and a leftover entry would shift each new box away from
    // its feature's index.
    feature_label_list.clear();
    feature_combo_list.clear();
    feature_help_label_list.clear();
}

// Builds grid row k for feature k: label, column box and, if there is one, help text. It only
// appends, so _clean_model_details_widgets must have run before.
void PredictDialog::_display_features() {
    const int n = features_list.size();
    if (n == 0) return;
    // One list of items for every box, built once.
    QStringList items;
    items.reserve(arr_all_columns.size() + 1);
    // The blank entry comes first and is what a new box shows, so an unmatched feature reads as
    // having no column. Columns "age" and "income" give the items "", "age" and "income".
    items << QString("") << arr_all_columns;
    QFrame* frame = ui->model_details_frame;
    for (int k = 0; k < n; ++k) {
        const QString name = features_list.at(k);
        // The help list may be shorter than the feature list; the MLflow route leaves it empty.
        const QString help = k < features_help_list.size() ? features_help_list.at(k) : QString("");

        auto* label = new QLabel(frame);
        label->setObjectName(QStringLiteral("feature_label_") + QString::number(k));
        apply_policy_(fixed_size_policy, label);
        label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        label->setText(name + QStringLiteral(" : "));
        label->setToolTip(help);
        feature_label_list.append(label);
        ui->params_grid_layout->addWidget(label, k, 0, 1, 1, Qt::AlignRight | Qt::AlignVCenter);

        auto* combo = new QComboBox(frame);
        combo->setObjectName(QStringLiteral("feature_combo_") + QString::number(k));
        fix_dark_mode(combo);
        combo->addItems(items);
        apply_policy_(fixed_size_policy, combo);
        feature_combo_list.append(combo);
        ui->params_grid_layout->addWidget(combo, k, 1, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);

        if (!help.isEmpty()) {
            auto* help_label = new QLabel(frame);
            help_label->setObjectName(QStringLiteral("field_help_label_") + QString::number(k));
            apply_policy_(h_expanding_size_policy, help_label);
            help_label->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
            help_label->setText(help);
            help_label->setWordWrap(true);
            feature_help_label_list.append(help_label);
            ui->params_grid_layout->addWidget(help_label, k, 2, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
        } else {
            // A placeholder that keeps the help list as long as the other two. If only the second
            // of two features has help, the list is null, label.
            feature_help_label_list.append(nullptr);
        }
    }
}

void PredictDialog::_display_mlflow_model() {
    const ModelConfig conf = *meta_model_conf;
    model_conf = conf;
    ui->model_name_label->setText(conf.model_name);
    ui->model_description_label->setText(conf.model_desc);
    ui->predicted_label_name_line_edit->setText(conf.target);
    _clean_model_details_widgets();
    features_list.clear();
    features_types_list.clear();
    features_help_list.clear();
    // A model without a signature is still shown, with its name, description and target but no
    // feature rows.
    if (!conf.model_signature_json.isEmpty()) {
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(conf.model_signature_json.toUtf8(), &err);
        // Thrown outside the try below, so an unreadable signature stops the display, while a
        // problem within its inputs is only logged and the names read up to then still get their
        // rows.
        if (!doc.isObject()) throw ValueError(QStringLiteral("The model signature is not a JSON object: ") + err.errorString());
        try {
            // The inputs are JSON held inside a JSON string, so they are parsed a second time. The
            // string [{"name": "age", "type": "double"}] adds "age" to features_list and "double"
            // to features_types_list.
            const QJsonValue inputs_text = doc.object().value(QStringLiteral("inputs"));
            if (!inputs_text.isString()) throw KeyError(QStringLiteral("inputs"));
            const QJsonDocument inputs = QJsonDocument::fromJson(inputs_text.toString().toUtf8(), &err);
            if (!inputs.isArray()) throw ValueError(QStringLiteral("The signature's inputs are not a list"));
            for (const QJsonValue& entry : inputs.array()) {
                const QJsonObject o = entry.toObject();
                if (!o.contains(QStringLiteral("name"))) throw KeyError(QStringLiteral("name"));
                features_list << o.value(QStringLiteral("name")).toVariant().toString();
                if (!o.contains(QStringLiteral("type"))) throw KeyError(QStringLiteral("type"));
                features_types_list << o.value(QStringLiteral("type")).toVariant().toString();
            }
        } catch (...) {
            logger->debug(QStringLiteral("Could not read model signature"), true);
        }
    }
    // Has to follow the cleanup above, which hides this button.
    if (prepare_ws_binary && !prepare_ws_binary->isEmpty()) ui->open_model_ws_button->show();
    _display_features();
    // Shown before the final resize, which would otherwise ignore the model's features.
    ui->model_details_frame->show();
    _fuzzy_match_features();
    _resize_dialog();
}

void PredictDialog::_on_open_model_ws() {
    if (!prepare_ws_binary || prepare_ws_binary->isEmpty()) {
        popup_error(QStringLiteral("Could not retrieve worksheet"));
        return;
    }
    const QString folder = CoreDef::TEMP_FOLDER();
    if (!QDir(folder).exists() && !QDir().mkpath(folder))
        throw FileNotFoundError(QStringLiteral("Could not create the folder ") + folder);
    // A fresh name for each click, so opening the worksheet again does not overwrite a copy that
    // is already open.
    const QString path =
        QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".ws"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileNotFoundError(QStringLiteral("Could not write ") + path + QStringLiteral(": ") + file.errorString());
    const QByteArray bytes = QByteArray::fromBase64(*prepare_ws_binary);
    // A short write counts as failure too. The partial file is closed and then removed, since some
    // platforms refuse to delete an open file.
    if (file.write(bytes) != bytes.size()) {
        file.close();
        QFile::remove(path);
        throw FileNotFoundError(QStringLiteral("Could not write ") + path);
    }
    // Closing flushes what is still buffered, so the whole worksheet is on disk before the signal
    // passes its path on.
    file.close();
    const QString model_name = meta_model_conf ? meta_model_conf->model_name : QString();
    runtime_context->signals->on_open_sheet_view(path, QStringLiteral("prepare ") + model_name, true);
}

// Needs model_conf to hold a ModelConfParser, as _load_model_details has just stored; with another
// alternative std::get throws.
void PredictDialog::_display_model() {
    const ModelConfParser& conf = std::get<ModelConfParser>(model_conf);
    const QString error = conf.verify_model_conf();
    // An empty error text means the configuration passed. Visibility is settled before the resize
    // because the size depends on it, so a rejected file shrinks the dialog before the message
    // appears.
    ui->model_details_frame->setVisible(error.isEmpty());
    _resize_dialog();
    if (!error.isEmpty()) {
        msg_box.error(QStringLiteral("Could not parse model .conf file. \n") + error + QLatin1Char('.'));
        return;
    }
    ui->model_name_label->setText(conf.name);
    QString desc = conf.desc;
    if (!conf.contact.isEmpty()) desc += QStringLiteral("\nContact: ") + conf.contact;
    ui->model_description_label->setText(desc);
    ui->predicted_label_name_line_edit->setText(conf.predicted_label_name);
    _clean_model_details_widgets();
    features_list = conf.features_list;
    features_help_list = conf.features_help_list;
    _display_features();
    _fuzzy_match_features();
}

// Presets the boxes with the best name matches. It must follow _display_features, since it writes
// to the boxes by feature index. With no features or no columns there is nothing to compare, and
// features left without a match keep their blank entry.
void PredictDialog::_fuzzy_match_features() {
    try {
        const int f = features_list.size(), c = arr_all_columns.size();
        if (f == 0 || c == 0) return;
        const std::vector<double> similarity = model_rules::feature_similarity(features_list, arr_all_columns);
        for (const auto& [feature, column] : model_rules::greedy_feature_match(similarity, f, c)) {
            // QList::at() checks its index only by assertion, so a feature without a box is turned
            // into an exception here, which the handler below logs.
            if (feature >= feature_combo_list.size())
                throw ValueError(QStringLiteral("No column box for feature ") + QString::number(feature));
            feature_combo_list.at(feature)->setCurrentText(arr_all_columns.at(column));
        }
    } catch (...) {
        // Presets are a convenience: a failure is logged and not passed on, so the model stays on
        // screen and the user can choose the columns by hand.
        logger->error(QStringLiteral("Fuzzy matching features failed"), true);
    }
}

// Entry k is the column chosen for feature k, in the order of features_list. An empty string means
// that no column was chosen, and it is kept so that the positions still line up.
QStringList PredictDialog::get_selected_features() const {
    QStringList out;
    out.reserve(feature_combo_list.size());
    for (const QComboBox* combo : feature_combo_list) out << combo->currentText();
    return out;
}
