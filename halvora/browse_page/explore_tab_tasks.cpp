// Explore tasks: taking a task in, OK, quick load, Cancel, and node files
// that open in Jupyter Lab instead of a worksheet.
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTreeView>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/cloud_def.h>
#include <halvoracore/base/util.h>

#include "browse_page/explore_list_widget.h"
#include "browse_page/explore_tab.h"
#include "runtime_context/context_services.h"
#include "peek_panel/preview_manager.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/service_url.h"
#include "sql_sources/relational_explorer.h"
#include "source_contracts/cloud_node_explorer.h"
#include "source_contracts/i_explore_connections.h"

using namespace halvoracore;

namespace {

// Case is ignored, so "Model.PICKLE" and "model.pickle.zip" both count. An empty path does not,
// which lets callers pass one for configurations that have no file.
bool is_pickle_path(const QString& path) {
    return path.endsWith(QLatin1String(".pickle"), Qt::CaseInsensitive) ||
           path.endsWith(QLatin1String(".pickle.zip"), Qt::CaseInsensitive);
}

// The local pickle a configuration loads; empty for anything else.
QString local_pickle_of(const ConnConfPtr& conn_conf) {
    // The cast gives null for the other configuration kinds, node files among them, so those yield
    // an empty string.
    auto* local = dynamic_cast<LocalFileConnConf*>(conn_conf.get());
    return local && is_pickle_path(local->file_path) ? local->file_path : QString();
}

// An unset optional equals none of the engines compared here, so no choice ends in the Pandas
// configuration, as does an engine without a branch of its own.
EngConfPtr eng_conf_for(const std::optional<HLVEng>& engine) {
    if (engine == HLVEng::DASK) return std::make_shared<DaskEngConf>();
    if (engine == HLVEng::RAPIDS) return std::make_shared<RapidsEngConf>();
    if (engine == HLVEng::RAPIDS_MULTI) return std::make_shared<RapidsMultiEngConf>();
    if (engine == HLVEng::SPARK) return std::make_shared<SparkEngConf>();
    return std::make_shared<PandasEngConf>();
}

}  // namespace

void ExploreTab::update_explore_task(const ExploreTaskPtr& task) {
    // The task may be null. The button then reads "Load", and both type lists go on as nullopt,
    // which is also what a task without restrictions passes.
    explore_task = task;
    for (const auto& explorer : connection_explorers) explorer->update_explore_task(task);
    ok_button_()->setText(QStringLiteral("  %1  ").arg(task ? task->ok_button_text : QStringLiteral("Load")));
    _populate_connection_explorer_list_items(task ? task->enabled_conn_type_list : std::nullopt,
                                             task ? task->disabled_conn_type_list : std::nullopt);
}

void ExploreTab::_select_default_conn_type() {
    if (!explore_task) return;
    if (conn_type_list_widget->count() < 1) return;
    // When loading, a kind that is already selected wins over the task's default. In the other
    // modes the default replaces the selection.
    if (conn_type_list_widget->currentItem() && explore_task->mode == ExploreMode::LOAD) return;
    if (!explore_task->default_conn_type) return;
    for (int row = 0; row < conn_type_list_widget->count(); ++row) {
        QListWidgetItem* item = conn_type_list_widget->item(row);
        // Rows are matched by the HLVConn stored under Qt::UserRole, not by their text. If the
        // default kind is not listed, the selection stays as it was.
        if (item->data(Qt::UserRole).value<HLVConn>() == *explore_task->default_conn_type) {
            conn_type_list_widget->setCurrentItem(item);
            return;
        }
    }
}

// Both branches read explore_task without testing it again, so this null check protects them.
// Modes other than LOAD take the save path.
void ExploreTab::_on_ok() {
    if (!explore_task) return;
    if (explore_task->mode == ExploreMode::LOAD)
        _on_ok_load();
    else
        _on_ok_save();
}

// A folder is no data to load: it is opened in its tree instead. True when
// the configuration names one (a local folder, or a folder row of a file
// tree); S3 keys ending "/" are data sets and load.
bool ExploreTab::open_folder_instead_(const ConnConfPtr& conn_conf) {
    IExploreConnections* explorer = active_conn_explorer();
    QString path;
    bool folder = false;
    if (auto* local = dynamic_cast<LocalFileConnConf*>(conn_conf.get())) {
        path = local->file_path;
        // A local path can be checked on disk, so a typed folder is recognised even if it is not
        // selected in the tree.
        folder = !path.isEmpty() && QFileInfo(path).isDir();
    } else if (auto* node = dynamic_cast<NodeFileConnConf*>(conn_conf.get())) {
        path = node->file_path;
        const auto& element = explorer ? explorer->selected_tree_element : nullptr;
        // A node's path is not on this machine's disk, so two hints stand in for a check: a
        // trailing "/", or a selected folder row whose key is exactly this path. The key
        // comparison keeps a stale folder selection from blocking a file name typed afterwards.
        folder = path.endsWith(QLatin1Char('/')) || (element && element->is_folder && element->key == path);
    }
    if (!folder) return false;
    // Showing the folder in the tree is optional. Without a tree, a model or a matching row the
    // steps are skipped, and the message below still tells the user why nothing loaded.
    if (auto* tree = dynamic_cast<CloudNodeExplorer*>(explorer)) {
        QTreeView* view = tree->navigate_tree_view;
        auto* model = view ? dynamic_cast<HLVDirectoryHierarchyModel*>(view->model()) : nullptr;
        if (model) {
            QModelIndex index = model->find_by_key(path);
            // A folder's key may be listed with its slash: if "/data" is not found, "/data/" is
            // tried.
            if (!index.isValid() && !path.endsWith(QLatin1Char('/'))) index = model->find_by_key(path + "/");
            if (index.isValid()) {
                view->setCurrentIndex(index);
                view->expand(index);
                view->scrollTo(index);
            }
        }
    }
    show_status_bar(QStringLiteral("'%1' is a folder: choose a file in it to load").arg(path));
    return true;
}

bool ExploreTab::refuse_empty_file_key_(const ConnConfPtr& conn_conf) {
    // The placeholder is not empty, so configurations without a file path, such as databases, pass
    // the test below. The casts replace it for the three file kinds.
    QString path = QStringLiteral("-");
    if (auto* local = dynamic_cast<LocalFileConnConf*>(conn_conf.get()))
        path = local->file_path;
    else if (auto* node = dynamic_cast<NodeFileConnConf*>(conn_conf.get()))
        path = node->file_path;
    else if (auto* s3 = dynamic_cast<S3ConnConf*>(conn_conf.get()))
        path = s3->s3_keys.isEmpty() ? QString("") : s3->s3_keys.first();
    // For S3 the first key decides; an empty key list counts as an empty path.
    if (!path.isEmpty()) return false;
    popup_error(QStringLiteral("Please select or type a file to load"), QString(), QString(), QString(), true);
    return true;
}

// Loading a pickle runs what it holds: the user says yes first.
bool ExploreTab::confirm_pickle_load_(const ConnConfPtr& conn_conf) {
    // Stays empty for kinds other than local and node files, which then pass without a question.
    QString path;
    if (auto* local = dynamic_cast<LocalFileConnConf*>(conn_conf.get()))
        path = local->file_path;
    else if (auto* node = dynamic_cast<NodeFileConnConf*>(conn_conf.get()))
        path = node->file_path;
    if (!is_pickle_path(path)) return true;
    // No is the default button, and closing the box or giving any answer but Yes counts as a
    // refusal.
    const auto answer = msg_box->question(
        QStringLiteral("'%1' is a pickle file. Loading it runs any code that it holds: load it only if you trust "
                       "where it comes from.\n\nLoad it?")
            .arg(QFileInfo(path).fileName()),
        QStringLiteral("Load a pickle file"), MsgBox::Yes | MsgBox::No, MsgBox::No);
    return answer == MsgBox::Yes;
}

// Shared by OK and quick load. Null means stop: the request was refused, declined, or handled in
// another way, such as opening the file in a notebook. Callers return without a message of their
// own. The order matters: the configuration is validated first, then the node, then the path, and
// the user is asked about a pickle last, once nothing else can stop the load.
ConnConfPtr ExploreTab::conn_conf_to_load_() {
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer) return nullptr;
    auto [conn_conf, error] = explorer->get_conn_conf();
    if (!error.isEmpty() || !conn_conf) {
        show_explorer_error_(explorer, error);
        return nullptr;
    }
    // Before anything about the file or query: without a ready node nothing
    // here can be read, and the worksheet would have no node to run on.
    if (const QString no_node = missing_node_sentence(conn_conf, _get_node_for_explore_task(conn_conf));
        !no_node.isEmpty()) {
        popup_error(no_node, QString(), QString(), QString(), true);
        return nullptr;
    }
    if (refuse_empty_file_key_(conn_conf)) return nullptr;
    if (auto* node_conf = dynamic_cast<NodeFileConnConf*>(conn_conf.get())) {
        // A node file that is not one of the data formats goes to Jupyter Lab. No explore result
        // is produced, so the task stays open.
        if (_can_be_opened_with_notebook(node_conf->file_path)) {
            _on_open_node_file_with_notebook(node_conf->file_path);
            return nullptr;
        }
    }
    // Tested before the pickle question, so that a folder named "old.pickle" is opened instead of
    // being asked about.
    if (open_folder_instead_(conn_conf)) return nullptr;
    if (!confirm_pickle_load_(conn_conf)) return nullptr;
    return conn_conf;
}

void ExploreTab::_on_ok_load() {
    const ConnConfPtr conn_conf = conn_conf_to_load_();
    if (!conn_conf) return;
    const SamplingSettingsPtr settings = preview_manager->get_selected_sampling_settings();
    // The names differ between the two sides: the settings' sample_size_node becomes the
    // configuration's sample_size, while sample_size_app keeps its name.
    conn_conf->sample_size_app = settings->sample_size_app;
    conn_conf->sample_size = settings->sample_size_node;
    // With no technique chosen the method is passed on as an empty string.
    conn_conf->sampling_method = settings->sampling_technique.value_or(QString());
    auto result = std::make_shared<ExploreResult>();
    result->conn_conf = conn_conf;
    // conn_conf_to_load_ asked about a pickle: the yes goes with the result.
    if (const QString pickle = local_pickle_of(conn_conf); !pickle.isEmpty()) result->pickle_consent << pickle;
    result->node = _get_node_for_explore_task(conn_conf);
    result->eng_conf = eng_conf_for(settings->engine);
    // Set before the call below, which sends the field's value and takes no argument.
    explore_result = result;
    _explore_task_finished();
}

// The key test of a target: file targets of a save need a data file's
// ending; a path to select needs one of the task's file types when it names
// any. Database targets are checked by their own form.
bool ExploreTab::key_passes_test_(IExploreConnections* explorer) {
    const QString key = _get_selected_key();
    // The cast separates the explorers that browse files from the database forms, which have no
    // key to test.
    const bool file_explorer = dynamic_cast<CloudNodeExplorer*>(explorer) != nullptr;
    if (explore_task->mode == ExploreMode::SAVE) {
        if (!file_explorer) return true;
        // Case counts here, unlike in the file type test further down: "out.csv" passes and
        // "out.CSV" gets the message.
        if (key.endsWith(QLatin1String(".csv")) || key.endsWith(QLatin1String(".parquet"))) return true;
        msg_box->error(QStringLiteral("Selected output must end with \n '.csv' or '.parquet"));
        return false;
    }
    if (!file_explorer) return true;
    if (key.isEmpty()) {
        msg_box->error(QStringLiteral("Please select or type a path"), QString(), QString(), true);
        return false;
    }
    const auto& types = explore_task->allowed_file_type_list;
    // A missing list and an empty one both mean that any file type will do.
    if (!types || types->isEmpty()) return true;
    QStringList endings;
    for (const QString& type : *types) {
        // Types may be given with or without the dot: "csv" and ".csv" both test for ".csv". The
        // endings tried are collected for the message, as in "'.csv' or '.json'".
        const QString ending = type.startsWith(QLatin1Char('.')) ? type : "." + type;
        if (key.endsWith(ending, Qt::CaseInsensitive)) return true;
        endings << "'" + ending + "'";
    }
    msg_box->error(QStringLiteral("Selected path must end with \n ") + endings.join(QStringLiteral(" or ")),
                   QString(), QString(), true);
    return false;
}

// The key is tested before the form is read, so a wrong ending is reported first. No sampling or
// engine is set, because those describe how data is loaded.
void ExploreTab::_on_ok_save() {
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer) return;
    if (!key_passes_test_(explorer)) return;
    auto [conn_conf, error] = explorer->get_conn_conf();
    if (!error.isEmpty() || !conn_conf) {
        show_explorer_error_(explorer, error);
        return;
    }
    auto result = std::make_shared<ExploreResult>();
    result->conn_conf = conn_conf;
    // Null for a local file, and also when no node is ready; the result is sent in either case.
    result->node = _get_node_for_explore_task(conn_conf);
    explore_result = result;
    _explore_task_finished();
}

void ExploreTab::_on_quick_load() {
    const ConnConfPtr conn_conf = conn_conf_to_load_();
    if (!conn_conf) return;
    // Quick load does not read the preview panel's sampling settings: it takes the first 50000
    // rows with Pandas. Everything up to this point, the pickle question included, is the same as
    // for OK.
    conn_conf->sampling_method = QStringLiteral("TOP");
    conn_conf->sample_size = 50000;
    auto result = std::make_shared<ExploreResult>();
    result->conn_conf = conn_conf;
    if (const QString pickle = local_pickle_of(conn_conf); !pickle.isEmpty()) result->pickle_consent << pickle;
    result->node = _get_node_for_explore_task(conn_conf);
    result->eng_conf = std::make_shared<PandasEngConf>();
    explore_result = result;
    _explore_task_finished();
}

// The database explorers show their own errors; the others only return the
// text, which the user must see to know why nothing happened.
void ExploreTab::show_explorer_error_(IExploreConnections* explorer, const QString& error) {
    // Showing the error here as well would report one mistake twice.
    if (dynamic_cast<RelationalExplorer*>(explorer)) return;
    popup_error(error, QString(), QString(), QString(), true);
}

// Cancel goes out through the same signal as a finished task, with no configuration in the result.
// Receivers have to look at the cancelled flag before they use conn_conf.
void ExploreTab::_on_cancel() {
    auto result = std::make_shared<ExploreResult>();
    result->cancelled = true;
    explore_result = result;
    _explore_task_finished();
}

void ExploreTab::_explore_task_finished() {
    // The task travels with its result, so a receiver can tell which request is being answered.
    // Both are wrapped in QVariant and have to be unwrapped to the same pointer types.
    signals()->on_explore_task_finished(QVariant::fromValue(explore_task), QVariant::fromValue(explore_result));
}

// Null has two meanings: a local file needs no node, or none is ready. missing_node_sentence looks
// at the configuration to tell them apart.
CloudNodePtr ExploreTab::_get_node_for_explore_task(const ConnConfPtr& conn_conf) const {
    if (dynamic_cast<LocalFileConnConf*>(conn_conf.get())) return nullptr;
    return runtime_context->current_ready_node();
}

// An empty return means there is nothing to complain about. That covers a node that is there, a
// null configuration, which the caller reports itself, and the local file and in-memory kinds,
// which do without a node.
QString ExploreTab::missing_node_sentence(const ConnConfPtr& conn_conf, const CloudNodePtr& node) {
    if (!conn_conf || node) return QString();
    if (dynamic_cast<LocalFileConnConf*>(conn_conf.get()) || dynamic_cast<InMemoryConnConf*>(conn_conf.get()))
        return QString();
    return QStringLiteral("Loading from %1 needs a ready cloud node, and none is ready: start one in Cloud Nodes (or "
                          "wait until yours is ready), then load again.")
        .arg(HLVConnNames::get_name(conn_conf->conn_type));
}

// Works by exclusion: what is not listed here opens in the notebook, so "train.ipynb", "notes.txt"
// and a name without an extension all return true. A new data format that should load into a
// worksheet needs its own line.
bool ExploreTab::_can_be_opened_with_notebook(const QString& path) {
    if (path.isEmpty()) return false;
    if (path.endsWith(QLatin1String(".csv"))) return false;
    // a workbook is data the studio reads, not a notebook's business
    if (path.endsWith(QLatin1String(".xlsx"))) return false;
    // Tested without a dot, so a name that merely ends in "parquet" is also treated as data.
    if (path.endsWith(QLatin1String("parquet"))) return false;
    // A folder is left to open_folder_instead_, which runs after this test.
    if (path.endsWith(QLatin1Char('/'))) return false;
    return true;
}

void ExploreTab::_on_open_node_file_with_notebook(const QString& path) {
    // Asked for again because this slot can also be reached without the node check in
    // conn_conf_to_load_.
    const CloudNodePtr node = runtime_context->current_ready_node();
    if (!node) {
        popup_error(QStringLiteral("Please select a Cloud Node to use Jupyter Notebook"), QString(), QString(),
                    QString(), true);
        return;
    }
    // A local test node keeps its files on this machine, so the URL builder is given the real home
    // directory; for other nodes it gets an empty string.
    const QString local_home = node->is_local_test() ? QDir::homePath() : QString();
    const QString local_url = ServiceUrl::notebook(path, local_home, OSHelper::is_windows());
    signals()->on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), local_url, node, node->name + " notebook",
                                        "jupyter notebook on " + node->name);
}
