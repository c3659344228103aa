/*
 * Presents files, folders and object keys as a tree whose Size and Last Modified texts are made on
 * demand. The model wraps the given elements in nodes, first batch first, and data() reaches an
 * element through its node. The first request for either text runs make_texts_, which may read the
 * disk and then keeps both texts for good. Extra rows for loading, errors and omitted entries are
 * ordinary elements told apart by their kind. When the top level changes, root_elements is rebuilt
 * from the shown and waiting rows.
 */
#include "hierarchy_model/hlv_directory_hierarchy_model.h"

#include <QFileInfo>

#include "glyph_store/glyph_store.h"
#include "shared/text_util.h"

namespace {

// Gives an absent key a text of its own, so that searching and comparing need no special case for
// null. An empty key that is not null stays as it is.
QString key_text(const QString& key) { return key.isNull() ? QStringLiteral("None") : key; }

QString time_text(const std::optional<QDateTime>& t) {
    if (!t || !t->isValid()) return QString("");
    // Every listing's time in this machine's zone, with that zone's name: a
    // local file's time has no zone of its own, a node's comes in UTC.
    const QDateTime local = t->toLocalTime();
    // The zone name is asked of the converted time, so it fits that moment, summer or winter.
    // 12:00 UTC reads 14:00 on a machine two hours ahead.
    return local.toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss")) + " (" + local.timeZoneAbbreviation() + ")";
}

}  // namespace

HLVDirectoryTreeElement::HLVDirectoryTreeElement(QString name, QString key, QString prefix,
                                                 std::optional<qint64> size, bool is_folder,
                                                 std::optional<QDateTime> last_modified,
                                                 QList<TreeElementPtr> sub_elements_, bool children_loaded,
                                                 std::optional<qint64> total_rows)
    : name(std::move(name)),
      key(std::move(key)),
      prefix(std::move(prefix)),
      size(size),
      is_folder(is_folder),
      last_modified(std::move(last_modified)),
      children_loaded(children_loaded),
      total_rows(total_rows) {
    sub_elements = std::move(sub_elements_);
    // Needs this->key: the plain name is the parameter, which has already been moved from.
    // Changing key later does not update this copy.
    key_folded = this->key.toLower();
}

// Makes both texts together, once. Values given to size, last_modified or details_on_disk after
// the first call no longer show, so they must be set before a view asks for either text.
void HLVDirectoryTreeElement::make_texts_() {
    if (texts_made_) return;
    texts_made_ = true;
    if (details_on_disk) {
        details_on_disk = false;
        const QFileInfo fi(key);
        // If nothing exists at the path, the size and time given at listing stay as they were.
        if (fi.exists()) {
            // A folder's own size on disk says nothing of its contents, so it is not taken.
            if (!is_folder) size = fi.size();
            const QDateTime t = fi.lastModified();
            // An invalid time must not replace one the listing supplied.
            if (t.isValid()) last_modified = t;
        }
    }
    // An unknown size, a size of zero and a folder all skip the number formatting.
    size_text_ = (size && *size != 0 && !is_folder) ? TextUtil::bytes_to_text(size) : QString("");
    last_modified_text_ = time_text(last_modified);
}

// The reference points into the element and lasts only as long as the element does.
const QString& HLVDirectoryTreeElement::size_text() {
    make_texts_();
    return size_text_;
}

const QString& HLVDirectoryTreeElement::last_modified_text() {
    make_texts_();
    return last_modified_text_;
}

// Not a folder, so needs_load() is false for it and the placeholder itself is not taken for
// something to list.
HLVDirectoryTreeElementPtr HLVDirectoryTreeElement::dummy_element() {
    auto e = std::make_shared<HLVDirectoryTreeElement>(QStringLiteral("Loading..."), QString(""), QString(""),
                                                       std::nullopt, false, std::nullopt, QList<TreeElementPtr>(),
                                                       false);
    // The constructor takes no kind and starts at ENTRY, so it is set afterwards.
    e->kind = Kind::PLACEHOLDER;
    return e;
}

// The message goes into the name and so shows in the Name column. The null key means that a search
// for an absent key can land on this row.
HLVDirectoryTreeElementPtr HLVDirectoryTreeElement::error_element(const QString& message) {
    auto e = std::make_shared<HLVDirectoryTreeElement>(message, QString(), QString(), std::nullopt, false,
                                                       std::nullopt, QList<TreeElementPtr>(), false);
    e->kind = Kind::ERROR;
    return e;
}

// Built like an error row, but data() has no icon case for its kind, so its icon is chosen by the
// name as for a file.
HLVDirectoryTreeElementPtr HLVDirectoryTreeElement::more_entries_element(const QString& text) {
    auto e = std::make_shared<HLVDirectoryTreeElement>(text, QString(), QString(), std::nullopt, false,
                                                       std::nullopt, QList<TreeElementPtr>(), false);
    e->kind = Kind::MORE_ENTRIES;
    return e;
}

HLVDirectoryTreeNode::HLVDirectoryTreeNode(HLVDirectoryTreeElementPtr ref, TreeNode* parent, int row)
    : TreeNodeOf(std::move(ref), parent, row) {
    // Making a node also makes its child nodes from here, so the element's sub_elements should be
    // in place first.
    sub_nodes = _get_children();
}

const QString HLVDirectoryHierarchyModel::HEADER_COLUMN_NAME_TEXT = QStringLiteral("Name");
const QString HLVDirectoryHierarchyModel::HEADER_COLUMN_LAST_MODIFIED_TEXT = QStringLiteral("Last Modified");
const QString HLVDirectoryHierarchyModel::HEADER_COLUMN_SIZE_TEXT = QStringLiteral("Size");
const QString HLVDirectoryHierarchyModel::HEADER_COLUMN_TOTAL_ROWS = QStringLiteral("Total Rows");

// root_elements must be filled before the rows are built, since _get_root_nodes reads the member.
HLVDirectoryHierarchyModel::HLVDirectoryHierarchyModel(QList<HLVDirectoryTreeElementPtr> root_elements)
    : root_elements(std::move(root_elements)) {
    rootNodes = _get_root_nodes();
    icons = &icons_glbl;
}

std::vector<std::unique_ptr<TreeNode>> HLVDirectoryHierarchyModel::_get_root_nodes() {
    QList<TreeElementPtr> elements;
    elements.reserve(root_elements.size());
    for (const auto& e : root_elements) elements.append(e);
    return root_batch_(elements);
}

std::unique_ptr<TreeNode> HLVDirectoryHierarchyModel::make_root_node_(const TreeElementPtr& element, int row) const {
    return std::make_unique<HLVDirectoryTreeNode>(HLVDirectoryTreeNode::cast(element), nullptr, row);
}

QString HLVDirectoryHierarchyModel::search_text_(const TreeElement& element) const {
    const auto& e = static_cast<const HLVDirectoryTreeElement&>(element);
    // The closing marks end the key, so a text search for ##a/b## does not hit the key a/b.csv.
    return e.uuid + QStringLiteral("##") + key_text(e.key) + QStringLiteral("##");
}

// Rebuilds the whole list, shown rows first and waiting ones behind them, which is their order in
// the level. The cost grows with the size of the top level on every change.
void HLVDirectoryHierarchyModel::root_level_changed_() {
    root_elements.clear();
    root_elements.reserve(static_cast<int>(rootNodes.size() + root_pending_.size()));
    for (const auto& n : rootNodes) root_elements << static_cast<HLVDirectoryTreeNode*>(n.get())->ref;
    for (const auto& e : root_pending_) root_elements << HLVDirectoryTreeNode::cast(e);
}

int HLVDirectoryHierarchyModel::columnCount(const QModelIndex&) const { return COLUMN_COUNT; }

QVariant HLVDirectoryHierarchyModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // Not const, because asking for a size or time text may fill the element's cache, even though
    // data() itself is const.
    auto& e = *static_cast<HLVDirectoryTreeNode*>(get_node(index))->ref;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case COLUMN_INDEX_NAME: return e.name.isNull() ? QVariant() : QVariant(e.name);
            case COLUMN_INDEX_LAST_MODIFIED: return e.last_modified_text();
            case COLUMN_INDEX_SIZE: return e.size_text();
            case COLUMN_INDEX_TOTAL_ROWS:
                // An unknown count and a count of zero are shown alike.
                if (!e.total_rows || *e.total_rows == 0) return QString("");
                return TextUtil::rows_to_text(*e.total_rows, true, false);
            default: return {};
        }
    }
    if (role == Qt::WhatsThisRole) return search_text_(e);
    if (role == Qt::DecorationRole) {
        if (index.column() != COLUMN_INDEX_NAME) return {};
        // The order matters: a folder named x.csv keeps the folder icon, and an error message
        // ending in .py keeps the error icon.
        if (e.is_folder) return icons->folder_mini_icon();
        if (e.kind == HLVDirectoryTreeElement::Kind::ERROR) return icons->err_icon();
        const QString& n = e.name;
        // Letter case counts in these endings, so DATA.CSV gets the icon for other files.
        if (n.endsWith(".csv") || n.endsWith(".parquet")) return icons->table_mini_icon();
        if (n.endsWith(".ipynb")) return icons->notebook_mini_icon();
        if (n.endsWith(".sh")) return icons->script_mini_icon();
        if (n.endsWith(".py")) return icons->python_mini_icon();
        return icons->other_mini_icon();
    }
    return {};
}

QVariant HLVDirectoryHierarchyModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case COLUMN_INDEX_NAME: return HEADER_COLUMN_NAME_TEXT;
        case COLUMN_INDEX_LAST_MODIFIED: return HEADER_COLUMN_LAST_MODIFIED_TEXT;
        case COLUMN_INDEX_SIZE: return HEADER_COLUMN_SIZE_TEXT;
        case COLUMN_INDEX_TOTAL_ROWS: return HEADER_COLUMN_TOTAL_ROWS;
        default: return {};
    }
}

// May add rows to the model, since find_first_ fetches waiting ones on its way. It does not list
// folders, so a key inside a folder not listed yet is not found.
QModelIndex HLVDirectoryHierarchyModel::find_by_key(const QString& key, Qt::CaseSensitivity cs) {
    // Worked out once outside the test, which runs for each row visited.
    const QString wanted = key_text(key);
    return find_first_([&](const TreeElement& element) {
        const auto& e = static_cast<const HLVDirectoryTreeElement&>(element);
        return key_text(e.key).compare(wanted, cs) == 0;
    });
}
