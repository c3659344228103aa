/*
 * Shows storage folders in a tree view one level at a time and lets long levels grow page by page.
 * A listing runs on its own thread, comes back through _on_api_get_tree_view_elements, is turned
 * into sorted row elements, and then replaces a level or is merged into it. Rows are looked up
 * again by uuid when a reply arrives, because the model may have been replaced meanwhile, and
 * entries whose parent row is gone are dropped. more_pages_ ties a "More entries" row to the token
 * of its next page. Creating a folder, by contrast, waits for its answer and then lists the level
 * again.
 */
#include "source_contracts/cloud_node_explorer.h"

#include <QVBoxLayout>
#include <QAbstractScrollArea>
#include <QLocale>
#include <QSizePolicy>
#include <QTreeView>
#include <algorithm>
#include <vector>

#include "runtime_context/dialog_seam.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/none_text.h"
#include "source_contracts/get_navigate_tree_view_elements_thread.h"

using namespace halvoracore;

namespace {

// Folders first, then by key lower-cased, stably; each key lowered once, not
// once per comparison (a level may hold 100,000 entries).
template <class List, class KindAndKey>
void sort_by_kind_and_key_(List& list, KindAndKey of) {
    // An entry's sort keys beside its position in the list: the sort shuffles these records, and
    // the list's own elements are moved only afterwards.
    struct Item {
        bool folder;
        QString lower;
        int at;
    };
    std::vector<Item> items;
    items.reserve(size_t(list.size()));
    for (int i = 0; i < int(list.size()); ++i) {
        const auto [folder, key] = of(list[i]);
        items.push_back({folder, key.toLower(), i});
    }
    // A folder "b" goes before a file "A", while files "A.txt" and "a.txt" compare equal and keep
    // the order the listing gave them.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.folder != b.folder) return a.folder;
        return a.lower < b.lower;
    });
    List sorted;
    sorted.reserve(list.size());
    // Each position occurs once in items, so no element is read after it was moved from; list
    // itself is then overwritten.
    for (const Item& it : items) sorted.push_back(std::move(list[it.at]));
    list = std::move(sorted);
}
}  // namespace

CloudNodeExplorer::CloudNodeExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                     PreviewManager* preview_manager, APIManager* api_manager,
                                     RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : IExploreConnections(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                          std::move(explore_task)) {}

CloudNodeExplorer::~CloudNodeExplorer() = default;

// Null before the tree is made, before a first listing has set a model, and when the model is of
// another class, as qobject_cast gives null for the last two. Callers must test the result.
HLVDirectoryHierarchyModel* CloudNodeExplorer::directory_model_() const {
    if (!navigate_tree_view) return nullptr;
    return qobject_cast<HLVDirectoryHierarchyModel*>(navigate_tree_view->model());
}

HLVDirectoryTreeElementPtr CloudNodeExplorer::tree_element_at_(const QModelIndex& index) const {
    HLVDirectoryHierarchyModel* model = directory_model_();
    // The index is compared with the current model before get_node sees it, since a root listing
    // replaces the model and an index kept from the old one means nothing to the new.
    if (!model || !index.isValid() || index.model() != model) {
        logger->warning(QStringLiteral("A tree row of another model was handed to the explorer"));
        return nullptr;
    }
    auto* node = dynamic_cast<HLVDirectoryTreeNode*>(model->get_node(index));
    if (!node || !node->ref) {
        logger->warning(QStringLiteral("A tree row without a directory element was handed to the explorer"));
        return nullptr;
    }
    return node->ref;
}

// Finds the row by key rather than uuid, with the case rule of key_case_: by default "Data/A.csv"
// also finds "data/a.csv". A key with no row in the tree is ignored.
void CloudNodeExplorer::on_preview_ready(const QString& key, qint64 total_rows) {
    HLVDirectoryHierarchyModel* model = directory_model_();
    if (!model) return;
    const QModelIndex index = model->find_by_key(key, key_case_());
    if (!index.isValid()) return;
    auto* node = static_cast<HLVDirectoryTreeNode*>(model->get_node(index));
    if (!node || !node->ref) return;
    // The count is written straight into the shared element, which the model does not notice, so
    // reset_data has to follow, as it does after the renaming of a "More entries" row.
    node->ref->total_rows = total_rows;
    model->reset_data();
}

// Asks for a first page: the null token later tells the reply handler to fill the whole level
// instead of merging a page into it.
bool CloudNodeExplorer::get_tree_view_elements(const QString& prefix, const QString& element_uuid) {
    return start_listing_(prefix, element_uuid, QString());
}

// True means that the thread was started, not that the listing worked: a failed request is
// reported later by _on_api_get_tree_view_elements. A configuration error is shown at once and
// gives false, as does an exception.
bool CloudNodeExplorer::start_listing_(const QString& prefix, const QString& element_uuid,
                                       const QString& starting_token, const QString& more_entries_uuid) {
    try {
        auto [conf, error_text] = get_conn_conf();
        if (!error_text.isEmpty()) {
            msg_box.error(error_text);
            return false;
        }
        auto getter = [this](bool show_error, QString* why) { return get_explore_webs_client(show_error, why); };
        auto* thread = new GetNavigateTreeViewElementsThread(parent_widget, runtime_context, getter, api_manager,
                                                             conf, prefix, element_uuid);
        // Both values travel with the thread to the reply handler. The token tells a further page
        // from a first one and is needed again if the page fails; the uuid names the row that
        // asked, so that a page for a changed level can be recognised.
        thread->starting_token = starting_token;
        thread->more_entries_uuid = more_entries_uuid;
        // Noted at the start because another node may be current when the reply arrives; a failing
        // client is then forgotten under this id.
        if (const CloudNodePtr node = runtime_context->current_ready_node()) thread->instance_id = node->instance_id;
        // Held weakly so that the callback does not itself keep the token alive; once the token
        // has expired, the callback returns before it uses this.
        std::weak_ptr<int> alive = alive_token();
        runtime_context->thread_manager->start_dynamic_thread(thread, [this, alive](QThread* t) {
            if (alive.expired()) return;
            _on_api_get_tree_view_elements(static_cast<GetNavigateTreeViewElementsThread*>(t));
            t->deleteLater();
        });
        return true;
    } catch (...) {
        logger->error(QStringLiteral("Exception occurred while getting object storage meta. prefix: %1 element_uuid: %2")
                          .arg(none_text(prefix), none_text(element_uuid)),
                      true);
        return false;
    }
}

// A folder's level is gathered from its child nodes and then from its pending_children, so rows
// still waiting to be shown are counted too.
QList<HLVDirectoryTreeElementPtr> CloudNodeExplorer::level_elements_(const QString& parent_uuid, bool* cut) const {
    QList<HLVDirectoryTreeElementPtr> out;
    if (cut) *cut = false;
    HLVDirectoryHierarchyModel* model = directory_model_();
    if (!model) return out;
    // The "More entries" row is no entry of the source, so it is reported through cut: 1,000 files
    // and that row give 1,000 elements and *cut true. Null elements, which the casts below can
    // yield, are skipped.
    auto keep = [&](const HLVDirectoryTreeElementPtr& e) {
        if (!e) return;
        if (e->kind != HLVDirectoryTreeElement::Kind::MORE_ENTRIES)
            out << e;
        else if (cut)
            *cut = true;
    };
    if (parent_uuid.isNull()) {
        for (const auto& e : model->root_elements) keep(e);
        return out;
    }
    const QModelIndex index = model->find_by_uuid(parent_uuid);
    if (!index.isValid()) return out;
    TreeNode* node = model->get_node(index);
    for (const auto& child : node->sub_nodes) keep(std::dynamic_pointer_cast<HLVDirectoryTreeElement>(child->element()));
    for (const auto& pending : node->pending_children) keep(std::dynamic_pointer_cast<HLVDirectoryTreeElement>(pending));
    return out;
}

// The failure itself becomes a row: the whole root level when nothing is shown there yet, or the
// child of the folder that was being listed. Only a root that has rows gets a message box instead.
void CloudNodeExplorer::show_listing_failure_(const QString& parent_uuid, const QString& msg) {
    const auto row = HLVDirectoryTreeElement::error_element(msg);
    HLVDirectoryHierarchyModel* model = directory_model_();
    if (parent_uuid.isNull()) {
        // a failed root listing that already shows entries keeps them
        if (model && !model->root_elements.isEmpty()) {
            msg_box.error(msg);
            return;
        }
        // Takes the same virtual path as a successful root listing, so a derived explorer handles
        // the error row as it would handle entries.
        on_tree_view_elements_ready({row}, QString());
        if (displayed) show_ui();
        return;
    }
    if (!model) return;
    const QModelIndex index = model->find_by_uuid(parent_uuid);
    // The folder's row may have gone while the listing ran; there is then no place for the error
    // row, and the failure is not shown.
    if (!index.isValid()) return;
    // the folder stays unlisted, so expanding it again tries again
    model->refresh_children(index, {row});
}

// Sorts a finished listing into four cases, in this order: no response, a response carrying an
// error that is_webs_error recognises, a further page the source refused, and entries to show. In
// each failure a first page puts up an error row, while a further page gives its "More entries"
// row back.
void CloudNodeExplorer::_on_api_get_tree_view_elements(GetNavigateTreeViewElementsThread* thread) {
    const auto& response = thread->response;
    if (!response) {
        // The reason for having no client comes first, then the message of the operation, and a
        // fixed text only when both are missing.
        QString why = thread->no_client_reason;
        if (why.isNull()) why = thread->op_result.msg.isEmpty() ? QStringLiteral("The listing failed") : thread->op_result.msg;
        if (APIManager::is_webs_error(thread->op_result))
            forget_explore_webs_client(thread->instance_id, thread->used_client);
        logger->debug(QStringLiteral("response is None or not isinstance(response, GetObjectStorageMetaResponse)"));
        if (!thread->starting_token.isNull())
            offer_page_again_(thread, QStringLiteral("Could not list: %1").arg(why));
        else
            show_listing_failure_(thread->element_uuid, QStringLiteral("Could not list: %1").arg(why));
        return;
    }
    const bool further = !thread->starting_token.isNull();
    if (APIManager::is_webs_error(response->op_result)) {
        forget_explore_webs_client(thread->instance_id, thread->used_client);
        const QString msg = QStringLiteral("Could not list: %1").arg(none_text(response->op_result.msg));
        if (further)
            offer_page_again_(thread, msg);
        else
            show_listing_failure_(thread->element_uuid, msg);
        return;
    }
    // Only a further page stops here. An unsuccessful first page goes on: whatever entries it
    // brought, even none, become the level, and the message box follows at the end.
    if (further && !response->op_result.success) {
        offer_page_again_(thread, QStringLiteral("Preview Error:\n%1.").arg(none_text(response->op_result.msg)));
        return;
    }
    QList<HLVDirectoryTreeElementPtr> elements = _convert_to_tree_element_list(response->meta_list);
    // The level no longer ending in the "More entries" row that asked for
    // this page went with a newer listing, and the page goes with it.
    if (further && !thread->more_entries_uuid.isEmpty() &&
        !level_ends_in_(thread->element_uuid, thread->more_entries_uuid))
        return;
    // A token means that the source has more than this page. The row is appended after the sort so
    // that it comes last, and its uuid is the key under which fetch_more_entries finds the page to
    // ask for.
    if (!response->next_token.isEmpty()) {
        auto more = HLVDirectoryTreeElement::more_entries_element(more_entries_text_());
        more_pages_.insert(more->uuid, {thread->prefix, thread->element_uuid, response->next_token});
        elements << more;
    }
    if (further)
        on_tree_view_page_ready(elements, thread->element_uuid);
    else
        on_tree_view_elements_ready(elements, thread->element_uuid);
    if (displayed) show_ui();
    if (!response->op_result.success)
        msg_box.error(QStringLiteral("Preview Error:\n%1.").arg(none_text(response->op_result.msg)));
}

bool CloudNodeExplorer::fetch_more_entries(const HLVDirectoryTreeElementPtr& element) {
    if (!element || element->kind != HLVDirectoryTreeElement::Kind::MORE_ENTRIES) return false;
    auto it = more_pages_.find(element->uuid);
    // Still true: the return value says that the row was a "More entries" row, not that a listing
    // began. A second click while the page is loading ends here.
    if (it == more_pages_.end()) return true;
    // Copied first, because erase invalidates the iterator. The entry goes before the request is
    // sent, so that repeated clicks cannot list one page twice; offer_page_again_ puts it back
    // when the page fails.
    const MorePage page = it.value();
    more_pages_.erase(it);
    element->name = QStringLiteral("Loading...");
    if (HLVDirectoryHierarchyModel* model = directory_model_()) model->reset_data();
    start_listing_(page.prefix, page.parent_uuid, page.token, element->uuid);
    return true;
}

// A max_size of 1000 gives a text ending in "1,000", with English grouping whatever the locale of
// the system.
QString CloudNodeExplorer::more_entries_text_() {
    // the page a listing request asks for, by the record's own default
    return QStringLiteral("More entries: click to list the next %1")
        .arg(QLocale(QLocale::English).toString(GetObjectStorageMetaRequest().max_size));
}

void CloudNodeExplorer::offer_page_again_(GetNavigateTreeViewElementsThread* thread, const QString& msg) {
    // The level keeps its rows; its "More entries" row asks for the same
    // page when clicked again.
    if (level_ends_in_(thread->element_uuid, thread->more_entries_uuid)) {
        // level_ends_in_ is false without a model or a last row, so inside this branch both exist.
        // The last row has the uuid of the "More entries" row that asked, which is what the cast
        // rests on.
        const auto more = std::static_pointer_cast<HLVDirectoryTreeElement>(level_last_(thread->element_uuid));
        more->name = more_entries_text_();
        // Stores the token of the page that failed, so the next click repeats that page and no
        // entries are skipped.
        more_pages_.insert(more->uuid, {thread->prefix, thread->element_uuid, thread->starting_token});
        directory_model_()->reset_data();
    }
    msg_box.error(msg);
}

TreeElementPtr CloudNodeExplorer::level_last_(const QString& parent_uuid) const {
    HLVDirectoryHierarchyModel* model = directory_model_();
    if (!model) return nullptr;
    if (parent_uuid.isEmpty()) return model->root_elements.isEmpty() ? nullptr : model->root_elements.last();
    const QModelIndex index = model->find_by_uuid(parent_uuid);
    if (!index.isValid()) return nullptr;
    const TreeNode* node = model->get_node(index);
    // Waiting rows come after the shown ones, as in level_elements_: with 200 child nodes and 50
    // pending, the last pending one ends the level, and the nodes matter only when none is
    // waiting.
    if (!node->pending_children.empty()) return node->pending_children.back();
    if (!node->sub_nodes.empty()) return node->sub_nodes.back()->element();
    return nullptr;
}

bool CloudNodeExplorer::level_ends_in_(const QString& parent_uuid, const QString& uuid) const {
    // An empty uuid stands for no row, so it never matches the end of a level.
    if (uuid.isEmpty()) return false;
    const TreeElementPtr last = level_last_(parent_uuid);
    return last && last->uuid == uuid;
}

// Must agree with the order of sort_by_kind_and_key_, which sorted the rows of each page;
// otherwise merged pages would be ordered differently from a single listing. The casts are
// unchecked, so it may be used only on levels made of HLVDirectoryTreeElement.
bool CloudNodeExplorer::level_less_(const TreeElement& a_, const TreeElement& b_) {
    const auto& a = static_cast<const HLVDirectoryTreeElement&>(a_);
    const auto& b = static_cast<const HLVDirectoryTreeElement&>(b_);
    const bool a_more = a.kind == HLVDirectoryTreeElement::Kind::MORE_ENTRIES;
    const bool b_more = b.kind == HLVDirectoryTreeElement::Kind::MORE_ENTRIES;
    // When just one of the two is the "More entries" row, the other goes first, so even a file
    // "zz" stays above it.
    if (a_more != b_more) return b_more;
    if (a.is_folder != b.is_folder) return a.is_folder;
    return a.key_folded < b.key_folded;
}

void CloudNodeExplorer::on_tree_view_page_ready(const QList<HLVDirectoryTreeElementPtr>& page,
                                                const QString& parent_element_uuid) {
    HLVDirectoryHierarchyModel* model = directory_model_();
    if (!model) return;
    // Left invalid, this index stands for the root level, so only a uuid that was given but is not
    // found ends the call.
    QModelIndex parent;
    if (!parent_element_uuid.isEmpty()) {
        parent = model->find_by_uuid(parent_element_uuid);
        if (!parent.isValid()) return;
    }
    // The rows shown stay, so do expanded folders and counted rows; the
    // page's rows go in at their places, its "More entries" row at the end.
    model->remove_children_if(parent, [](const TreeElement& e) {
        return static_cast<const HLVDirectoryTreeElement&>(e).kind == HLVDirectoryTreeElement::Kind::MORE_ENTRIES;
    });
    QList<TreeElementPtr> rows;
    rows.reserve(page.size());
    for (const auto& e : page) rows << e;
    // A page need not belong after the rows shown: a level showing "B.csv" that receives "a.csv"
    // and a new "More entries" row ends as "a.csv", "B.csv", "More entries".
    model->insert_sorted(parent, rows, &CloudNodeExplorer::level_less_);
    resize_tree_columns_();
}

QList<HLVDirectoryTreeElementPtr> CloudNodeExplorer::_convert_to_tree_element_list(
    QVector<ObjectStorageMetaPtr>& list) {
    // Null entries have to go first, since both the sort and the loop below dereference every
    // entry.
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
    sort_by_kind_and_key_(list, [](const ObjectStorageMetaPtr& m) { return std::make_pair(m->is_folder, m->key); });
    QList<HLVDirectoryTreeElementPtr> out;
    out.reserve(list.size());
    for (const ObjectStorageMetaPtr& m : list) {
        // Three cases follow: a loaded folder brings its children with it, an unlisted folder gets
        // a placeholder, and a file has no children.
        const bool loaded = m->is_folder && m->children_loaded == StorageMetaChildrenLoadStatus::LOADED;
        QList<TreeElementPtr> subs;
        if (loaded) {
            // Children are converted by the same rules at every depth, so their lists are cleared
            // of nulls and sorted in place too.
            for (const auto& e : _convert_to_tree_element_list(m->children)) subs << e;
        } else if (m->is_folder) {
            // Without a child the view would offer nothing to expand, and expanding is what makes
            // expand_tree_row_ list the folder.
            subs << HLVDirectoryTreeElement::dummy_element();
        }
        // Unset is different from 0: folders and entries marked details_on_disk get no size, while
        // a file of 0 bytes gets 0. An invalid modification time is likewise left unset.
        std::optional<qint64> size;
        if (!m->is_folder && !m->details_on_disk) size = m->size;
        std::optional<QDateTime> modified;
        if (m->last_modified.isValid()) modified = m->last_modified;
        auto e = std::make_shared<HLVDirectoryTreeElement>(m->name, m->key, m->prefix, size, m->is_folder, modified,
                                                           subs, loaded);
        e->details_on_disk = m->details_on_disk;
        out << e;
    }
    return out;
}

QString CloudNodeExplorer::check_new_folder_name(const QString& name) {
    // Trimming serves this test only: "   " is refused, but " a " is accepted and keeps its
    // spaces.
    if (name.trimmed().isEmpty()) return QStringLiteral("Please give the new folder a name.");
    // A separator would turn one name into several path parts: "a/b" typed under "data/" would ask
    // for "data/a/b".
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("A folder name cannot hold \"/\" or \"\\\": \"%1\"").arg(name);
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("\"%1\" cannot be a folder name").arg(name);
    // Tab and line feed are among the code units below 0x20; the space, 0x20 itself, is allowed.
    for (const QChar c : name)
        if (c.unicode() < 0x20) return QStringLiteral("A folder name cannot hold control characters");
    return QString();
}

// Unlike a listing, this blocks the caller until the answer is there. Nothing is returned, so
// on_new_folder lists the level again whether or not the folder was made.
void CloudNodeExplorer::create_folder(const QString& full_path) {
    auto [conf, error_text] = get_conn_conf();
    // Without a configuration nothing is sent: the relisting that follows
    // shows why.
    if (!conf) {
        logger->debug(QStringLiteral("Create folder %1 not sent: %2").arg(full_path, error_text));
        return;
    }
    // Without a worker there is no one to send it to; the user has been told why.
    const WebSocketClientPtr client = get_explore_webs_client();
    if (!client) return;
    // Read before the waiting call, so that a failing client is forgotten under the node that was
    // current when the request was sent. It may be null, which is tested before use.
    const CloudNodePtr node = runtime_context->current_ready_node();
    CreateFolderRequest request;
    request.full_path = full_path;
    request.conn_conf = conf->to_dict(false).to_map();
    // The window waits, so never longer than its deadline: the source request
    // limit, above the node's own source connect time-out, so that the
    // node's reason comes first.
    const OPResult result = api_manager->get_response(client, request)->op_result;
    logger->debug(QStringLiteral("Create folder %1: %2").arg(full_path, result.to_json()));
    if (APIManager::is_webs_error(result) && node) forget_explore_webs_client(node->instance_id, client);
    if (!result.success) msg_box.error(QStringLiteral("Could not create the folder: %1").arg(result.msg));
}

void CloudNodeExplorer::on_new_folder() {
    HLVDirectoryHierarchyModel* model = directory_model_();
    // With no root row there is no prefix from which to learn where the new folder would go.
    if (!model || model->root_elements.isEmpty()) return;
    // A selected file or "More entries" row does not count as a place for the folder; the root
    // level's prefix is used then.
    const bool in_folder = selected_tree_element && selected_tree_element->is_folder &&
                           selected_tree_element->kind == HLVDirectoryTreeElement::Kind::ENTRY;
    QString parent_path = in_folder ? selected_tree_element->key : model->root_elements.first()->prefix;
    if (parent_path.isNull()) parent_path = QStringLiteral("");
    // The typed name is simply appended, so the parent must end in a slash unless it is empty:
    // "data/raw" becomes "data/raw/", and "New_Folder" then gives "data/raw/New_Folder".
    if (!parent_path.isEmpty() && !parent_path.endsWith(QLatin1Char('/'))) parent_path += QLatin1Char('/');
    bool ok = false;
    const QString typed = DialogSeam::get_text(parent_widget, QStringLiteral("Create new folder"),
                                               QStringLiteral("Create New Folder under : \n ") + parent_path,
                                               QLineEdit::Normal, QStringLiteral("New_Folder"), &ok);
    if (!ok) return;
    const QString problem = check_new_folder_name(typed);
    if (!problem.isNull()) {
        msg_box.error(problem, QString(), QString(), true);
        return;
    }
    create_folder(parent_path + typed);
    // With the folder's uuid the reply fills only that row and the rest of the tree stays; a null
    // uuid lists the root level anew and replaces the model.
    if (in_folder)
        get_tree_view_elements(parent_path, selected_tree_element->uuid);
    else
        get_tree_view_elements(parent_path, QString());
}

// A virtual step around show_tree_level_, so that a derived explorer can do more here and still
// fill the tree in the same way.
void CloudNodeExplorer::on_tree_view_elements_ready(const QList<HLVDirectoryTreeElementPtr>& elements,
                                                    const QString& parent_element_uuid) {
    show_tree_level_(elements, parent_element_uuid);
}

void CloudNodeExplorer::show_tree_level_(const QList<HLVDirectoryTreeElementPtr>& elements,
                                         const QString& parent_element_uuid) {
    if (!navigate_tree_view) return;
    if (parent_element_uuid.isEmpty()) {
        // A Qt view does not delete the model it is given, so the old one is deleted here, and
        // only after the view has been moved to the new one. At the first listing old is null and
        // the delete does nothing.
        QAbstractItemModel* old = navigate_tree_view->model();
        navigate_tree_view->setModel(new HLVDirectoryHierarchyModel(elements));
        delete old;
    } else {
        HLVDirectoryHierarchyModel* model = directory_model_();
        const QModelIndex index = model ? model->find_by_uuid(parent_element_uuid) : QModelIndex();
        // the folder's row went with a newer listing (or a reset tree)
        if (!index.isValid()) return;
        auto* node = static_cast<HLVDirectoryTreeNode*>(model->get_node(index));
        // Set for an empty listing too, so an empty folder counts as listed. show_listing_failure_
        // refreshes the children without setting it.
        node->ref->children_loaded = true;
        QList<TreeElementPtr> children;
        for (const auto& e : elements) children << e;
        model->refresh_children(index, children);
    }
    resize_tree_columns_();
}

void CloudNodeExplorer::expand_tree_row_(const QModelIndex& index) {
    const HLVDirectoryTreeElementPtr element = tree_element_at_(index);
    if (!element) return;
    // A folder already listed causes no request. The uuid goes along so that the reply can find
    // this row again.
    if (element->needs_load()) get_tree_view_elements(element->key, element->uuid);
    // Rows that an expansion reveals can be wider than those shown before; rows still being listed
    // are measured again when they arrive.
    resize_tree_columns_();
}

QTreeView* CloudNodeExplorer::make_navigate_tree_view_() {
    navigate_tree_view = new QTreeView(parent_widget);
    navigate_tree_view->setObjectName(QStringLiteral("navigate_tree_view"));
    navigate_tree_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    navigate_tree_view->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    navigate_tree_view->setMinimumHeight(150);
    // Every row is one line under one font: without this, sizing the view to
    // its contents measures each of a level's rows again at every change.
    navigate_tree_view->setUniformRowHeights(true);
    QTreeView* view = navigate_tree_view;
    // The view is the context object, so the connection ends with the view; the handler uses this,
    // so the explorer has to exist for as long as the view can emit.
    QObject::connect(view, &QTreeView::expanded, view,
                     [this](const QModelIndex& i) { run_guarded([&] { expand_tree_row_(i); }); });
    return view;
}

// The handlers are copied into the connections, so whatever they capture must last as long as the
// view. The layout is returned without a parent, and the caller has to install it, as
// build_navigate_section_ does with setContentLayout.
QVBoxLayout* CloudNodeExplorer::make_navigate_layout_(std::function<void(const QModelIndex&)> on_click,
                                                      std::function<void(const QModelIndex&)> on_double_click) {
    QTreeView* view = make_navigate_tree_view_();
    auto* layout = new QVBoxLayout();
    layout->setObjectName(QStringLiteral("navigate_v_layout"));
    layout->setContentsMargins(15, 5, 10, 0);
    layout->addWidget(view);
    QObject::connect(view, &QTreeView::clicked, view,
                     [this, on_click](const QModelIndex& i) { run_guarded([&] { on_click(i); }); });
    QObject::connect(view, &QTreeView::doubleClicked, view,
                     [this, on_double_click](const QModelIndex& i) { run_guarded([&] { on_double_click(i); }); });
    return layout;
}

// The widths fit only the contents at the time of the call, so a change to the rows has to be
// followed by another call.
void CloudNodeExplorer::resize_tree_columns_() {
    if (!navigate_tree_view) return;
    navigate_tree_view->resizeColumnToContents(HLVDirectoryHierarchyModel::COLUMN_INDEX_NAME);
    navigate_tree_view->resizeColumnToContents(HLVDirectoryHierarchyModel::COLUMN_INDEX_LAST_MODIFIED);
    navigate_tree_view->resizeColumnToContents(HLVDirectoryHierarchyModel::COLUMN_INDEX_SIZE);
}
