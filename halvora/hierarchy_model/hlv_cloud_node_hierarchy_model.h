/*
 * Keeps each node's raw figures beside the texts made from them, so that painting the memory cells
 * needs no formatting. An element is wrapped by a tree node, and the model reaches it from an
 * index through that node. The texts are made in the element's constructor alone, so changing a
 * figure afterwards leaves the old text on show.
 */
#pragma once
// The cloud node manager's node table: one top-level row per node, eleven
// columns, the row coloured and the State cell marked by the node's state.
// Every refresh builds new elements and a new model.
#include <optional>

#include "halvoracore/base/cloud_def.h"
#include "hierarchy_model/hierarchy_model.h"

// A forward declaration is enough here, as the model only keeps a pointer.
class GlyphStore;

class HLVCloudNodeTreeElement : public TreeElement {
public:
    HLVCloudNodeTreeElement(halvoracore::NodeState state, bool ready, QString name, QString instance_id,
                            QString tree_type, int cpu_cores, int gpu_cores, double total_memory_gb,
                            std::optional<qint64> free_memory_bytes, int workers,
                            QList<TreeElementPtr> sub_elements = {});

    halvoracore::NodeState state;
    bool ready;
    QString name;  // null when absent, as instance_id and tree_type
    QString instance_id;
    QString tree_type;
    int cpu_cores;
    int gpu_cores;
    double total_mem_gb;
    // No value when the amount is not known; the constructor makes no text for that, nor for zero.
    std::optional<qint64> free_mem_bytes;
    int workers;
    // Worked out once; null when absent.
    QString ready_text;
    // Set for every element, even when the total is zero.
    QString total_mem_text;
    QString free_mem_bytes_text;
    // Whole percent without a sign, as 31; null when the free amount is missing or zero, or the
    // total is zero.
    QString free_memory_percentage_text;
};
using HLVCloudNodeTreeElementPtr = std::shared_ptr<HLVCloudNodeTreeElement>;

// Row wrapper of one element; it shares ownership of the element with the model's root_elements.
class HLVCloudNodeTreeNode : public TreeNodeOf<HLVCloudNodeTreeElement, HLVCloudNodeTreeNode> {
public:
    HLVCloudNodeTreeNode(HLVCloudNodeTreeElementPtr ref, TreeNode* parent, int row);
};

class HLVCloudNodeHierarchyModel : public HierarchyModel {
    Q_OBJECT
public:
    // Bounds the lookup in headerData, so it must equal the number of header entries there.
    static constexpr int COLUMN_COUNT = 11;
    // Column 0 is also the one that may have children under the base class's rule, and the one
    // that gets the icon.
    static constexpr int COLUMN_INDEX_STATE = 0;
    static constexpr int COLUMN_INDEX_READY = 1;
    static constexpr int COLUMN_INDEX_NAME = 2;
    static constexpr int COLUMN_INDEX_TYPE = 3;
    static constexpr int COLUMN_INDEX_CPU_CORES = 4;
    static constexpr int COLUMN_INDEX_GPU_CORES = 5;
    static constexpr int COLUMN_INDEX_TOTAL_MEM = 6;
    static constexpr int COLUMN_INDEX_FREE_MEM = 7;
    static constexpr int COLUMN_INDEX_FREE_MEM_PERCENTAGE = 8;
    static constexpr int COLUMN_INDEX_WORKERS = 9;
    static constexpr int COLUMN_INDEX_INSTANCE_ID = 10;
    static const QString HEADER_COLUMN_STATE_TEXT;
    static const QString HEADER_COLUMN_READY_TEXT;
    static const QString HEADER_COLUMN_NAME_TEXT;
    static const QString HEADER_COLUMN_TYPE_TEXT;
    static const QString HEADER_COLUMN_CPU_CORES_TEXT;
    static const QString HEADER_COLUMN_GPU_CORES_TEXT;
    static const QString HEADER_COLUMN_TOTAL_MEM_TEXT;
    static const QString HEADER_COLUMN_FREE_MEM_TEXT;
    static const QString HEADER_COLUMN_FREE_MEM_PERCENTAGE_TEXT;
    static const QString HEADER_COLUMN_WORKERS_TEXT;
    static const QString HEADER_COLUMN_INSTANCE_ID_TEXT;

    // Builds the first batch of rows at once, so the elements should be complete before they are
    // passed in.
    explicit HLVCloudNodeHierarchyModel(QList<HLVCloudNodeTreeElementPtr> root_elements);

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The list the rows were made from. This class does not override root_level_changed_, so later
    // changes to the top level are not copied back into it.
    QList<HLVCloudNodeTreeElementPtr> root_elements;
    // Points at the shared global icon set; the model does not own it.
    GlyphStore* icons;

protected:
    std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() override;
    std::unique_ptr<TreeNode> make_root_node_(const TreeElementPtr& element, int row) const override;
    // The uuid alone.
    QString search_text_(const TreeElement& element) const override;
};
