/*
 * Feeds a view with one row per file and keeps each row's progress up to date from transfer
 * reports. An element prepares its size and date texts once, while its percentage is worked out at
 * each read from completed_size. Reports go through row_of_path_ to an element and then through
 * count_, which also keeps completed_count_ in step, so all_completed is a single comparison. The
 * constructor fills the index and the counter before it builds the first nodes.
 */
#include "hierarchy_model/hlv_file_transfer_hierarchy_model.h"

#include <algorithm>
#include <cmath>

#include "halvoracore/base/err.h"
#include "shared/text_util.h"

HLVFileTransferTreeElement::HLVFileTransferTreeElement(QString file_path, qint64 file_size, double file_epoch,
                                                       QList<TreeElementPtr> sub_elements_)
    : file_path(std::move(file_path)), file_size(file_size), file_epoch(file_epoch) {
    sub_elements = std::move(sub_elements_);
    // floor rounds toward the past on both sides of 1970: 1.9996 s gives 1999 ms and -0.0005 s
    // gives -1 ms. The bound in the next test keeps the cast within qint64; NaN and infinities
    // fail it, date_modified stays invalid and the constructor throws.
    const double ms = std::floor(file_epoch * 1000.0);
    if (std::isfinite(ms) && std::fabs(ms) < 9.0e15)
        date_modified = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::LocalTime);
    if (!date_modified.isValid())
        throw halvoracore::ValueError(QStringLiteral("The modification time %1 of '%2' is not a date")
                                          .arg(file_epoch)
                                          .arg(this->file_path));
    file_size_text = file_size != 0 ? TextUtil::bytes_to_text(file_size) : QString("");
    date_modified_text = date_modified.toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss")) + " (" +
                         date_modified.timeZoneAbbreviation() + ")";
}

double HLVFileTransferTreeElement::completed_percentage() const {
    // An empty file is whole once its report says it is in place.
    if (file_size <= 0) return reported ? 100.0 : 0.0;
    // The cast to double keeps the fraction, as 512 of 2048 bytes gives 25.0 where integer
    // division would give 0.
    return static_cast<double>(completed_size) / static_cast<double>(file_size) * 100.0;
}

HLVFileTransferTreeNode::HLVFileTransferTreeNode(HLVFileTransferTreeElementPtr ref, TreeNode* parent, int row)
    : TreeNodeOf(std::move(ref), parent, row) {
    // Done in the body because the base must be constructed before its members are used; the ref
    // parameter has been moved from by now.
    sub_nodes = _get_children();
}

const QString HLVFileTransferHierarchyModel::HEADER_COLUMN_FILE_PATH = QStringLiteral("File Path");
const QString HLVFileTransferHierarchyModel::HEADER_COLUMN_FILE_SIZE = QStringLiteral("Size");
const QString HLVFileTransferHierarchyModel::HEADER_COLUMN_FILE_MODIFIED = QStringLiteral("Last Modified");
const QString HLVFileTransferHierarchyModel::HEADER_COLUMN_COMPLETED_PERCENTAGE = QStringLiteral("Completed %");

HLVFileTransferHierarchyModel::HLVFileTransferHierarchyModel(QList<HLVFileTransferTreeElementPtr> root_elements)
    : root_elements(std::move(root_elements)) {
    // this-> matters here: the parameter of the same name has been moved from. QHash::insert would
    // replace an earlier entry, so the contains test keeps the first row: paths a, b, a give a=0,
    // b=1.
    for (int i = 0; i < this->root_elements.size(); ++i)
        if (!row_of_path_.contains(this->root_elements[i]->file_path))
            row_of_path_.insert(this->root_elements[i]->file_path, i);
    for (const auto& e : this->root_elements) completed_count_ += e->completed_percentage() >= 100.0;
    rootNodes = _get_root_nodes();
}

std::vector<std::unique_ptr<TreeNode>> HLVFileTransferHierarchyModel::_get_root_nodes() {
    QList<TreeElementPtr> elements;
    for (const auto& e : root_elements) elements.append(e);
    // The batch may hold fewer nodes than there are elements, so rootNodes.size() is the number of
    // rows shown, not the number of files.
    return root_batch_(elements);
}

std::unique_ptr<TreeNode> HLVFileTransferHierarchyModel::make_root_node_(const TreeElementPtr& element,
                                                                         int row) const {
    return std::make_unique<HLVFileTransferTreeNode>(HLVFileTransferTreeNode::cast(element), nullptr, row);
}

QString HLVFileTransferHierarchyModel::search_text_(const TreeElement& element) const {
    // The cast is unchecked: elements passed as sub_elements must be of this type too, though
    // their list type accepts others.
    return static_cast<const HLVFileTransferTreeElement&>(element).file_path;
}

int HLVFileTransferHierarchyModel::columnCount(const QModelIndex&) const { return COLUMN_COUNT; }

QVariant HLVFileTransferHierarchyModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto& e = *static_cast<HLVFileTransferTreeNode*>(get_node(index))->ref;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case COLUMN_INDEX_FILE_PATH: return e.file_path;
            case COLUMN_INDEX_FILE_SIZE: return e.file_size_text;
            case COLUMN_INDEX_FILE_MODIFIED: return e.date_modified_text;
            // Goes out as an unrounded number, computed on each read, so a repaint is enough to
            // show a new count.
            case COLUMN_INDEX_COMPLETED_PERCENTAGE: return e.completed_percentage();
            default: return {};
        }
    }
    if (role == Qt::WhatsThisRole) return e.file_path;
    return {};
}

QVariant HLVFileTransferHierarchyModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case COLUMN_INDEX_FILE_PATH: return HEADER_COLUMN_FILE_PATH;
        case COLUMN_INDEX_FILE_SIZE: return HEADER_COLUMN_FILE_SIZE;
        case COLUMN_INDEX_FILE_MODIFIED: return HEADER_COLUMN_FILE_MODIFIED;
        case COLUMN_INDEX_COMPLETED_PERCENTAGE: return HEADER_COLUMN_COMPLETED_PERCENTAGE;
        default: return {};
    }
}

QModelIndex HLVFileTransferHierarchyModel::find_by_file_path(const QString& file_path) {
    // Walks the elements and so reaches nested ones, which row_of_path_ does not index.
    return find_first_([&](const TreeElement& element) {
        return static_cast<const HLVFileTransferTreeElement&>(element).file_path == file_path;
    });
}

void HLVFileTransferHierarchyModel::increment_completed_size(const QString& file_path, qint64 transferred_size) {
    const int row = row_of_path_.value(file_path, -1);
    if (row < 0) return;
    // A full reset makes views drop their selection and expansion; increment_completed_sizes
    // announces only a range of cells instead.
    beginResetModel();
    count_(*root_elements[row], transferred_size);
    endResetModel();
}

void HLVFileTransferHierarchyModel::count_(HLVFileTransferTreeElement& e, qint64 transferred_size) {
    const bool was = e.completed_percentage() >= 100.0;
    e.increment_completed_size(transferred_size);
    const bool is = e.completed_percentage() >= 100.0;
    // Adds 1 when the file reaches 100 %, 0 when it stays on its side, and -1 if a negative size
    // takes it back below. With 1024 of 2048 bytes done, 1024 more adds 1 and any further package
    // adds 0.
    completed_count_ += int(is) - int(was);
}

void HLVFileTransferHierarchyModel::increment_completed_sizes(const QVector<QPair<QString, qint64>>& reports) {
    int first = -1, last = -1;
    for (const auto& [path, n] : reports) {
        const int row = row_of_path_.value(path, -1);
        if (row < 0) continue;
        count_(*root_elements[row], n);
        // One range spans all touched rows, including untouched ones between them: rows 5, 2 and 9
        // with 8 rows shown give 2 to 7.
        first = first < 0 ? row : std::min(first, row);
        last = std::max(last, row);
    }
    // Rows not fetched yet show their counts when they come.
    last = std::min(last, int(rootNodes.size()) - 1);
    // Either no path was known, or every counted row lies behind the shown ones; the counts are
    // kept in both cases.
    if (first < 0 || first > last) return;
    Q_EMIT dataChanged(index(first, COLUMN_INDEX_COMPLETED_PERCENTAGE), index(last, COLUMN_INDEX_COMPLETED_PERCENTAGE),
                       {Qt::DisplayRole});
}

void HLVFileTransferHierarchyModel::reset_file_transfer_rates() {
    // Nothing counted yet (a first start): no reset, which would make a view
    // lay out every row again for nothing.
    if (std::none_of(root_elements.cbegin(), root_elements.cend(),
                     [](const HLVFileTransferTreeElementPtr& e) { return e->completed_size != 0 || e->reported; }))
        return;
    beginResetModel();
    // Both fields must go back: an empty file's percentage depends on reported alone.
    for (const auto& e : root_elements) {
        e->completed_size = 0;
        e->reported = false;
    }
    completed_count_ = 0;
    for (const auto& e : root_elements) completed_count_ += e->completed_percentage() >= 100.0;
    endResetModel();
}

// Holds only while completed_size changes through count_ or the reset; a direct write to an
// element would leave the counter stale.
bool HLVFileTransferHierarchyModel::all_completed() const { return completed_count_ == root_elements.size(); }
