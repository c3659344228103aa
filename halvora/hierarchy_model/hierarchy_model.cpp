/*
 * Presents a tree of elements to Qt views and lets them load long lists of children in batches.
 * Each parent keeps its children in two parts, rows already shown as nodes and elements still
 * pending, and read one after the other they form the full order. Views pull pending elements in
 * through canFetchMore and fetchMore, while the editing methods change both parts and announce
 * only what happens to shown rows. A node stores its own row number, which must match its position
 * whenever Qt may ask. One flag marks a running change and holds back fetching until it is over.
 */
#include "hierarchy_model/hierarchy_model.h"

#include <algorithm>

#include "halvoracore/base/err.h"

namespace {

// Holds the flag at true for a scope and clears it on every way out, exceptions included. It sets
// false instead of the former value, so two of these must not be nested on one flag: the inner one
// would end the outer one's protection.
struct Changing {
    explicit Changing(bool& flag) : flag(flag) { flag = true; }
    ~Changing() { flag = false; }
    bool& flag;
};

}  // namespace

HierarchyModel::HierarchyModel() : QAbstractItemModel(nullptr) {}

HierarchyModel::~HierarchyModel() = default;

// A null result stands for the invisible root, and callers use it to choose the top-level lists.
// The pointer is cast unchecked, so the index must come from this model.
TreeNode* HierarchyModel::get_node(const QModelIndex& index) const {
    return index.isValid() ? static_cast<TreeNode*>(index.internalPointer()) : nullptr;
}

// Only shown rows get an index; pending elements have none until they are fetched. The index
// carries a bare node pointer and is good only as long as that node lives.
QModelIndex HierarchyModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0) return {};
    if (!parent.isValid()) {
        if (row >= static_cast<int>(rootNodes.size())) return {};
        return createIndex(row, column, rootNodes[row].get());
    }
    TreeNode* node = get_node(parent);
    if (row >= static_cast<int>(node->sub_nodes.size())) return {};
    return createIndex(row, column, node->sub_nodes[row].get());
}

// Takes the row from the parent node instead of searching for it, so every insertion or removal
// has to renumber the nodes behind it.
QModelIndex HierarchyModel::parent(const QModelIndex& child) const {
    TreeNode* node = get_node(child);
    if (!node || !node->parent) return {};
    return createIndex(node->parent->row, 0, node->parent);
}

// Counts the shown rows alone. Children hang under column 0, as usual for Qt trees, so other
// columns report none.
int HierarchyModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return static_cast<int>(rootNodes.size());
    if (parent.column() > 0) return 0;
    return static_cast<int>(get_node(parent)->sub_nodes.size());
}

bool HierarchyModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

bool HierarchyModel::canFetchMore(const QModelIndex& parent) const {
    // Not in the middle of a change: whoever listens to its announcement
    // must not start another one.
    if (changing_) return false;
    if (!parent.isValid()) return !root_pending_.empty();
    if (parent.column() > 0) return false;
    return !get_node(parent)->pending_children.empty();
}

void HierarchyModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    TreeNode* node = get_node(parent);
    auto& pending = node ? node->pending_children : root_pending_;
    const int first = rowCount(parent);
    const int count = std::min<int>(static_cast<int>(pending.size()), TreeNode::FETCH_BATCH);
    // The batch leaves the pending list before the rows are announced, so no element counts as
    // both shown and pending while listeners run. With 10 rows shown and a batch of 3, the new
    // rows are 10 to 12.
    std::vector<TreeElementPtr> batch(pending.begin(), pending.begin() + count);
    pending.erase(pending.begin(), pending.begin() + count);
    Changing changing(changing_);
    beginInsertRows(parent, first, first + count - 1);
    for (int i = 0; i < count; ++i) {
        if (node)
            node->add_child(batch[i]);
        else
            rootNodes.push_back(make_root_node_(batch[i], first + i));
    }
    endInsertRows();
}

// Turns the first batch into nodes and queues the rest. The queue is appended to and not cleared,
// so whatever it held before stays in front.
std::vector<std::unique_ptr<TreeNode>> HierarchyModel::root_batch_(const QList<TreeElementPtr>& elements) {
    std::vector<std::unique_ptr<TreeNode>> out;
    for (int i = 0; i < elements.size(); ++i) {
        if (i < TreeNode::FETCH_BATCH)
            out.push_back(make_root_node_(elements[i], i));
        else
            root_pending_.push_back(elements[i]);
    }
    return out;
}

// Has to be asked before get_node for an index from outside, since that one casts the pointer
// without looking at the model.
bool HierarchyModel::owns_(const QModelIndex& index) const { return index.isValid() && index.model() == this; }

void HierarchyModel::add_child(const QModelIndex& index, const TreeElementPtr& child) {
    if (!owns_(index)) return;
    TreeNode* node = get_node(index);
    // Checked before anything is touched, so a refused child leaves the tree as it was.
    if (!child || !node->accepts(*child)) throw_wrong_element_kind();
    if (!node->pending_children.empty()) {
        // Behind rows a view has not fetched yet: it shows once they are.
        node->pending_children.push_back(child);
        return;
    }
    // Rebuilt with column 0, because the caller's index may point to another column, under which
    // rowCount reports no children.
    const QModelIndex parent = createIndex(node->row, 0, node);
    const int n = static_cast<int>(node->sub_nodes.size());
    Changing changing(changing_);
    beginInsertRows(parent, n, n);
    node->add_child(child);
    endInsertRows();
}

void HierarchyModel::refresh_children(const QModelIndex& index, const QList<TreeElementPtr>& children) {
    if (!owns_(index)) return;
    TreeNode* node = get_node(index);
    // All children are checked before the old ones go, so one wrong element does not leave the
    // node half replaced.
    for (const auto& c : children)
        if (!c || !node->accepts(*c)) throw_wrong_element_kind();
    const QModelIndex parent = createIndex(node->row, 0, node);
    const int old = static_cast<int>(node->sub_nodes.size());
    Changing changing(changing_);
    node->pending_children.clear();
    // Qt needs a range with at least one row; with old at 0 it would run from 0 to -1. The
    // insertion below is guarded for the same reason.
    if (old > 0) {
        beginRemoveRows(parent, 0, old - 1);
        node->sub_nodes.clear();
        endRemoveRows();
    }
    const int m = children.size();
    const int shown = std::min(m, TreeNode::FETCH_BATCH);
    if (shown > 0) {
        beginInsertRows(parent, 0, shown - 1);
        for (int i = 0; i < shown; ++i) node->add_child(children[i]);
        endInsertRows();
    }
    // What is left beyond the first batch waits here in order and needs no announcement, as views
    // do not know of it.
    for (int i = shown; i < m; ++i) node->pending_children.push_back(children[i]);
}

// Merges elements into the children. Both have to be sorted by less already, the children across
// shown and pending together. Into 10, 20, 30 the elements 15, 17, 25 go in two steps: 15 and 17
// as one run at row 1, then 25 at row 4. An element equal to existing rows goes behind them.
void HierarchyModel::insert_sorted(const QModelIndex& index, const QList<TreeElementPtr>& elements, const Less& less) {
    if (index.isValid() && !owns_(index)) return;
    TreeNode* node = get_node(index);
    for (const auto& e : elements)
        if (!e || (node && !node->accepts(*e))) throw_wrong_element_kind();
    if (elements.isEmpty()) return;
    auto& shown = node ? node->sub_nodes : rootNodes;
    auto& pending = node ? node->pending_children : root_pending_;
    const QModelIndex parent = node ? createIndex(node->row, 0, node) : QModelIndex();
    // Reads shown and pending as one list: with 5 rows shown, position 7 is the pending element 2.
    auto at = [&](int i) -> const TreeElement& {
        const int n = static_cast<int>(shown.size());
        return i < n ? *shown[i]->element() : *pending[i - n];
    };
    Changing changing(changing_);
    int first = 0;
    for (int k = 0; k < elements.size();) {
        // The place of elements[k]: after every row that does not come after it.
        int lo = first, hi = static_cast<int>(shown.size() + pending.size());
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (less(*elements[k], at(mid)))
                hi = mid;
            else
                lo = mid + 1;
        }
        // The run of elements that go to the same place.
        int end = k + 1;
        // Past the last row there is nothing left to compare with, and as the elements are sorted
        // all remaining ones belong there too.
        if (lo < static_cast<int>(shown.size() + pending.size()))
            while (end < elements.size() && less(*elements[end], at(lo))) ++end;
        else
            end = elements.size();
        const int count = end - k;
        const int n_shown = static_cast<int>(shown.size());
        // A place right behind the shown rows counts as shown only if nothing is pending.
        // Otherwise the run goes to the front of the queue, silently, and appears when it is
        // fetched.
        if (lo < n_shown || (lo == n_shown && pending.empty())) {
            beginInsertRows(parent, lo, lo + count - 1);
            for (int i = k; i < end; ++i) {
                if (node)
                    node->add_child(elements[i]);
                else
                    rootNodes.push_back(make_root_node_(elements[i], 0));
            }
            // New nodes are appended and then turned into place: 10, 20, 30, 15, 17 with lo = 1
            // becomes 10, 15, 17, 20, 30. The rows are renumbered before endInsertRows, because
            // listeners call parent() at once, which relies on them.
            std::rotate(shown.begin() + lo, shown.end() - count, shown.end());
            for (int r = lo; r < static_cast<int>(shown.size()); ++r) shown[r]->row = r;
            endInsertRows();
        } else {
            pending.insert(pending.begin() + (lo - n_shown), elements.begin() + k, elements.begin() + end);
        }
        // The next element cannot belong before the run just placed, so the search goes on behind
        // it.
        first = lo + count;
        k = end;
    }
    if (!node) root_level_changed_();
}

// Tests direct children only; a removed node takes its whole subtree along.
void HierarchyModel::remove_children_if(const QModelIndex& index, const std::function<bool(const TreeElement&)>& hit) {
    if (index.isValid() && !owns_(index)) return;
    TreeNode* node = get_node(index);
    auto& shown = node ? node->sub_nodes : rootNodes;
    auto& pending = node ? node->pending_children : root_pending_;
    const QModelIndex parent = node ? createIndex(node->row, 0, node) : QModelIndex();
    Changing changing(changing_);
    pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const TreeElementPtr& e) { return hit(*e); }),
                  pending.end());
    // Goes from the last row to the first, so a removal does not shift rows still to be tested.
    // Each one is announced by itself, as the hits need not be adjacent.
    for (int r = static_cast<int>(shown.size()) - 1; r >= 0; --r) {
        if (!hit(*shown[r]->element())) continue;
        beginRemoveRows(parent, r, r);
        shown.erase(shown.begin() + r);
        for (int i = r; i < static_cast<int>(shown.size()); ++i) shown[i]->row = i;
        endRemoveRows();
    }
    if (!node) root_level_changed_();
}

// Looks through unfetched elements and everything below them without creating nodes, so a search
// can tell whether fetching is worthwhile.
bool HierarchyModel::pending_holds_(const std::deque<TreeElementPtr>& pending,
                                    const std::function<bool(const TreeElement&)>& hit) const {
    std::function<bool(const TreeElement&)> walk = [&](const TreeElement& e) {
        if (hit(e)) return true;
        for (const auto& sub : e.sub_elements)
            if (sub && walk(*sub)) return true;
        return false;
    };
    for (const auto& e : pending)
        if (walk(*e)) return true;
    return false;
}

// Searches depth first, each row before its children. Pending rows are fetched only if a match is
// known to lie among or below them, so a failed search does not load the tree. Since r survives
// the loop, rows already searched are not visited again after a fetch.
QModelIndex HierarchyModel::find_under_(const QModelIndex& parent,
                                        const std::function<bool(const TreeElement&)>& hit) {
    int r = 0;
    for (;;) {
        const int n = rowCount(parent);
        for (; r < n; ++r) {
            const QModelIndex idx = index(r, 0, parent);
            if (hit(*get_node(idx)->element())) return idx;
            const QModelIndex sub = find_under_(idx, hit);
            if (sub.isValid()) return sub;
        }
        TreeNode* node = get_node(parent);
        const auto& pending = node ? node->pending_children : root_pending_;
        if (pending.empty() || !pending_holds_(pending, hit)) return {};
        fetchMore(parent);
    }
}

QModelIndex HierarchyModel::find_first_(const std::function<bool(const TreeElement&)>& hit) {
    return find_under_(QModelIndex(), hit);
}

QModelIndex HierarchyModel::find_by_uuid(const QString& uuid) {
    // An empty uuid would otherwise match rows whose search text is empty or starts with "##".
    if (uuid.isEmpty()) return {};
    // The row's search text starts with the uuid, framed by "##" when more
    // follows; compared exactly, so no other row's uuid can pass for it.
    const QString framed = uuid + QStringLiteral("##");
    return find_first_([&](const TreeElement& e) {
        const QString text = search_text_(e);
        return text == uuid || text.startsWith(framed);
    });
}

void HierarchyModel::reset_data() {
    // A range over the top level: views repaint their whole viewport for it,
    // children included, and the range stays one that Qt's rules accept.
    const int rows = rowCount();
    const int columns = columnCount();
    // Without a row or a column there is no valid corner index to announce.
    if (rows == 0 || columns == 0) return;
    Q_EMIT dataChanged(index(0, 0), index(rows - 1, columns - 1));
}
