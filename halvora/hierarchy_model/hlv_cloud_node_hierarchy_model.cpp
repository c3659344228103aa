/*
 * Shows cloud nodes as table rows. The element constructor formats the memory and readiness texts
 * once. The model constructor copies the elements into base pointers and hands them to
 * root_batch_, which makes the first rows through make_root_node_ and leaves the others in
 * root_pending_. When a view paints, data() goes from the index to its node and on to the shared
 * element, and picks the answer by role and column. The column constants, the header texts and the
 * table in headerData must keep the same order.
 */
#include "hierarchy_model/hlv_cloud_node_hierarchy_model.h"

#include <QBrush>
#include <QColor>
#include <cmath>

#include "glyph_store/glyph_store.h"
#include "shared/double_text.h"
#include "shared/text_util.h"

using halvoracore::NodeState;

namespace {

// A null text becomes an invalid QVariant, so the cell has no value at all; a text that is empty
// but not null is passed on as a text.
QVariant text_or_none(const QString& s) { return s.isNull() ? QVariant() : QVariant(s); }

}  // namespace

// The parameters state and ready hide the members of the same name, so the body tests the
// arguments. The text parameters have been moved from by then and must not be read there.
HLVCloudNodeTreeElement::HLVCloudNodeTreeElement(NodeState state, bool ready, QString name, QString instance_id,
                                                 QString tree_type, int cpu_cores, int gpu_cores,
                                                 double total_memory_gb, std::optional<qint64> free_memory_bytes,
                                                 int workers, QList<TreeElementPtr> sub_elements_)
    : state(state),
      ready(ready),
      name(std::move(name)),
      instance_id(std::move(instance_id)),
      tree_type(std::move(tree_type)),
      cpu_cores(cpu_cores),
      gpu_cores(gpu_cores),
      total_mem_gb(total_memory_gb),
      free_mem_bytes(free_memory_bytes),
      workers(workers) {
    sub_elements = std::move(sub_elements_);
    // Ready wins over the state: a ready node says Ready! whatever its state, and Waiting.. is
    // kept for a running node that is not ready.
    if (ready)
        ready_text = QStringLiteral("Ready!");
    else if (state == NodeState::RUNNING)
        ready_text = QStringLiteral("Waiting..");
    else
        ready_text = QString("");
    total_mem_text = DoubleText::shortest(total_mem_gb, DoubleText::Layout::Shorter, DoubleText::Whole::PointZero) +
                     QStringLiteral(" GB");
    // An unknown amount and an amount of zero are treated alike: both texts stay null, and data()
    // then answers with no value for the two free memory cells.
    if (free_mem_bytes && *free_mem_bytes != 0) {
        free_mem_bytes_text = TextUtil::bytes_to_text(*free_mem_bytes);
        // A total of zero would make the division below meaningless, so the percentage stays null
        // while the byte text is still shown.
        if (total_mem_gb != 0) {
            // The total is counted in units of 1024^3 bytes and the fraction is cut, not rounded:
            // 5368709120 bytes free of 16 is 31.25, which becomes 31.
            const double pct =
                std::trunc(static_cast<double>(*free_mem_bytes) * 100.0 / (total_mem_gb * 1024.0 * 1024.0 * 1024.0));
            // Truncating a small negative share gives minus zero; it is swapped for plain zero so
            // that no sign can reach the text.
            free_memory_percentage_text = QString::number(pct == 0 ? 0.0 : pct, 'f', 0);
        }
    }
}

// The children are made in the body, after the base has been given the element, the parent and the
// row.
HLVCloudNodeTreeNode::HLVCloudNodeTreeNode(HLVCloudNodeTreeElementPtr ref, TreeNode* parent, int row)
    : TreeNodeOf(std::move(ref), parent, row) {
    sub_nodes = _get_children();
}

// A new column needs a text here, an entry at the same position in headerData, an index constant
// and a higher COLUMN_COUNT.
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_STATE_TEXT = QStringLiteral("State");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_READY_TEXT = QStringLiteral("Ready?");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_NAME_TEXT = QStringLiteral("Name");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_TYPE_TEXT = QStringLiteral("Type");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_CPU_CORES_TEXT = QStringLiteral("vCPU");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_GPU_CORES_TEXT = QStringLiteral("GPU");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_TOTAL_MEM_TEXT = QStringLiteral("Total Memory");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_FREE_MEM_TEXT = QStringLiteral("Free Memory");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_FREE_MEM_PERCENTAGE_TEXT = QStringLiteral("Free Mem %");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_WORKERS_TEXT = QStringLiteral("Workers");
const QString HLVCloudNodeHierarchyModel::HEADER_COLUMN_INSTANCE_ID_TEXT = QStringLiteral("Instance Id");

// The rows are built here and not in the base constructor, where the virtual call could not reach
// this class and root_elements would not be filled yet.
HLVCloudNodeHierarchyModel::HLVCloudNodeHierarchyModel(QList<HLVCloudNodeTreeElementPtr> root_elements)
    : root_elements(std::move(root_elements)) {
    rootNodes = _get_root_nodes();
    icons = &icons_glbl;
}

std::vector<std::unique_ptr<TreeNode>> HLVCloudNodeHierarchyModel::_get_root_nodes() {
    QList<TreeElementPtr> elements;
    // A list of derived pointers does not convert to a list of base pointers, so they are copied
    // one by one; both lists share the same elements.
    for (const auto& e : root_elements) elements.append(e);
    return root_batch_(elements);
}

std::unique_ptr<TreeNode> HLVCloudNodeHierarchyModel::make_root_node_(const TreeElementPtr& element, int row) const {
    // The null parent marks a top-level row.
    return std::make_unique<HLVCloudNodeTreeNode>(HLVCloudNodeTreeNode::cast(element), nullptr, row);
}

QString HLVCloudNodeHierarchyModel::search_text_(const TreeElement& element) const { return element.uuid; }

int HLVCloudNodeHierarchyModel::columnCount(const QModelIndex&) const { return COLUMN_COUNT; }

QVariant HLVCloudNodeHierarchyModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // The cast is unchecked. It holds because make_root_node_ builds this node type; a row of
    // another type would break it.
    const auto& e = *static_cast<HLVCloudNodeTreeNode*>(get_node(index))->ref;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case COLUMN_INDEX_STATE: return halvoracore::to_display_state(e.state).value;
            case COLUMN_INDEX_READY: return text_or_none(e.ready_text);
            case COLUMN_INDEX_NAME: return text_or_none(e.name);
            case COLUMN_INDEX_TYPE: return text_or_none(e.tree_type);
            case COLUMN_INDEX_CPU_CORES: return e.cpu_cores;
            // A node without GPUs gets a text in place of the number, whereas vCPU and Workers
            // show their zero.
            case COLUMN_INDEX_GPU_CORES: return e.gpu_cores > 0 ? QVariant(e.gpu_cores) : QVariant(QString(""));
            case COLUMN_INDEX_TOTAL_MEM: return text_or_none(e.total_mem_text);
            case COLUMN_INDEX_FREE_MEM: return text_or_none(e.free_mem_bytes_text);
            case COLUMN_INDEX_FREE_MEM_PERCENTAGE: return text_or_none(e.free_memory_percentage_text);
            case COLUMN_INDEX_WORKERS: return e.workers;
            case COLUMN_INDEX_INSTANCE_ID: return text_or_none(e.instance_id);
            default: return {};
        }
    }
    if (role == Qt::WhatsThisRole) return e.uuid;
    if (role == Qt::DecorationRole) {
        // Only the State cell carries an icon; the colours below apply to the whole row, as they
        // do not look at the column.
        if (index.column() != COLUMN_INDEX_STATE) return {};
        switch (e.state) {
            case NodeState::RUNNING:
            case NodeState::PENDING:
            case NodeState::STARTING: return icons->start_icon();
            case NodeState::STOPPING:
            case NodeState::SHUTTING_DOWN:
            case NodeState::STOPPED: return icons->stop_icon();
            case NodeState::TERMINATED: return icons->terminate_icon();
            default: return {};
        }
    }
    if (role == Qt::ForegroundRole) {
        switch (e.state) {
            case NodeState::RUNNING: return QBrush(QColor("green"));
            case NodeState::PENDING:
            case NodeState::STARTING: return QBrush(QColor::fromRgb(76, 153, 0));
            case NodeState::STOPPING:
            case NodeState::SHUTTING_DOWN: return QBrush(QColor("darkGray"));
            // Stopped and terminated nodes end up here. As colour names, darkGray is #a9a9a9 and
            // gray is #808080, so a stopping row is paler than a stopped one.
            default: return QBrush(QColor("gray"));
        }
    }
    return {};
}

QVariant HLVCloudNodeHierarchyModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Position equals column index: slot 9 is Workers, as COLUMN_INDEX_WORKERS says. The table
    // holds addresses, so the texts are not copied.
    static const QString* const headers[] = {
        &HEADER_COLUMN_STATE_TEXT,     &HEADER_COLUMN_READY_TEXT,    &HEADER_COLUMN_NAME_TEXT,
        &HEADER_COLUMN_TYPE_TEXT,      &HEADER_COLUMN_CPU_CORES_TEXT, &HEADER_COLUMN_GPU_CORES_TEXT,
        &HEADER_COLUMN_TOTAL_MEM_TEXT, &HEADER_COLUMN_FREE_MEM_TEXT, &HEADER_COLUMN_FREE_MEM_PERCENTAGE_TEXT,
        &HEADER_COLUMN_WORKERS_TEXT,   &HEADER_COLUMN_INSTANCE_ID_TEXT,
    };
    // Must come before the array access: section 11 would read past the last of the eleven
    // entries.
    if (section < 0 || section >= COLUMN_COUNT) return {};
    return *headers[section];
}
