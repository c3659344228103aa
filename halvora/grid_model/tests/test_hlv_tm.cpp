/*
 * Checks the table model against real pandas frames built from Python snippets. The expected cells
 * are worked out in Python by a reference function and compared with what the model returns
 * through its Qt interface. Other tests follow the cached row window and the counter of calls into
 * Python, and swap a worksheet's view states and steps under a living model to see that it reads
 * them anew. The tests share process-wide state: the icon provider has to be readied before
 * headers are read, the call counter is only compared by difference, and a changed configuration
 * is taken back at the end of its test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QTableView>
#include <atomic>
#include <thread>

#include "glyph_store/glyph_store.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/settings/core_conf.h"

using namespace halvoracore;

namespace {

// `code` assigns the frame to df.
DataFrameHandle frame(const std::string& code) {
    // Declared first so that it is destroyed last: scope still drops its Python references while
    // the lock is held. The returned handle is built before that happens, so the frame has to be
    // kept alive by the handle and not by scope.
    Gil gil;
    py::dict scope;
    py::exec("import numpy as np, pandas as pd, decimal, datetime\n", scope);
    py::exec(code, scope);
    return DataFrameHandle::from_borrowed(scope["df"].ptr());
}

// Entry i of views gives frame column i its grid position and hidden flag. Columns past the end of
// views stay at their own position and visible, so an empty views shows the frame as it is.
WorksheetPtr sheet(const DataFrameHandle& df, const QVector<std::pair<int, bool>>& views = {}) {
    auto ws = std::make_shared<Worksheet>(df);
    ColViewStatList list;
    const QStringList names = df.columns();
    for (int i = 0; i < names.size(); ++i) {
        ColViewStat s;
        s.col_name = names[i];
        s.view_index = i < views.size() ? views[i].first : i;
        s.is_hidden = i < views.size() && views[i].second;
        list.append(s);
    }
    ws->set_col_view_stat_list(list);
    return ws;
}

// An r or c outside the model's counts makes index() return an invalid index, so such a call tests
// how data() answers one.
QVariant cell(const HLVTM& m, int r, int c, int role = Qt::DisplayRole) {
    return m.data(m.index(r, c), role);
}

// Headers read the icon provider, which the main window readies first.
class IconsReady : public testing::Environment {
    // Runs once before the first test, since gtest sets up global environments ahead of all
    // suites.
    void SetUp() override { icons_glbl.reset_icons(); }
};
// The pointer is not read again. Its initializer registers the environment during static
// initialization, before the tests are run, and gtest then owns the object.
const auto* const icons_env = testing::AddGlobalTestEnvironment(new IconsReady);

// Cells are centred vertically as well. Headers are expected to give plain AlignLeft, so these two
// constants fit cells only.
const int kRight = int(Qt::AlignVCenter | Qt::AlignRight);
const int kLeft = int(Qt::AlignVCenter | Qt::AlignLeft);

// What a cell must show, worked out in Python from the rows' to_numpy() as
// the grid always did: ("s", text), ("f", real to format) or ("i", int).
const char* kReference = R"(
import decimal
import numpy as np, pandas as pd
from hlv_engine.frame.grid import bytes_text
def ref_cells(df, a, b):
    out = []
    for row in df.iloc[a:b].to_numpy():
        r = []
        for v in row:
            n = pd.isnull(v)
            if isinstance(n, (bool, np.bool_)) and n:
                r.append(('s', ''))
            elif isinstance(v, float):
                r.append(('f', float(v)))
            elif isinstance(v, bool):
                r.append(('s', 'True' if v else 'False'))
            elif isinstance(v, int):
                r.append(('i', str(v)))
            elif isinstance(v, bytes):
                r.append(('s', bytes_text(v)))
            elif isinstance(v, decimal.Decimal):
                r.append(('s', format(v, 'f')))
            else:
                r.append(('s', str(v)))
        out.append(r)
    return out
)";

// Only kind 'f' fills real; the other two fill text. The split follows Python's own types:
// np.float64 derives from float and becomes 'f', while np.float32 and np.int64 derive from neither
// float nor int and end as 's' with their str().
struct RefCell {
    char kind;
    QString text;
    double real = 0;
};

// Returns frame rows a to b - 1, so entry i stands for frame row a + i. Slicing before to_numpy()
// matters little for the values but keeps the work small on long frames.
std::vector<std::vector<RefCell>> reference(const DataFrameHandle& df, int a, int b) {
    Gil gil;
    py::dict scope;
    py::exec(kReference, scope);
    py::list rows = scope["ref_cells"](py::handle(df.ptr()), a, b);
    std::vector<std::vector<RefCell>> out;
    for (py::handle row : rows) {
        std::vector<RefCell> r;
        for (py::handle c : row) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(c);
            RefCell rc;
            rc.kind = t[0].cast<std::string>()[0];
            if (rc.kind == 'f')
                rc.real = t[1].cast<double>();
            else
                rc.text = QString::fromStdString(t[1].cast<std::string>());
            r.push_back(rc);
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace

// The expected values come from the whole row and not from the column's dtype, because to_numpy()
// brings all columns to one common type. The same int64 column may therefore show integers beside
// texts, reals beside floats and plain text on its own.
TEST(HLVTMCells, EveryDtypeShowsWhatItsRowsToNumpyGive) {
    // Each frame takes another road through the cache: mixed frames give
    // Python objects, uniform ones numpy scalars, odd dtypes the rows' own
    // conversion.
    const std::vector<std::string> frames = {
        // mixed with nulls
        "n=12\n"
        "df = pd.DataFrame({'i': np.arange(n) * 1234567, 'f': np.where(np.arange(n) % 4 == 0, np.nan, np.arange(n) * 1234.56789),\n"
        "  's': ['t%d' % i if i % 3 else None for i in range(n)], 'd': pd.date_range('1969-12-31 23:59:58', periods=n, freq='1234567891ns'),\n"
        "  'b': np.arange(n) % 2 == 0, 'f32': np.arange(n, dtype=np.float32) / 3, 'u8': np.arange(n, dtype=np.uint8)})\n"
        "df.loc[3, 'd'] = pd.NaT\n",
        // objects of every sort in one column, beside odd dtypes
        "df = pd.DataFrame({'o': [1.5, float('nan'), True, 7, np.int64(7), 'abc', None, pd.NaT, decimal.Decimal('2.5'), [1, 2], 2**70, 'é✓𝄞'],\n"
        "  'td': pd.to_timedelta(np.arange(12), 's'), 'c': pd.Categorical(list('abcabcabcabc')), 'I': pd.array([1, None] * 6, dtype='Int64'),\n"
        "  'tz': pd.date_range('2020-03-01', periods=12, tz='Europe/Berlin')})\n",
        // bytes by the engine's own rule and decimals in fixed point, beside texts and nulls
        "df = pd.DataFrame({'o': [b'duck\\\\db\\x00\\xff', None, b'', 'x', decimal.Decimal('0E-10'), decimal.Decimal('1E+3')] * 2,"
        " 'n': np.arange(12)})\n",
        "df = pd.DataFrame({'a': np.arange(12), 'b': np.arange(12, dtype=np.int32) * -3, 'c': np.array([2**64 - 1] * 12, dtype=np.uint64)})\n",
        "df = pd.DataFrame({'a': np.arange(12), 'b': np.arange(12) * 0.5, 'c': np.arange(12, dtype=np.float32) / 7})\n",
        "df = pd.DataFrame({'a': np.arange(12, dtype=np.float32) / 7, 'b': [np.nan] * 12})\n",
        "df = pd.DataFrame({'a': np.arange(12) % 3 == 0, 'b': np.arange(12) % 2 == 0})\n",
        "df = pd.DataFrame({'a': pd.date_range('2021-01-01', periods=12, freq='37h')})\n",
        "df = pd.DataFrame({'a': pd.to_timedelta(np.arange(12), 'h')})\n",
        // one 2-D block: columns are strided views
        "df = pd.DataFrame(np.arange(36, dtype=np.float64).reshape(12, 3) / 8, columns=list('xyz'))\n",
    };
    // Each frame has exactly 12 rows, which the fixed bounds below rely on. The trace prints the
    // snippet of the frame that failed.
    for (const auto& code : frames) {
        SCOPED_TRACE(code);
        const DataFrameHandle df = frame(code);
        HLVTM m(nullptr, df);
        const auto ref = reference(df, 0, 12);
        for (int r = 0; r < 12; ++r)
            for (int c = 0; c < m.columnCount(); ++c) {
                const RefCell& want = ref[r][c];
                const QVariant got = cell(m, r, c);
                SCOPED_TRACE(testing::Message() << "row " << r << " col " << c);
                if (want.kind == 'f') {
                    // The reference hands over the bare number and the model's own formatter makes
                    // the text, so this checks which value reached the cell and not how reals are
                    // formatted.
                    EXPECT_EQ(got.toString(), m.hlv_number_format_util.format_float(want.real));
                } else if (want.kind == 'i') {
                    EXPECT_TRUE(got.userType() == QMetaType::LongLong || got.userType() == QMetaType::ULongLong ||
                                got.userType() == QMetaType::QString)
                        << got.typeName();
                    // The two sides must differ, so exactly one of them holds: either the value is
                    // a string or its text is shorter than 19 characters. For 7 the text has one
                    // character and the value must be an integer type; 2**70 has 22 digits and
                    // must come as a string.
                    EXPECT_NE(got.userType() == QMetaType::QString, want.text.size() < 19) << "ints stay ints";
                    EXPECT_EQ(got.toString(), want.text);
                } else {
                    EXPECT_EQ(got.userType(), int(QMetaType::QString)) << got.typeName();
                    EXPECT_EQ(got.toString(), want.text);
                }
            }
    }
}

// Fixes the rules with literal values, independent of the Python reference. Rows 5 and 6 look
// alike but differ: the Python int 7 stays a number, while np.int64(7) becomes the text "7".
TEST(HLVTMCells, RulesOfTheCellValues) {
    HLVTM mixed(nullptr, frame("df = pd.DataFrame({'o': [12.5, None, float('nan'), True, False, 7, np.int64(7), 'abc']})"));
    const QVariantList want = {"12.5", "", "", "True", "False", qlonglong(7), "7", "abc"};
    for (int r = 0; r < want.size(); ++r) {
        EXPECT_EQ(cell(mixed, r, 0), want[r]) << r;
        // Comparing QVariants may convert between number and text, so the types are checked as
        // well to tell 7 from "7".
        EXPECT_EQ(cell(mixed, r, 0).userType(), want[r].userType()) << r;
    }
    // All int64: numpy scalars, shown as text; ints beside floats become reals.
    HLVTM ints(nullptr, frame("df = pd.DataFrame({'a': [7, 1234567]})"));
    EXPECT_EQ(cell(ints, 1, 0), QVariant("1234567"));
    HLVTM reals(nullptr, frame("df = pd.DataFrame({'a': [7, 1234567], 'b': [0.5, 1.0]})"));
    EXPECT_EQ(cell(reals, 1, 0), QVariant(reals.hlv_number_format_util.format_float(1234567)));
}

// Texts past grid_cell_chars show their start and "…"; the frame keeps them whole.
TEST(HLVTMCells, LongTextsAreShownCut) {
    // The limit has to be set before the model is built and its cells are read.
    core_conf_glbl.init();
    core_conf_glbl.config.read_string("[limits]\ngrid_cell_chars = 5\n");
    // Removes the section when the test is left in any way, an exception included, so that the
    // limit of 5 does not reach the tests that follow.
    struct Restore {
        ~Restore() { core_conf_glbl.config.remove_section("limits"); }
    } restore;
    const DataFrameHandle df = frame(
        "df = pd.DataFrame({'o': ['abcde', 'abcdefgh', '\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9', "
        "'\U0001f600' * 7, [1, 2, 3], 12345678901234567890123, b'ab\\x00cdef', b'abcd\\x01']},"
        " index=['k', 'long-label', 'c', 'd', 'e', 'f', 'g', 'h'])");
    // The limit counts code points of the shown text. Five emoji are kept although they take ten
    // UTF-16 units, and 'abcde' with exactly five is not cut. Bytes are cut after they became
    // text: the zero byte reads \x00, so the cut falls inside the escape and leaves ab\x0.
    HLVTM m(nullptr, df);
    const QStringList want = {"abcde", "abcde\u2026", "\u00e9\u00e9\u00e9\u00e9\u00e9\u2026",
                              QString::fromUcs4(U"\U0001f600\U0001f600\U0001f600\U0001f600\U0001f600\u2026"),
                              "[1, 2\u2026", "12345\u2026", "ab\\x0\u2026", "abcd\\\u2026"};
    for (int r = 0; r < want.size(); ++r) EXPECT_EQ(cell(m, r, 0).toString(), want[r]) << r;
    // Row labels obey the same limit as cells.
    EXPECT_EQ(m.headerData(1, Qt::Vertical, Qt::DisplayRole).toString(), "long-\u2026");
    Gil gil;
    EXPECT_EQ(py::handle(df.ptr()).attr("iloc")[py::make_tuple(1, 0)].cast<std::string>(), "abcdefgh");
}

// A row outside the window moves it to start 5 rows above that row and span 80: row 150 gives 145
// to 225. The end is exclusive, so 224 is still held and 225 moves the window on. Near the edges
// the range is clipped: row 3 would give -2 to 78 and becomes 0 to 78, and row 990 ends at 1000.
TEST(HLVTMCache, WindowMovesAsRowsAreAsked) {
    struct Step {
        int row;
        int role;
        qint64 begin, end;
    };
    const std::vector<Step> steps = {
        {0, Qt::DisplayRole, 0, 100},      {99, Qt::DisplayRole, 0, 100},
        {150, Qt::DisplayRole, 145, 225},  {224, Qt::DisplayRole, 145, 225},
        {225, Qt::DisplayRole, 220, 300},  {144, Qt::DisplayRole, 139, 219},
        {3, Qt::DisplayRole, 0, 78},       {990, Qt::DisplayRole, 985, 1000},
        {500, Qt::TextAlignmentRole, 495, 575}, {10, Qt::ToolTipRole, 495, 575},
    };
    HLVTM m(nullptr, frame("df = pd.DataFrame({'a': np.arange(1000), 's': ['r%d' % i for i in range(1000)]})"));
    for (const Step& s : steps) {
        // The role matters: asking for the alignment of row 500 moves the window just as its text
        // does, while a tooltip for row 10 leaves it where it was.
        cell(m, s.row, 1, s.role);
        EXPECT_EQ(m.cache_begin(), s.begin) << s.row;
        EXPECT_EQ(m.cache_end(), s.end) << s.row;
        // Asks once more after the bounds were checked, so the text is read from the window that
        // has just been loaded.
        if (s.role == Qt::DisplayRole) EXPECT_EQ(cell(m, s.row, 1), QString("r%1").arg(s.row));
    }

    HLVTM small(nullptr, frame("df = pd.DataFrame({'a': np.arange(10)})"));
    for (int r = 0; r < 10; ++r) EXPECT_EQ(cell(small, r, 0), QVariant(QString::number(r)));
    EXPECT_EQ(small.cache_begin(), 0);
    // The first window is 0 to 100 whatever the frame's length, so cache_end() may lie past the
    // last of these 10 rows and must not be taken for a row count.
    EXPECT_EQ(small.cache_end(), 100);
}

// Counts calls instead of measuring time. The first grab may still load what the view needs; from
// then on, painting the same rows must leave the counter alone.
TEST(HLVTMCache, PaintingNeverCallsPython) {
    HLVTM m(nullptr, frame("df = pd.DataFrame({'s': ['r%d' % i for i in range(5000)], 'f': np.arange(5000) / 3},\n"
                           "  index=['k%d' % i for i in range(5000)])"));
    QTableView view;
    view.setModel(&m);
    view.resize(400, 600);
    view.show();
    view.grab();
    const quint64 before = HLVTM::python_call_count();
    view.grab();
    // These 60 rows lie inside the first window of 100, so their labels have to be there already,
    // including those below the visible part of the view.
    for (int r = 0; r < 60; ++r) m.headerData(r, Qt::Vertical, Qt::DisplayRole);
    EXPECT_EQ(HLVTM::python_call_count(), before);

    // Scrolling back to rows seen a moment ago is served from kept rows.
    cell(m, 3000, 0);
    // The jump to row 3000 may call Python, so the count is taken after it. Going back to row 10
    // and forward again must then cost nothing, and neither may the label of row 3001, which was
    // loaded along with row 3000.
    const quint64 after_jump = HLVTM::python_call_count();
    EXPECT_EQ(cell(m, 10, 0), QVariant("r10"));
    EXPECT_EQ(cell(m, 3000, 0), QVariant("r3000"));
    EXPECT_EQ(m.headerData(3001, Qt::Vertical, Qt::DisplayRole), QVariant("k3001"));
    EXPECT_EQ(HLVTM::python_call_count(), after_jump);
}

// A wide frame converts only the blocks of columns shown; scrolled right or
// down, each cell still shows what its row's to_numpy() gives.
TEST(HLVTMCache, WideFrameScrolledRightShowsItsColumns) {
    const DataFrameHandle df = frame(
        "df = pd.DataFrame(np.arange(200 * 150).reshape(200, 150) / 4, columns=['c%d' % i for i in range(150)])\n"
        "df['s'] = ['s%d' % i if i % 7 else None for i in range(200)]\n"
        "df['td'] = pd.to_timedelta(np.arange(200), 's')\n");
    // The counter is shared by all models in the process and earlier tests have raised it, so only
    // the difference from here on means anything.
    const quint64 before = HLVTM::python_call_count();
    HLVTM m(nullptr, df);
    // 150 real columns plus 's' and 'td', which get the positions 150 and 151.
    ASSERT_EQ(m.columnCount(), 152);
    EXPECT_EQ(HLVTM::python_call_count(), before + 1) << "only the plan at construction";
    for (int c = 0; c < 64; ++c) cell(m, 3, c);
    EXPECT_EQ(HLVTM::python_call_count(), before + 1) << "plain reals need no Python";

    // Compares the given columns of rows a to b - 1 with the reference, whose rows count from 0,
    // hence r - a. The columns are asked in the order given, so a list from right to left also
    // tests loading in that order.
    auto check = [&](int a, int b, const std::vector<int>& cols) {
        const auto ref = reference(df, a, b);
        for (int r = a; r < b; ++r)
            for (int c : cols) {
                const RefCell& want = ref[size_t(r - a)][size_t(c)];
                const QString got = cell(m, r, c).toString();
                EXPECT_EQ(got, want.kind == 'f' ? m.hlv_number_format_util.format_float(want.real) : want.text)
                    << "row " << r << " col " << c;
            }
    };
    // The pairs 63 and 64, 127 and 128 lie on either side of a multiple of 64, where a wrong
    // offset between column blocks would show a neighbour's values. Columns 150 and 151 add texts
    // with nulls and time spans.
    check(0, 20, {151, 150, 149, 128, 127, 64, 63, 0});
    // The check that follows also runs the Python reference, yet the count has to stay the same:
    // it covers the calls of the models and not those the tests make themselves.
    const quint64 shown = HLVTM::python_call_count();
    check(0, 20, {151, 150, 100, 5});
    EXPECT_EQ(HLVTM::python_call_count(), shown) << "converted blocks are kept";
    check(150, 200, {0, 70, 140, 150, 151});
    // Scrolls back up to rows on both sides of row 100, where the first window ended.
    check(90, 110, {151, 1, 64});
}

// Right alignment goes to float64 and to numpy's integers of every width tried here. float32 and
// the nullable Int64 stay left although they hold numbers, so the rule goes by the exact dtype and
// not by whether a value is numeric.
TEST(HLVTMCells, AlignmentPerDtype) {
    const DataFrameHandle df = frame(
        "df = pd.DataFrame({'f64': [1.0], 'i64': [1], 'i32': np.array([1], dtype=np.int32), 'u8': np.array([1], dtype=np.uint8),\n"
        "  'f32': np.array([1], dtype=np.float32), 'b': [True], 'o': ['x'], 'd': pd.to_datetime(['2020-01-01']),\n"
        "  'I': pd.array([1], dtype='Int64')})");
    const std::vector<int> want = {kRight, kRight, kRight, kRight, kLeft, kLeft, kLeft, kLeft, kLeft};
    HLVTM m(nullptr, df);
    for (int c = 0; c < int(want.size()); ++c) EXPECT_EQ(cell(m, 0, c, Qt::TextAlignmentRole).toInt(), want[c]) << c;

    HLVTM empty(nullptr, frame("df = pd.DataFrame({'a': np.array([], dtype=np.float64)})"));
    // The frame has a column but no row, so the index is invalid and there is no alignment to
    // give.
    EXPECT_FALSE(cell(empty, 0, 0, Qt::TextAlignmentRole).isValid());
    for (int role : {int(Qt::DecorationRole), int(Qt::FontRole), int(Qt::ToolTipRole), int(Qt::EditRole)})
        EXPECT_FALSE(cell(m, 0, 0, role).isValid()) << role;
}

// The view entries are listed in frame order, while grid columns are found by their view_index.
// Alignment has to follow the same mapping as the text, or a number would be shown with the
// alignment of another column.
TEST(HLVTMCells, WorksheetViewStateMapsAndHidesColumns) {
    const DataFrameHandle df = frame("df = pd.DataFrame({'a': [1.5], 'b': ['x'], 'c': [7]})");
    // frame column 2 shown first, column 0 hidden at grid column 2
    auto ws = sheet(df, {{2, true}, {1, false}, {0, false}});
    HLVTM m(ws);
    EXPECT_EQ(cell(m, 0, 0), QVariant(qlonglong(7)));
    EXPECT_EQ(cell(m, 0, 0, Qt::TextAlignmentRole).toInt(), kRight);
    EXPECT_EQ(cell(m, 0, 1), QVariant("x"));
    EXPECT_EQ(cell(m, 0, 1, Qt::TextAlignmentRole).toInt(), kLeft);
    // A hidden column keeps its grid position and shows empty text; the columns are not moved
    // together.
    EXPECT_EQ(cell(m, 0, 2), QVariant(""));

    // The model follows later edits without being rebuilt; an unnamed grid
    // column shows the frame column of its number, duplicates the first.
    ws->update_col_view_stat_list([](ColViewStatList& l) {
        l[0].is_hidden = false;
        l[0].view_index = 1;
        l[1].view_index = 1;
        l[2].view_index = 5;
    });
    // After the edit 'a' and 'b' both claim grid column 1 and 'a' comes first in the list, so 1.5
    // is shown. Nobody claims grid columns 2 and 0, so they fall back to frame columns 2 and 0,
    // giving 7 and 1.5.
    EXPECT_EQ(cell(m, 0, 1), QVariant("1.5"));
    EXPECT_EQ(cell(m, 0, 2), QVariant(qlonglong(7)));
    EXPECT_EQ(cell(m, 0, 0), QVariant("1.5"));

    // The worksheet's frame wins over the df argument.
    HLVTM both(sheet(df), frame("df = pd.DataFrame({'z': [0, 0, 0, 0]})"));
    // The worksheet's frame is 1 by 3 and the other one 4 by 1, so the two counts tell which was
    // taken.
    EXPECT_EQ(both.rowCount(), 1);
    EXPECT_EQ(both.columnCount(), 3);
}

// The model keeps a column map between calls, so it has to notice a replaced list and read one
// whole list at a time, even if another thread swaps it between two cells.
TEST(HLVTMCells, ViewStateRewrittenByAnotherThreadIsReadAsASnapshot) {
    const DataFrameHandle df = frame("df = pd.DataFrame({'a': ['a'] * 50, 'b': ['b'] * 50, 'c': ['c'] * 50})");
    auto ws = sheet(df);
    HLVTM m(ws);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int k = 0; !stop; ++k) {
            ColViewStatList l;
            // The lengths go 1, 2, 3 and start over, while view_index stays within 0 to 2: k = 1
            // gives the columns 1 and 2, k = 2 gives 2, 0 and 1. Any one whole list therefore maps
            // each grid column to a column that exists.
            const int n = 1 + k % 3;  // the list shrinks and grows under the reader
            for (int i = 0; i < n; ++i) {
                ColViewStat s;
                s.view_index = (i + k) % 3;
                l.append(s);
            }
            ws->set_col_view_stat_list(l);
        }
    });
    // Which letter appears depends on timing, so any of the three will do. Empty or other text
    // means that the mapping led nowhere.
    bool sane = true;
    for (int k = 0; k < 20000; ++k) {
        const QString v = cell(m, k % 50, k % 3).toString();
        sane &= v == "a" || v == "b" || v == "c";
    }
    // Must come before join(), as the writer loops until it sees the flag.
    stop = true;
    writer.join();
    EXPECT_TRUE(sane);
}

TEST(HLVTMModel, ColumnIndexCountsConstructionAndDelete) {
    HLVTM m(nullptr, frame("df = pd.DataFrame([[1, 2, 3]], columns=['a', 'b', 'a'])"));
    // The label 'a' stands at 0 and 2, and the first one wins.
    EXPECT_EQ(m.get_column_index("a"), 0);
    EXPECT_EQ(m.get_column_index("b"), 1);
    EXPECT_EQ(m.get_column_index("c"), -1);
    HLVTM numbered(nullptr, frame("df = pd.DataFrame([[1, 2]], columns=[5, '5'])"));
    // The text "5" finds the string label at position 1 and passes over the integer label 5 before
    // it.
    EXPECT_EQ(numbered.get_column_index("5"), 1);
    HLVTM no_rows(nullptr, frame("df = pd.DataFrame(columns=['a'])"));
    // The column exists, but a frame without rows gives -1 here, although its header still shows
    // the name.
    EXPECT_EQ(no_rows.get_column_index("a"), -1);

    EXPECT_EQ(m.rowCount(QModelIndex()), 1);
    EXPECT_EQ(m.columnCount(), 3);
    // Afterwards counts, lookup and headers must all answer without a frame, since a view may
    // still hold the model.
    m.delete_model();
    EXPECT_EQ(m.rowCount(), 0);
    EXPECT_EQ(m.columnCount(), 0);
    EXPECT_EQ(m.get_column_index("a"), -1);
    EXPECT_FALSE(m.headerData(0, Qt::Horizontal, Qt::DisplayRole).isValid());
    EXPECT_EQ(m.ws, nullptr);

    // Both ways to end up without a frame must throw: no arguments at all, and a worksheet that
    // holds none.
    EXPECT_THROW(HLVTM(), ValueError);
    EXPECT_THROW(HLVTM(std::make_shared<Worksheet>()), ValueError);
}

class HLVTMHeaders : public testing::Test {
protected:
    // Swaps the order of headerData's last two arguments, because most tests here vary the role
    // and stay with the horizontal header.
    static QVariant head(const HLVTM& m, int s, int role = Qt::DisplayRole, Qt::Orientation o = Qt::Horizontal) {
        return m.headerData(s, o, role);
    }
};

// The marker is an arrow repeated as often as the column's place in the sort list, put before the
// name: down for ascending, up for descending. 'b' is second and descending, so it gets two up
// arrows.
TEST_F(HLVTMHeaders, SortMarkersOfTheFirstSortStep) {
    const DataFrameHandle df = frame("df = pd.DataFrame([[1, 2, 3, 4, 5]], columns=['a', 'b', 'c', 'd', 5])");
    struct Case {
        StepList steps;
        QStringList want;
    };
    // 'a' is listed twice on purpose. It keeps the marker of its first place, one arrow, and its
    // fourth entry has no effect. A direction list of one entry does not fit these four columns
    // and is ignored as a whole.
    const QVariantList cols = {"a", "b", "c", "a"};
    const QString dn = QString(QChar(0x2193)), up = QString(QChar(0x2191));
    const std::vector<Case> cases = {
        {{Step(StepType::SORT, {{StepParam::COLUMN_LIST, cols},
                                {StepParam::ASCENDING_LIST, QVariantList{true, false, false, false}}})},
         {dn + "a", up.repeated(2) + "b", up.repeated(3) + "c", "d", "5"}},
        // without usable directions every listed column reads ascending
        {{Step(StepType::SORT, {{StepParam::COLUMN_LIST, cols}})}, {dn + "a", dn.repeated(2) + "b", dn.repeated(3) + "c", "d", "5"}},
        {{Step(StepType::SORT, {{StepParam::COLUMN_LIST, cols}, {StepParam::ASCENDING_LIST, QVariantList{false}}})},
         {dn + "a", dn.repeated(2) + "b", dn.repeated(3) + "c", "d", "5"}},
        // only the first sort step counts; numbers match by their text
        {{Step(StepType::LOAD), Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{5}}}),
          Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{"d"}}})},
         {"a", "b", "c", "d", dn + "5"}},
        {{Step(StepType::RUN_FILTER)}, {"a", "b", "c", "d", "5"}},
    };
    auto ws = sheet(df);
    HLVTM m(ws);
    for (const Case& c : cases) {
        // The model is not told about the new steps; it has to read them from the worksheet each
        // time a header is asked.
        ws->set_step_list(c.steps);
        QStringList got;
        for (int s = 0; s < 5; ++s) got << head(m, s).toString();
        EXPECT_EQ(got, c.want);
    }
    // Without a worksheet there are no steps, so the name stands alone.
    HLVTM bare(nullptr, df);
    EXPECT_EQ(head(bare, 0), QVariant("a"));
}

// Without rows the columns keep their names, icons and alignment; there is
// no row header.
TEST_F(HLVTMHeaders, AFrameWithoutRowsNamesItsColumns) {
    const DataFrameHandle df = frame("df = pd.DataFrame({'x': pd.Series([], dtype='int64'), 'y': pd.Series([], dtype=object)})");
    HLVTM m(nullptr, df);
    EXPECT_EQ(m.rowCount(), 0);
    EXPECT_EQ(head(m, 0), QVariant("x"));
    EXPECT_EQ(head(m, 1), QVariant("y"));
    // Section 2 is past the last column and gives empty text, not an invalid value.
    EXPECT_EQ(head(m, 2), QVariant(""));
    // QIcon has no equality operator. Copies of one icon share their cacheKey, so the keys are
    // compared instead.
    EXPECT_EQ(head(m, 0, Qt::DecorationRole).value<QIcon>().cacheKey(), QIcon(icons_glbl.int_icon).cacheKey());
    EXPECT_EQ(head(m, 0, Qt::TextAlignmentRole), QVariant(int(Qt::AlignLeft)));
    EXPECT_FALSE(head(m, 0, Qt::DisplayRole, Qt::Vertical).isValid());
    HLVTM no_columns(nullptr, frame("df = pd.DataFrame()"));
    EXPECT_EQ(head(no_columns, 0), QVariant(""));
}

TEST_F(HLVTMHeaders, TypeIconsByDtypeText) {
    const DataFrameHandle df = frame(
        "df = pd.DataFrame({'o': ['x'], 'u16': np.array([1], dtype=np.uint16), 'i8': np.array([1], dtype=np.int8), 'f': [1.0],\n"
        "  'dt': pd.to_datetime(['2020-01-01']), 'dtz': pd.to_datetime(['2020-01-01']).tz_localize('UTC'), 'b': [True],\n"
        "  'nb': pd.array([True], dtype='boolean'), 'cat': pd.Categorical(['x']), 'str': pd.array(['x'], dtype='string'),\n"
        "  'td': pd.to_timedelta([1], 's'), 'cx': [1 + 2j], 'I': pd.array([1], dtype='Int64'), 'F': pd.array([1.0], dtype='Float64')})");
    // One key per column in frame order, with 0 for no icon. The nullable boolean gets the same
    // icon as bool, while the nullable Int64 and Float64 get none, and neither do category,
    // string, timedelta and complex.
    const std::vector<qint64> want = {
        QIcon(icons_glbl.txt_icon).cacheKey(),  QIcon(icons_glbl.int_icon).cacheKey(),
        QIcon(icons_glbl.int_icon).cacheKey(),  QIcon(icons_glbl.float_icon).cacheKey(),
        QIcon(icons_glbl.date_icon).cacheKey(), QIcon(icons_glbl.date_icon).cacheKey(),
        QIcon(icons_glbl.bool_icon).cacheKey(), QIcon(icons_glbl.bool_icon).cacheKey(),
        0, 0, 0, 0, 0, 0};
    auto ws = sheet(df);
    HLVTM m(ws);
    for (int s = 0; s < int(want.size()); ++s) {
        const QVariant v = head(m, s, Qt::DecorationRole);
        EXPECT_EQ(v.isValid() ? v.value<QIcon>().cacheKey() : 0, want[s]) << s;
    }
    // Hiding a column takes away both its icon and its name, although the section itself remains.
    ws->update_col_view_stat_list([](ColViewStatList& l) { l[0].is_hidden = true; });
    EXPECT_FALSE(head(m, 0, Qt::DecorationRole).isValid());
    EXPECT_EQ(head(m, 0), QVariant(""));
    // The third argument switches off the type icons only; names are still shown.
    HLVTM plain(nullptr, df, false);
    EXPECT_FALSE(head(plain, 0, Qt::DecorationRole).isValid());
    EXPECT_EQ(head(plain, 0), QVariant("o"));
    EXPECT_EQ(head(m, 1, Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft));
    EXPECT_FALSE(head(m, 1, Qt::TextAlignmentRole, Qt::Vertical).isValid());
    EXPECT_EQ(head(m, 99), QVariant(""));
}

// Labels are the text Python gives for each index entry, so 2.0 keeps its decimal and missing
// entries read None, NaT or nan instead of staying empty as they do in cells.
TEST_F(HLVTMHeaders, RowLabelsAndEmptyFrames) {
    struct Case {
        std::string code;
        QStringList want;
    };
    const std::vector<Case> cases = {
        {"df = pd.DataFrame({'a': [1, 2, 3]}, index=pd.RangeIndex(10, 40, 10))", {"10", "20", "30", ""}},
        {"df = pd.DataFrame({'a': [1, 2, 3]}, index=[-5, 2**40, 0])", {"-5", "1099511627776", "0", ""}},
        {"df = pd.DataFrame({'a': [1, 2, 3]}, index=['x', 'y', None])", {"x", "y", "None", ""}},
        {"df = pd.DataFrame({'a': [1, 2, 3]}, index=pd.to_datetime(['2020-01-01', None, '2020-01-02 03:04']))",
         {"2020-01-01 00:00:00", "NaT", "2020-01-02 03:04:00", ""}},
        {"df = pd.DataFrame({'a': [1, 2, 3]}, index=[1.5, 2.0, float('nan')])", {"1.5", "2.0", "nan", ""}},
    };
    for (const Case& c : cases) {
        HLVTM m(nullptr, frame(c.code));
        QStringList got;
        // Asks for one section more than the three rows, which must give empty text.
        for (int s = 0; s < 4; ++s) got << head(m, s, Qt::DisplayRole, Qt::Vertical).toString();
        EXPECT_EQ(got, c.want) << c.code;
    }
    // (a frame without rows still names its columns: see below)
    HLVTM no_rows(nullptr, frame("df = pd.DataFrame(columns=['a'])"));
    for (int role : {int(Qt::DisplayRole), int(Qt::DecorationRole), int(Qt::TextAlignmentRole)})
        EXPECT_FALSE(head(no_rows, 0, role, Qt::Vertical).isValid());
    HLVTM no_cols(nullptr, frame("df = pd.DataFrame(index=range(3))"));
    EXPECT_EQ(head(no_cols, 0), QVariant(""));
    // The index has three labels, but without any column row 0 shows none of them.
    EXPECT_EQ(head(no_cols, 0, Qt::DisplayRole, Qt::Vertical), QVariant(""));
}
