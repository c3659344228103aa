#pragma once
// The explorers' navigation tree: files, folders and object keys listed one
// level at a time, in the columns Name, Last Modified, Size and Total Rows.
// A folder whose contents are not listed yet holds one placeholder row.
#include <QDateTime>
#include <optional>

#include "hierarchy_model/hierarchy_model.h"

class GlyphStore;

class HLVDirectoryTreeElement : public TreeElement {
public:
    // Rows of our own beside the listed entries: the placeholder of a folder
    // not listed yet, a listing that failed, and the rows a listing left out.
    enum class Kind { ENTRY, PLACEHOLDER, ERROR, MORE_ENTRIES };

    HLVDirectoryTreeElement(QString name, QString key, QString prefix, std::optional<qint64> size, bool is_folder,
                            std::optional<QDateTime> last_modified, QList<TreeElementPtr> sub_elements,
                            bool children_loaded, std::optional<qint64> total_rows = std::nullopt);

    // "Loading...": the one child of a folder whose contents are not listed.
    static std::shared_ptr<HLVDirectoryTreeElement> dummy_element();
    // A row under a folder that says why its listing failed.
    static std::shared_ptr<HLVDirectoryTreeElement> error_element(const QString& message);
    // A row under a folder that says entries were left out of its listing.
    static std::shared_ptr<HLVDirectoryTreeElement> more_entries_element(const QString& text);

    // A folder whose own listing has not been put under its row yet.
    bool needs_load() const { return is_folder && !children_loaded; }

    // The texts of the Size and Last Modified cells, made when first shown:
    // a folder of 100,000 entries formats only the rows a view paints. A row
    // listed without them (details_on_disk) reads its size and time from the
    // disk at its key then.
    const QString& size_text();
    const QString& last_modified_text();

    QString name;  // null when absent
    QString key;
    QString prefix;
    std::optional<qint64> size;
    bool is_folder;
    std::optional<QDateTime> last_modified;
    bool children_loaded;
    std::optional<qint64> total_rows;
    // size and last_modified not read yet: key is a local path to read them from.
    bool details_on_disk = false;
    // The key lower-cased, by which a level is ordered.
    QString key_folded;
    Kind kind = Kind::ENTRY;

private:
    void make_texts_();
    bool texts_made_ = false;
    QString size_text_;
    QString last_modified_text_;
};
using HLVDirectoryTreeElementPtr = std::shared_ptr<HLVDirectoryTreeElement>;

class HLVDirectoryTreeNode : public TreeNodeOf<HLVDirectoryTreeElement, HLVDirectoryTreeNode> {
public:
    HLVDirectoryTreeNode(HLVDirectoryTreeElementPtr ref, TreeNode* parent, int row);
};

class HLVDirectoryHierarchyModel : public HierarchyModel {
    Q_OBJECT
public:
    static constexpr int COLUMN_COUNT = 4;
    static constexpr int COLUMN_INDEX_NAME = 0;
    static constexpr int COLUMN_INDEX_LAST_MODIFIED = 1;
    static constexpr int COLUMN_INDEX_SIZE = 2;
    static constexpr int COLUMN_INDEX_TOTAL_ROWS = 3;
    static const QString HEADER_COLUMN_NAME_TEXT;
    static const QString HEADER_COLUMN_LAST_MODIFIED_TEXT;
    static const QString HEADER_COLUMN_SIZE_TEXT;
    static const QString HEADER_COLUMN_TOTAL_ROWS;

    explicit HLVDirectoryHierarchyModel(QList<HLVDirectoryTreeElementPtr> root_elements);

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // First row, depth first, whose element's key is this key. Letter case
    // counts unless told otherwise: on S3 and a node's disk two keys that
    // differ only in case are two files. A null key finds an absent one.
    QModelIndex find_by_key(const QString& key, Qt::CaseSensitivity cs = Qt::CaseSensitive);

    QList<HLVDirectoryTreeElementPtr> root_elements;
    GlyphStore* icons;

protected:
    std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() override;
    std::unique_ptr<TreeNode> make_root_node_(const TreeElementPtr& element, int row) const override;
    // uuid##key## (an absent key as "None").
    QString search_text_(const TreeElement& element) const override;
    // root_elements follows the top level's rows, shown and waiting.
    void root_level_changed_() override;
};
