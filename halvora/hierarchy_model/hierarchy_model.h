#pragma once
// Base of the tree item models: a QAbstractItemModel over nodes that wrap the
// caller's elements. An index's internal pointer is the node of its row, in
// every column. Rows beyond a batch are added when a view fetches them
// (canFetchMore/fetchMore); lookups fetch up to the row they find.
#include <QAbstractItemModel>
#include <functional>
#include <memory>
#include <vector>

#include "hierarchy_model/tree_node.h"

class HierarchyModel : public QAbstractItemModel {
    Q_OBJECT
public:
    ~HierarchyModel() override;

    // The node of the index; null for an invalid index.
    TreeNode* get_node(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // One more child row at the end of the row's children. An index that is
    // not a row of this model (a row replaced meanwhile) changes nothing.
    void add_child(const QModelIndex& index, const TreeElementPtr& child);
    // Replaces the row's children by rows for the given elements; the row's
    // element keeps its sub_elements. An index that is not a row of this
    // model changes nothing, so a late listing never lands on another row.
    void refresh_children(const QModelIndex& index, const QList<TreeElementPtr>& children);
    // Orders the elements of one level.
    using Less = std::function<bool(const TreeElement&, const TreeElement&)>;
    // Puts elements (ordered by less) into the level under index (the top
    // level for an invalid index), which less orders already, each at its
    // place; the rows already there stay as they are, rows a view has not
    // fetched yet stay waiting behind the shown ones. An index that is not a
    // row of this model changes nothing.
    void insert_sorted(const QModelIndex& index, const QList<TreeElementPtr>& elements, const Less& less);
    // Removes the rows of the level under index (the top level for an
    // invalid index), shown or waiting, whose elements satisfy hit.
    void remove_children_if(const QModelIndex& index, const std::function<bool(const TreeElement&)>& hit);
    // First row, depth first, whose element has exactly this uuid (letter
    // case counts; the empty text finds nothing), or the invalid index.
    QModelIndex find_by_uuid(const QString& uuid);
    // Views repaint every row they show; expansion and selection stay.
    void reset_data();

    // Qt's rule: only column 0 has children, so a view (and Qt's model
    // checker) never sees two parents for one row.
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;

    std::vector<std::unique_ptr<TreeNode>> rootNodes;

protected:
    HierarchyModel();

    // The top-level nodes for a model being made (the first batch; the rest
    // wait in root_pending_).
    virtual std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() = 0;
    // A top-level node for the element, at that row.
    virtual std::unique_ptr<TreeNode> make_root_node_(const TreeElementPtr& element, int row) const = 0;
    // The row's search text, answered under WhatsThisRole.
    virtual QString search_text_(const TreeElement& element) const = 0;

    // After insert_sorted or remove_children_if changed the top level.
    virtual void root_level_changed_() {}

    // _get_root_nodes of every variant.
    std::vector<std::unique_ptr<TreeNode>> root_batch_(const QList<TreeElementPtr>& elements);

    // First row in depth-first order whose element satisfies hit, fetching
    // waiting rows as far as needed; the invalid index when none does.
    QModelIndex find_first_(const std::function<bool(const TreeElement&)>& hit);

    std::deque<TreeElementPtr> root_pending_;

private:
    bool changing_ = false;
    bool owns_(const QModelIndex& index) const;
    QModelIndex find_under_(const QModelIndex& parent, const std::function<bool(const TreeElement&)>& hit);
    bool pending_holds_(const std::deque<TreeElementPtr>& pending,
                        const std::function<bool(const TreeElement&)>& hit) const;
};
