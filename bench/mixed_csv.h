#pragma once
// The csv of mixed types with missing values that the engine's benchmarks
// read: ten columns (integers, floats with gaps, text of 8 and of 200,000
// distinct values, timestamps left as text, booleans), the same rows for the
// same count.
#include <QString>

#include "halvoracore/pybridge/py.h"

namespace bench_data {

inline void write_mixed_csv(const QString& path, int rows) {
    using namespace halvoracore;
    Gil gil;
    py::dict scope;
    scope["n"] = rows;
    scope["path"] = to_py(path);
    py::exec(R"PY(
import numpy as np, pandas as pd
rng = np.random.default_rng(7)
def with_nulls(a, share):
    a = a.astype(object)
    a[rng.random(n) < share] = None
    return a
words = np.array(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"])
frame = pd.DataFrame({
    "i1": rng.integers(0, 1000000, n),
    "i2": rng.integers(-50, 50, n),
    "f1": np.where(rng.random(n) < 0.05, np.nan, rng.normal(100, 15, n)),
    "f2": np.where(rng.random(n) < 0.10, np.nan, rng.random(n)),
    "t8": with_nulls(words[rng.integers(0, 8, n)], 0.02),
    "t200k": with_nulls(np.char.add("id", rng.integers(0, 200000, n).astype(str)), 0.01),
    "dt": (pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 3 * 365 * 86400, n), unit="s")).astype(str),
    "b": rng.random(n) < 0.5,
    "i3": rng.integers(0, 10, n),
    "f3": rng.random(n) * 1000,
})
frame.to_csv(path, index=False)
del frame
)PY",
             scope);
}

}  // namespace bench_data
