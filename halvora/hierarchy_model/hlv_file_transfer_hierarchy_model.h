#pragma once
// The file transfer tab's file list: one top-level row per file with its
// size, time and completed percentage, counted from the packages the
// transfer reports. Rows are found by path through an index (the first row
// of a path takes its counts).
#include <QDateTime>
#include <QHash>
#include <QPair>
#include <QVector>

#include "hierarchy_model/hierarchy_model.h"

class HLVFileTransferTreeElement : public TreeElement {
public:
    // Throws ValueError for a time the platform cannot place in local time.
    HLVFileTransferTreeElement(QString file_path, qint64 file_size, double file_epoch,
                               QList<TreeElementPtr> sub_elements = {});

    // completed_size / file_size * 100, neither rounded nor capped. An empty
    // file: 0 until its report came, 100 from then on.
    double completed_percentage() const;
    void increment_completed_size(qint64 transferred_size) {
        completed_size += transferred_size;
        reported = true;
    }

    QString file_path;
    qint64 file_size;
    double file_epoch;
    qint64 completed_size = 0;
    bool reported = false;  // a report came since the last reset
    // The moment in local time; its zone's abbreviation is read when shown.
    QDateTime date_modified;
    // Written once, where the element is made (off the GUI thread): sizing a
    // column of thousands of rows reads it for each.
    QString date_modified_text;
    QString file_size_text;
};
using HLVFileTransferTreeElementPtr = std::shared_ptr<HLVFileTransferTreeElement>;

class HLVFileTransferTreeNode : public TreeNodeOf<HLVFileTransferTreeElement, HLVFileTransferTreeNode> {
public:
    HLVFileTransferTreeNode(HLVFileTransferTreeElementPtr ref, TreeNode* parent, int row);
};

class HLVFileTransferHierarchyModel : public HierarchyModel {
    Q_OBJECT
public:
    static constexpr int COLUMN_COUNT = 4;
    static constexpr int COLUMN_INDEX_FILE_PATH = 0;
    static constexpr int COLUMN_INDEX_FILE_SIZE = 1;
    static constexpr int COLUMN_INDEX_FILE_MODIFIED = 2;
    static constexpr int COLUMN_INDEX_COMPLETED_PERCENTAGE = 3;
    static const QString HEADER_COLUMN_FILE_PATH;
    static const QString HEADER_COLUMN_FILE_SIZE;
    static const QString HEADER_COLUMN_FILE_MODIFIED;
    static const QString HEADER_COLUMN_COMPLETED_PERCENTAGE;

    explicit HLVFileTransferHierarchyModel(QList<HLVFileTransferTreeElementPtr> root_elements);

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // First row, depth first, whose path is exactly this one (letter case
    // counts), or the invalid index.
    QModelIndex find_by_file_path(const QString& file_path);
    // Counts one package for the file; a path no row has changes nothing.
    void increment_completed_size(const QString& file_path, qint64 transferred_size);
    // Counts several packages, in order, with one change notification for them all.
    void increment_completed_sizes(const QVector<QPair<QString, qint64>>& reports);
    // Every top-level file back to nothing sent.
    void reset_file_transfer_rates();
    // Every top-level file at 100 % or more; true for no files.
    bool all_completed() const;

    QList<HLVFileTransferTreeElementPtr> root_elements;

protected:
    // Position in root_elements of the first element of each path.
    QHash<QString, int> row_of_path_;
    // Top-level files at 100 % or more, kept as packages are counted, so
    // the end of a transfer is known without walking every row.
    int completed_count_ = 0;
    void count_(HLVFileTransferTreeElement& e, qint64 transferred_size);

    std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() override;
    std::unique_ptr<TreeNode> make_root_node_(const TreeElementPtr& element, int row) const override;
    // The file path.
    QString search_text_(const TreeElement& element) const override;
};
