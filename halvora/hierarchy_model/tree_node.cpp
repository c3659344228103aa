/*
 * Holds the non-template parts of the tree nodes, with the throw that TreeNodeOf::cast uses.
 */
#include "hierarchy_model/tree_node.h"

#include "halvoracore/base/err.h"

TreeNode::TreeNode(TreeNode* parent, int row) : parent(parent), row(row) {}

TreeNode::~TreeNode() = default;

void throw_wrong_element_kind() {
    throw halvoracore::TypeError("A tree element of another kind cannot join this tree");
}
