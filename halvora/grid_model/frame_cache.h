#pragma once
// The grid's C++ copy of a data frame's rows. Column plans (how each column's
// cells are read) are taken once; rows are fetched a window at a time and
// their cells converted one block of columns at a time, as the view shows
// them, with at most one GIL acquisition per window and block. Rows are kept
// for a few windows so that scrolling back and forth needs no Python.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "halvoracore/pybridge/df_handle.h"

class NumberFormatUtil;

namespace halvora_grid {

// Columns converted together: a wide frame costs what its shown columns do.
constexpr int kColumnBlock = 64;

struct CachedRow {
    qint64 row = 0;  // position in the frame
    QString label;   // text form of the row's index label
    // Display values of column block b, in data-frame column order; empty
    // until a cell of that block is asked for.
    std::vector<QVector<QVariant>> parts;
};
using RowPtr = std::shared_ptr<CachedRow>;
using RowBlock = std::vector<RowPtr>;

class FrameCache {
public:
    // Takes the GIL once. Throws when the frame cannot be described.
    FrameCache(const halvoracore::DataFrameHandle& df, const NumberFormatUtil& fmt);
    ~FrameCache();
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;

    qint64 row_count() const { return nrows_; }
    int column_count() const { return ncols_; }
    // Column labels, taken a block of columns at a time as they are asked
    // for; col in range.
    const QString& label(int col);
    bool label_is_text(int col);
    // col in range
    const QString& dtype_text(int col) const { return dtype_text_[codes_[size_t(col)]]; }
    bool right_aligned(int col) const { return right_[codes_[size_t(col)]]; }

    // Rows [begin, end), clamped to the frame, with their labels.
    RowBlock rows(qint64 begin, qint64 end);
    // Cell of window[rel] in data-frame column col (in range); converts the
    // column's block for the window's rows that lack it.
    const QVariant& cell(const RowBlock& window, size_t rel, int col);
    // "" beyond the index.
    QString index_label(qint64 row);

    // Calls into Python made by every grid model so far.
    static quint64 python_calls() { return python_calls_.load(); }

private:
    struct Column;
    struct PyRefs;

    RowPtr find_recent_(qint64 row) const;
    void take_labels_(int block);
    void make_rows_(qint64 begin, qint64 end, std::vector<RowPtr>& out);
    void convert_(const RowPtr* rows, qint64 n, int block);
    void remember_(qint64 begin, const RowBlock& block);

    const NumberFormatUtil& fmt_;
    // Texts past grid_cell_chars are shown cut; the frame keeps them whole.
    const qint64 cell_chars_;
    qint64 nrows_ = 0;
    int ncols_ = 0;
    std::vector<QString> labels_;
    std::vector<char> label_is_text_;
    std::vector<char> label_block_ready_;
    // per distinct dtype, and each column's position among them
    QStringList dtype_text_;
    QVector<bool> right_;
    std::vector<qint32> codes_;
    std::vector<Column> columns_;
    char index_kind_ = 'r';            // r range, i integer array, o anything else
    qint64 range_start_ = 0, range_step_ = 1;
    PyRefs* py_ = nullptr;  // released under the GIL
    // Holds the frame past py_: its last reference goes the way every
    // frame's does, off the window's thread.
    halvoracore::DataFrameHandle frame_;
    std::deque<std::pair<qint64, RowBlock>> recent_;

    static std::atomic<quint64> python_calls_;
};

}  // namespace halvora_grid
