#pragma once
// Values between QVariant and Python. Every C++ caller of Python converts
// through here, so a value means the same on every path (steps, cells,
// statistics, node records). All functions need the GIL held.
//
//   invalid QVariant        <-> None, pandas.NA, NaT (missing)
//   bool                    <-> bool, numpy.bool_
//   int, qlonglong          <-> int, numpy integers
//   qulonglong              <-> int above the int64 range (up to 2**64-1)
//   double                  <-> float, numpy floats (NaN stays a double NaN)
//   QString                 <-> str, numpy.str_
//   QByteArray              <-> bytes
//   HLVTimestamp            <-> pandas.Timestamp (ns and zone kept); datetime, numpy.datetime64 in
//   HLVTimedelta            <-> pandas.Timedelta; datetime.timedelta, numpy.timedelta64 in
//   QDateTime, QDate, QTime  -> pandas.Timestamp, datetime.date, datetime.time
//   QVariantList, QStringList <-> list (tuple, set, numpy array in)
//   QVariantMap, OrderedVariantMap <-> dict (keys as text)
//   DataFrameHandle         <-> pandas.DataFrame
//   ConnConfPtr, EngConfPtr  -> their dict form (the converters of set_py_form)
//   StepType                 -> its name
#include <QVariant>

#include "halvoracore/pybridge/py.h"

// pybind11's types are hidden, and so would be every function taking them;
// these are the library's interface.
#define HLV_PY_API __attribute__((visibility("default")))

namespace halvoracore {

struct PyConvOptions {
    // dict -> OrderedVariantMap instead of QVariantMap.
    bool ordered_dicts = false;
    // Objects of no known kind become their str() text instead of a TypeError.
    bool text_fallback = false;
};

// TypeError for a QVariant of a kind that has no Python form.
HLV_PY_API py::object variant_to_py(const QVariant& v);
// TypeError naming the Python type for an object of no known kind (unless
// text_fallback); an int beyond 64 bits becomes its decimal text.
HLV_PY_API QVariant py_to_variant(py::handle h, const PyConvOptions& opt = {});

HLV_PY_API py::list variant_list_to_py(const QVariantList& list);
HLV_PY_API QVariantList py_to_variant_list(py::handle iterable, const PyConvOptions& opt = {});
HLV_PY_API py::dict variant_map_to_py(const QVariantMap& map);

// Kinds of the layers above (configurations, step kinds) give their Python
// form through the converter their layer hands over when the library loads.
using PyFormFn = py::object (*)(const QVariant& v);
HLV_PY_API void set_py_form(int meta_type_id, PyFormFn fn);

// None, pandas.NA, NaT or a float NaN.
HLV_PY_API bool py_is_missing(py::handle h);

}  // namespace halvoracore
