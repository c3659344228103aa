#pragma once
// One row of a tree model. A node owns its child nodes; the model owns the
// top-level ones. Children beyond the first batch wait as elements until a
// view fetches them, so a folder of 100,000 entries opens at once.
#include <deque>
#include <memory>
#include <vector>

#include "hierarchy_model/tree_element.h"

class TreeNode {
public:
    virtual ~TreeNode();
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    // The element the row shows, whatever the variant.
    virtual TreeElementPtr element() const = 0;
    // Whether add_child takes this element (the variant's element class).
    virtual bool accepts(const TreeElement& item) const = 0;
    // The child nodes for a node being made: the first batch of the
    // element's sub_elements (the rest wait in pending_children).
    virtual std::vector<std::unique_ptr<TreeNode>> _get_children() = 0;
    // Appends a node for item, with row = the number of sub_nodes before.
    virtual void add_child(const TreeElementPtr& item) = 0;

    TreeNode* parent;
    // Renumbered when rows go in or out before it.
    int row;
    std::vector<std::unique_ptr<TreeNode>> sub_nodes;
    // Children not shown yet, in order, behind sub_nodes.
    std::deque<TreeElementPtr> pending_children;

    // Rows shown at once, and added by each fetch of a view.
    static constexpr int FETCH_BATCH = 1000;

protected:
    TreeNode(TreeNode* parent, int row);
};

// The node class of one variant: Node is the class itself, Element the
// element class it shows.
template <class Element, class Node>
class TreeNodeOf : public TreeNode {
public:
    TreeElementPtr element() const override { return ref; }
    bool accepts(const TreeElement& item) const override { return dynamic_cast<const Element*>(&item); }

    std::vector<std::unique_ptr<TreeNode>> _get_children() override {
        std::vector<std::unique_ptr<TreeNode>> out;
        if (!ref) return out;
        const auto& subs = ref->sub_elements;
        for (int i = 0; i < subs.size(); ++i) {
            auto item = cast(subs[i]);
            if (i < FETCH_BATCH)
                out.push_back(std::make_unique<Node>(std::move(item), this, i));
            else
                pending_children.push_back(std::move(item));
        }
        return out;
    }

    void add_child(const TreeElementPtr& item) override {
        sub_nodes.push_back(std::make_unique<Node>(cast(item), this, static_cast<int>(sub_nodes.size())));
    }

    std::shared_ptr<Element> ref;

    // A sub-element of another class has no place in this tree.
    static std::shared_ptr<Element> cast(const TreeElementPtr& item);

protected:
    // The variant's constructor builds sub_nodes once ref is set.
    TreeNodeOf(std::shared_ptr<Element> element, TreeNode* parent, int row)
        : TreeNode(parent, row), ref(std::move(element)) {}
};

void throw_wrong_element_kind();

template <class Element, class Node>
std::shared_ptr<Element> TreeNodeOf<Element, Node>::cast(const TreeElementPtr& item) {
    auto out = std::dynamic_pointer_cast<Element>(item);
    if (!out) throw_wrong_element_kind();
    return out;
}
