/*
 * Serves a data frame to Qt views as a read-only table. Qt calls data() and headerData(), which
 * pass to cell_ and header_ and catch what these throw. Both translate the view's column to the
 * frame's with map_column_, then read from the FrameCache. The current window of rows sits in
 * _cache with its bounds and is replaced when a row outside it is asked for. After delete_model()
 * the object still answers, as an empty table.
 */
#include "grid_model/hlv_tm.h"

#include "glyph_store/glyph_store.h"
#include "grid_model/frame_cache.h"
#include "halvoracore/base/err.h"

using namespace halvoracore;
using halvora_grid::FrameCache;

HLVTM::HLVTM(WorksheetPtr ws_, DataFrameHandle df, bool display_column_types_)
    : QAbstractTableModel(nullptr), ws(std::move(ws_)) {
    // A worksheet's own frame takes precedence; df counts only without a worksheet.
    _data = ws ? ws->df() : std::move(df);
    if (_data.is_null()) throw ValueError("The grid needs a data frame.");
    frame_ = std::make_unique<FrameCache>(_data, hlv_number_format_util);
    _cache_begin = 0;
    // May lie past the last row of a short frame. cell_ therefore checks the size of _cache as
    // well as these bounds.
    _cache_end = 100;
    _cache = frame_->rows(0, 100);
    display_column_types = display_column_types_;
}

// Defined here because destroying the unique_ptr needs FrameCache as a complete type.
HLVTM::~HLVTM() = default;

quint64 HLVTM::python_call_count() { return FrameCache::python_calls(); }

int HLVTM::rowCount(const QModelIndex&) const { return frame_ ? int(frame_->row_count()) : 0; }

int HLVTM::columnCount(const QModelIndex&) const { return frame_ ? frame_->column_count() : 0; }

// Finds the frame column shown at grid_col and its hidden flags. Without a worksheet, or where no
// column claims the position, the position itself is used and nothing is hidden.
HLVTM::ColumnView HLVTM::map_column_(int grid_col) const {
    ColumnView v{grid_col, false, false};
    if (!ws) return v;
    // A snapshot: a step job may swap the list while the view paints. The
    // list is shared data: a list changed since has other data.
    const ColViewStatList stats = ws->col_view_stat_list();
    // mapped_from_ keeps the mapped list's data alive, so its address cannot be reused by a new
    // list and comparing pointers is enough.
    if (!column_map_ready_ || stats.constData() != mapped_from_.constData() || stats.size() != mapped_from_.size()) {
        int top = -1;
        for (const ColViewStat& st : stats) top = qMax(top, st.view_index);
        column_map_.assign(size_t(top + 1), ColumnView{-1, false, false});
        for (int i = 0; i < stats.size(); ++i) {
            const int at = stats[i].view_index;
            if (at < 0) continue;
            ColumnView& c = column_map_[size_t(at)];
            // Several columns may share a view index: the first one is shown, and any_hidden
            // gathers the flags of all. View indexes 2, 0, 0 map position 2 to column 0 and
            // position 0 to column 1, while position 1 stays unclaimed.
            if (c.df_col_no < 0) {
                c.df_col_no = i;
                c.first_hidden = stats[i].is_hidden;
            }
            c.any_hidden |= stats[i].is_hidden;
        }
        mapped_from_ = stats;
        column_map_ready_ = true;
    }
    if (grid_col < 0 || size_t(grid_col) >= column_map_.size()) return v;
    const ColumnView& c = column_map_[size_t(grid_col)];
    return c.df_col_no < 0 ? v : c;
}

// Qt cannot carry an exception out of a paint: what escapes goes to the
// uncaught handler and the cell or header shows nothing.
QVariant HLVTM::data(const QModelIndex& index, int role) const {
    try {
        return cell_(index, role);
    } catch (...) {
        report_uncaught(std::current_exception());
        return {};
    }
}

QVariant HLVTM::headerData(int section, Qt::Orientation orientation, int role) const {
    try {
        return header_(section, orientation, role);
    } catch (...) {
        report_uncaught(std::current_exception());
        return {};
    }
}

QVariant HLVTM::cell_(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole && role != Qt::TextAlignmentRole) return {};
    if (!frame_) return {};
    const int row_no = index.row();
    const ColumnView col = map_column_(index.column());

    // A row outside the window moves it to start a little above that row: row 100 in a long frame
    // loads rows 95 to 174.
    if (row_no + 1 > _cache_end || (row_no >= 0 && row_no < _cache_begin)) {
        qint64 begin = qMax<qint64>(0, row_no - 5);
        qint64 end = qMin<qint64>(qint64(row_no) + 75, frame_->row_count());
        try {
            _cache = frame_->rows(begin, end);
        } catch (...) {
            // The window stays empty rather than failing again on every repaint.
            _cache.clear();
            report_uncaught(std::current_exception());
        }
        // Set after a failure too; otherwise each repaint of these rows would try the load again.
        _cache_begin = begin;
        _cache_end = end;
    }

    const int df_col = col.df_col_no;
    if (role == Qt::TextAlignmentRole) {
        if (frame_->row_count() == 0 || df_col < 0 || df_col >= frame_->column_count()) return {};
        return int(Qt::AlignVCenter | (frame_->right_aligned(df_col) ? Qt::AlignRight : Qt::AlignLeft));
    }
    // One hidden column among those sharing the position is enough to blank the cell.
    if (col.any_hidden) return QString();
    const qint64 rel = qint64(row_no) - _cache_begin;
    if (rel < 0 || rel >= qint64(_cache.size()) || df_col < 0 || df_col >= frame_->column_count())
        return {};
    // May convert the column's block for the window's rows on first use, and may throw; data()
    // catches that.
    return frame_->cell(_cache, size_t(rel), df_col);
}

// Arrows for a column of the first sort step, repeated by its place in the sort: the second column
// gets two.
QString HLVTM::sort_marker_(const QString& col_name) const {
    if (!ws) return QString();
    const StepList steps = ws->step_list();
    for (const Step& step : steps) {
        if (step.step_type != StepType::SORT) continue;
        const QVariantList cols = step.step_params.value(StepParam::COLUMN_LIST).toList();
        const QVariantList asc = step.step_params.contains(StepParam::ASCENDING_LIST)
                                     ? step.step_params.value(StepParam::ASCENDING_LIST).toList()
                                     : QVariantList();
        for (int j = 0; j < cols.size(); ++j) {
            if (cols[j].toString() != col_name) continue;
            // The lengths are compared first so that asc[j] stays in range; a missing or shorter
            // list gives the down arrow.
            const bool up = asc.size() == cols.size() && !asc[j].toBool();
            return QString(j + 1, up ? QChar(0x2191) : QChar(0x2193));
        }
        return QString();  // only the first sort step counts
    }
    return QString();
}

QVariant HLVTM::header_(int section, Qt::Orientation orientation, int role) const {
    // A frame of columns without rows (a header-only file, a filter that
    // kept nothing) still names its columns.
    if (!frame_) return {};
    // Only the row header goes empty here; the column header carries on below.
    if (frame_->row_count() == 0 && orientation == Qt::Vertical) return {};
    const int ncols = frame_->column_count();
    if (role == Qt::DisplayRole && ncols == 0) return QString();
    if (orientation == Qt::Vertical) {
        if (role != Qt::DisplayRole) return {};
        return frame_->index_label(section);
    }
    switch (role) {
    case Qt::DisplayRole: {
        const ColumnView col = map_column_(section);
        if (col.any_hidden || section >= ncols) return QString();
        if (col.df_col_no < 0 || col.df_col_no >= ncols) return QString();
        // Reads labels a block of columns at a time, so the first name in a block may call Python.
        const QString name = frame_->label(col.df_col_no);
        return sort_marker_(name) + name;
    }
    case Qt::DecorationRole: {
        const ColumnView col = map_column_(section);
        // Goes by the first column's own flag, while the name above is blanked when any column at
        // this position is hidden.
        if (!display_column_types || col.first_hidden || col.df_col_no < 0 || col.df_col_no >= ncols)
            return {};
        const QString& t = frame_->dtype_text(col.df_col_no);
        // Prefixes are enough because dtype texts carry sizes and units, as in float64 or
        // datetime64[ns].
        if (t.startsWith("object")) return QIcon(icons_glbl.txt_icon);
        if (t.startsWith("int") || t.startsWith("uint")) return QIcon(icons_glbl.int_icon);
        if (t.startsWith("float")) return QIcon(icons_glbl.float_icon);
        if (t.startsWith("datetime")) return QIcon(icons_glbl.date_icon);
        if (t.startsWith("bool")) return QIcon(icons_glbl.bool_icon);
        return {};
    }
    case Qt::TextAlignmentRole:
        return int(Qt::AlignLeft);
    default:
        return {};
    }
}

// Gives the frame position, not the view position, of the first column so named, or -1. A frame
// without rows also gives -1. Labels that are not strings are passed over, so "1" does not find a
// column labelled with the number 1.
int HLVTM::get_column_index(const QString& col_name) const {
    if (!frame_ || frame_->row_count() == 0) return -1;
    for (int i = 0; i < frame_->column_count(); ++i)
        if (frame_->label_is_text(i) && frame_->label(i) == col_name) return i;
    return -1;
}

// Lets go of the data while views may still hold the model. The null frame_ is what the other
// methods test for, and _data goes last, so the model's own handle outlives the cache.
void HLVTM::delete_model() {
    ws.reset();
    _cache.clear();
    frame_.reset();
    _data = DataFrameHandle();
}
