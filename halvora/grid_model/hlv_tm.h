#pragma once
// Read-only table model of every data-frame grid. Cells and index labels are
// served from a C++ row cache; painting never calls Python.
#include <QAbstractTableModel>
#include <memory>
#include <vector>

#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/worksheet/ws.h"
#include "shared/number_format_util.h"

namespace halvora_grid {
class FrameCache;
struct CachedRow;
}  // namespace halvora_grid

class HLVTM : public QAbstractTableModel {
    Q_OBJECT
public:
    // With a worksheet its frame is shown and df is ignored. Throws ValueError
    // when neither gives a frame.
    explicit HLVTM(halvoracore::WorksheetPtr ws = nullptr, halvoracore::DataFrameHandle df = {},
                   bool display_column_types = true);
    ~HLVTM() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Frame position of the first column labelled col_name, or -1.
    int get_column_index(const QString& col_name) const;
    // Drops the worksheet, the frame and the cache; the model then reports no
    // rows and no columns.
    void delete_model();
    // Makes the views read counts, headers and cells anew (a model reset).
    void reset_view() {
        beginResetModel();
        endResetModel();
    }

    qint64 cache_begin() const { return _cache_begin; }
    qint64 cache_end() const { return _cache_end; }
    // Calls into Python made by all grid models so far.
    static quint64 python_call_count();

    halvoracore::WorksheetPtr ws;
    NumberFormatUtil hlv_number_format_util;
    bool display_column_types = true;

protected:
    halvoracore::DataFrameHandle _data;
    mutable qint64 _cache_begin = 0;
    mutable qint64 _cache_end = 0;
    mutable std::vector<std::shared_ptr<halvora_grid::CachedRow>> _cache;

private:
    struct ColumnView {
        int df_col_no;
        bool first_hidden;  // hidden flag of the first entry shown there
        bool any_hidden;    // some entry shown there is hidden
    };
    ColumnView map_column_(int grid_col) const;
    // Grid column -> ColumnView of the view state last read, rebuilt only when
    // the worksheet holds another list: a lookup per cell must not scan
    // 100,000 columns.
    mutable halvoracore::ColViewStatList mapped_from_;
    mutable std::vector<ColumnView> column_map_;
    mutable bool column_map_ready_ = false;
    QVariant cell_(const QModelIndex& index, int role) const;
    QVariant header_(int section, Qt::Orientation orientation, int role) const;
    QString sort_marker_(const QString& col_name) const;

    std::unique_ptr<halvora_grid::FrameCache> frame_;
};
