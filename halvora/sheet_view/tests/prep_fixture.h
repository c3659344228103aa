/*
 * Builds worksheets from Python expressions, runs steps on them and lets pandas judge the frame
 * that results. A test gets a manager from sheet, hands it to run, then checks it with frame_is,
 * the column and dtype readers or the two row helpers. Those two give positions in the same
 * comma-joined form, so the engine's filter can be compared with pandas directly. Managers stay
 * registered with the fixture until TearDown deletes their worksheets.
 */
#pragma once
// Worksheets over small frames written in Python, steps run on the real
// engine, frames compared with pandas' own assertion.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <memory>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/pybridge/pyconv.h>
#include <halvoracore/worksheet/wsm.h>

namespace py = pybind11;

class PrepFrameTest : public ::testing::Test {
protected:
    using WsmPtr = std::shared_ptr<halvoracore::WorksheetManager>;

    // expr: a Python expression over pd and np giving the frame.
    WsmPtr sheet(const char* expr) {
        auto wsm = std::make_shared<halvoracore::WorksheetManager>();
        halvoracore::DataFrameHandle df;
        {
            halvoracore::Gil gil;
            df = halvoracore::DataFrameHandle::from_borrowed(py::eval(expr, scope_()).ptr());
        }
        // The load runs after the block above has released the GIL. A failed load is recorded with
        // EXPECT, since ASSERT cannot be used in a function that returns a value, so the caller
        // still gets the manager.
        const halvoracore::OPResult r = wsm->load(std::make_shared<halvoracore::InMemoryConnConf>(df));
        EXPECT_TRUE(r.success) << r.msg.toStdString();
        sheets_ << wsm;
        return wsm;
    }

    static halvoracore::OPResult run(const WsmPtr& wsm, const halvoracore::Step& step) {
        const auto results = wsm->run_step_list({step});
        // An empty result list becomes a failed result, because first() must not be called on an
        // empty list.
        return results.isEmpty() ? halvoracore::OPResult::make_error("no result") : results.first();
    }

    // The worksheet's frame equals expr (pandas.testing.assert_frame_equal).
    ::testing::AssertionResult frame_is(const WsmPtr& wsm, const char* expr) {
        halvoracore::Gil gil;
        py::dict scope = scope_();
        scope["got"] = py::handle(wsm->ws->df().ptr());
        try {
            py::exec(std::string("pd.testing.assert_frame_equal(got, ") + expr + ")", scope);
        } catch (py::error_already_set& e) {
            const std::string what = e.what();
            // restore() hands the error back to the interpreter and PyErr_Clear drops it, so no
            // Python error is left pending for the next call.
            e.restore();
            PyErr_Clear();
            return ::testing::AssertionFailure() << what;
        }
        return ::testing::AssertionSuccess();
    }

    static QStringList frame_columns(const WsmPtr& wsm) { return wsm->ws->meta().columns; }
    static QStringList frame_dtypes(const WsmPtr& wsm) { return wsm->ws->meta().dtypes; }

    // The cell as the worksheet hands it to the handlers.
    static QVariant cell(const WsmPtr& wsm, int row, int col) {
        halvoracore::Gil gil;
        py::object df = py::reinterpret_borrow<py::object>(wsm->ws->df().ptr());
        return halvoracore::py_to_variant(df.attr("iat")[py::make_tuple(row, col)],
                                          halvoracore::PyConvOptions{false, true});
    }

    // Row positions for which pandas' own comparison of column col with the
    // cell (row, col) holds; a missing cell tests for missing values.
    QString expected_rows(const WsmPtr& wsm, int col, int row, const QString& op) {
        halvoracore::Gil gil;
        py::dict scope = scope_();
        scope["df"] = py::handle(wsm->ws->df().ptr());
        scope["i"] = col;
        scope["r"] = row;
        scope["op"] = op.toStdString();
        // Example: for a column holding 1, missing, 3 and row 0, '!=' gives "1,2", since a missing
        // cell counts as different, while '<=' gives "0". With row 1 the cell itself is missing:
        // '==' gives "1" and the other operators give the rows that have a value, "0,2".
        py::exec(R"(
s = df.iloc[:, i]
v = df.iat[r, i]
if pd.isna(v):
    m = s.isna() if op == '==' else s.notna()
else:
    import operator
    f = {'==': operator.eq, '!=': operator.ne, '<': operator.lt, '<=': operator.le,
         '>': operator.gt, '>=': operator.ge}[op]
    m = pd.Series([bool(f(x, v)) if not pd.isna(x) else op == '!=' for x in s])
out = ','.join(str(k) for k in np.flatnonzero(m.to_numpy(dtype=bool)))
)",
                 scope);
        return halvoracore::to_qstring(scope["out"]);
    }

    // Row positions the engine's filter keeps, or the failure's text.
    QString rows_after_filter(const WsmPtr& wsm, const QString& expr) {
        halvoracore::Gil gil;
        py::dict scope = scope_();
        scope["df"] = py::handle(wsm->ws->df().ptr());
        scope["expr"] = halvoracore::to_py(expr);
        // The extra __row__ column numbers the rows before the filter runs, so the numbers that
        // survive are original positions whatever index the result carries. assign returns a new
        // frame, which leaves the worksheet's own without that column.
        py::exec(R"(
import hlv_engine.api as api
try:
    res = api.run_step(df.assign(__row__=range(len(df))),
                       {'step_type': 'RUN_FILTER', 'step_params': {'FILTER_EXPRESSION': expr}})
    out = ','.join(str(k) for k in res['df']['__row__'])
except Exception as e:
    out = 'error: %s' % e
)",
                 scope);
        return halvoracore::to_qstring(scope["out"]);
    }

    void TearDown() override {
        for (const WsmPtr& w : sheets_) w->ws->delete_ws();
        sheets_.clear();
    }

private:
    // Callers must hold the GIL. Each call gives a fresh dict, so names set by one script do not
    // reach the next.
    static py::dict scope_() {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        scope["pd"] = py::module_::import("pandas");
        scope["np"] = py::module_::import("numpy");
        return scope;
    }

    QList<WsmPtr> sheets_;
};
