/*
 * Converts values between QVariant and Python objects, in both directions. variant_to_py picks by
 * meta type id: built-in types first, then the library's own, then forms registered through
 * set_py_form. py_to_variant tests the Python type in a fixed order, because several of the types
 * are subclasses of others. Containers recurse through the same functions. Time stamps and
 * durations pass as nanosecond counts through small Python helpers, held with the pandas, numpy
 * and datetime types in a cache filled on first need. Callers hold the interpreter lock
 * throughout.
 */
#include "halvoracore/pybridge/pyconv.h"

#include <QByteArray>
#include <QHash>
#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTime>
#include <QTimeZone>
#include <cmath>

#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/values.h"

namespace halvoracore {

namespace {

// Time stamps and zones are easier to take apart on the Python side; the
// module is built once and kept for the life of the interpreter.
const char* kHelperSource = R"PY(
import datetime as _dt
import numpy as _np
import pandas as _pd
try:
    from pandas._libs.tslibs import timezones as _tzs
except Exception:
    _tzs = None

def _offset_text(off):
    mins = int(off.total_seconds() // 60)
    sign = "+" if mins >= 0 else "-"
    mins = abs(mins)
    return "%s%02d:%02d" % (sign, mins // 60, mins % 60)

def ts_out(ts):
    if not isinstance(ts, _pd.Timestamp):
        ts = _pd.Timestamp(ts)
    if ts.tz is None:
        return (int(ts.value), "")
    name = _tzs.get_timezone(ts.tz) if _tzs is not None else None
    if isinstance(name, str):
        return (int(ts.value), name)
    return (int(ts.value), _offset_text(ts.utcoffset()))

def ts_in(ns, tz):
    if not tz:
        return _pd.Timestamp(ns)
    utc = _pd.Timestamp(ns, tz="UTC")
    if tz[0] in "+-":
        h, m = tz[1:].split(":")
        off = _dt.timedelta(hours=int(h), minutes=int(m))
        return utc.tz_convert(_dt.timezone(-off if tz[0] == "-" else off))
    return utc.tz_convert(tz)

def td_out(td):
    return int(_pd.Timedelta(td).value)

def td_in(ns):
    return _pd.Timedelta(ns, unit="ns")
)PY";

// Owned references to the helper functions and to the types and singletons the checks compare
// against. There is no destructor, so nothing here is ever released.
struct Cache {
    PyObject* ts_out = nullptr;
    PyObject* ts_in = nullptr;
    PyObject* td_out = nullptr;
    PyObject* td_in = nullptr;
    PyObject* timestamp_type = nullptr;
    PyObject* timedelta_type = nullptr;
    PyObject* nat = nullptr;
    PyObject* na = nullptr;
    PyObject* dataframe_type = nullptr;
    PyObject* np_generic = nullptr;
    PyObject* np_bool = nullptr;
    PyObject* np_integer = nullptr;
    PyObject* np_unsignedinteger = nullptr;
    PyObject* np_floating = nullptr;
    PyObject* np_str = nullptr;
    PyObject* np_datetime64 = nullptr;
    PyObject* np_timedelta64 = nullptr;
    PyObject* np_ndarray = nullptr;
    PyObject* py_datetime = nullptr;
    PyObject* py_date = nullptr;
    PyObject* py_time = nullptr;
    PyObject* py_timedelta = nullptr;
};

// References are kept for the life of the process: dropping them after the
// interpreter ends would crash. Built under the GIL; an import that lets
// another thread in may build it twice, which only leaks.
const Cache& cache() {
    // Set only once a Cache is completely filled: if an import throws, it stays null and the next
    // call tries again. A static initialised by the whole build would hold C++'s own guard during
    // the imports, and a second thread waiting on that guard with the interpreter lock in hand
    // would deadlock.
    static Cache* c = nullptr;
    if (c) return *c;
    auto* n = new Cache;
    py::dict scope;
    py::exec(kHelperSource, scope);
    auto keep = [](py::object o) { return o.release().ptr(); };
    n->ts_out = keep(scope["ts_out"]);
    n->ts_in = keep(scope["ts_in"]);
    n->td_out = keep(scope["td_out"]);
    n->td_in = keep(scope["td_in"]);
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    py::module_ dt = py::module_::import("datetime");
    n->timestamp_type = keep(pd.attr("Timestamp"));
    n->timedelta_type = keep(pd.attr("Timedelta"));
    n->nat = keep(pd.attr("NaT"));
    n->na = keep(pd.attr("NA"));
    n->dataframe_type = keep(pd.attr("DataFrame"));
    n->np_generic = keep(np.attr("generic"));
    n->np_bool = keep(np.attr("bool_"));
    n->np_integer = keep(np.attr("integer"));
    n->np_unsignedinteger = keep(np.attr("unsignedinteger"));
    n->np_floating = keep(np.attr("floating"));
    n->np_str = keep(np.attr("str_"));
    n->np_datetime64 = keep(np.attr("datetime64"));
    n->np_timedelta64 = keep(np.attr("timedelta64"));
    n->np_ndarray = keep(np.attr("ndarray"));
    n->py_datetime = keep(dt.attr("datetime"));
    n->py_date = keep(dt.attr("date"));
    n->py_time = keep(dt.attr("time"));
    n->py_timedelta = keep(dt.attr("timedelta"));
    // Another thread may have finished first during the imports; its copy stays, as references to
    // it may already be in use.
    if (!c) c = n;
    return *c;
}

bool is_instance(py::handle h, PyObject* type) { return PyObject_IsInstance(h.ptr(), type) == 1; }

py::object call(PyObject* fn, py::handle a) { return py::reinterpret_borrow<py::object>(fn)(a); }

// Picks the narrowest carrier that keeps the value exact. 5 becomes a qlonglong; 2^63 overflows
// that but fits a qulonglong; 2^64 fails there too, so the error is cleared and its digits are
// returned as text. Anything below -2^63 goes straight to text.
QVariant from_int(py::handle h) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (!overflow) return QVariant(qlonglong(v));
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(h.ptr());
        if (!PyErr_Occurred()) return QVariant(qulonglong(u));
        PyErr_Clear();
    }
    // Beyond 64 bits: the exact decimal text rather than a rounded number.
    return QVariant(to_qstring(h));
}

// Written only while the library loads, read afterwards.
QHash<int, PyFormFn>& py_forms() {
    // Local to the function, so the table exists at the first registration whatever order static
    // initialisers run in.
    static QHash<int, PyFormFn> forms;
    return forms;
}

}  // namespace

// A second registration for an id replaces the first. The table is consulted last, so a form for a
// type variant_to_py already handles is not used.
void set_py_form(int meta_type_id, PyFormFn fn) { py_forms().insert(meta_type_id, fn); }

// True for None, NaN, NaT and NA. An empty string or container is not missing. Plain floats, ints
// and strings are settled before cache(), so they do not bring in pandas.
bool py_is_missing(py::handle h) {
    if (!h || h.is_none()) return true;
    if (PyFloat_Check(h.ptr())) return std::isnan(PyFloat_AS_DOUBLE(h.ptr()));
    if (PyLong_Check(h.ptr()) || PyUnicode_Check(h.ptr())) return false;
    const Cache& c = cache();
    // Compared by identity: both are singletons, and comparing with NA by value gives NA rather
    // than true or false.
    if (h.ptr() == c.nat || h.ptr() == c.na) return true;
    if (is_instance(h, c.np_floating)) return std::isnan(h.cast<double>());
    if (is_instance(h, c.np_datetime64) || is_instance(h, c.np_timedelta64))
        return py::module_::import("numpy").attr("isnat")(h).cast<bool>();
    return false;
}

py::object variant_to_py(const QVariant& v) {
    // Null values of built-in types become None, except that a null QString or QByteArray still
    // goes out as text or bytes.
    if (!v.isValid() || (v.isNull() && v.userType() != QMetaType::QString &&
                            v.userType() != QMetaType::QByteArray && v.userType() < QMetaType::User))
        return py::none();
    const int t = v.userType();
    switch (t) {
        case QMetaType::Bool: return py::bool_(v.toBool());
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::Long:
        case QMetaType::LongLong: return py::int_(v.toLongLong());
        // Kept apart from the signed types: read as signed, 18446744073709551615 would turn into
        // -1.
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::UChar:
        case QMetaType::ULong:
        case QMetaType::ULongLong: return py::int_(v.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float: return py::float_(v.toDouble());
        case QMetaType::QString: return to_py(v.toString());
        case QMetaType::QChar: return to_py(QString(v.toChar()));
        case QMetaType::QByteArray: {
            const QByteArray b = v.toByteArray();
            return py::bytes(b.constData(), size_t(b.size()));
        }
        case QMetaType::QStringList: {
            py::list out;
            for (const QString& s : v.toStringList()) out.append(to_py(s));
            return std::move(out);
        }
        case QMetaType::QVariantList: return variant_list_to_py(v.toList());
        case QMetaType::QVariantMap: return variant_map_to_py(v.toMap());
        case QMetaType::QVariantHash: {
            py::dict d;
            const QVariantHash h = v.toHash();
            for (auto it = h.begin(); it != h.end(); ++it) d[to_py(it.key())] = variant_to_py(it.value());
            return std::move(d);
        }
        case QMetaType::QDateTime:
            return variant_to_py(QVariant::fromValue(HLVTimestamp::from_qdatetime(v.toDateTime())));
        case QMetaType::QDate: {
            const QDate d = v.toDate();
            return py::reinterpret_borrow<py::object>(cache().py_date)(d.year(), d.month(), d.day());
        }
        case QMetaType::QTime: {
            const QTime tm = v.toTime();
            return py::reinterpret_borrow<py::object>(cache().py_time)(tm.hour(), tm.minute(), tm.second(),
                                                                       tm.msec() * 1000);
        }
        // The ids of the types below are assigned at run time, so they cannot be case labels.
        default: break;
    }
    if (t == qMetaTypeId<HLVTimestamp>()) {
        const HLVTimestamp ts = v.value<HLVTimestamp>();
        return py::reinterpret_borrow<py::object>(cache().ts_in)(ts.ns, to_py(ts.tz));
    }
    if (t == qMetaTypeId<HLVTimedelta>())
        return py::reinterpret_borrow<py::object>(cache().td_in)(v.value<HLVTimedelta>().ns);
    // A dict keeps insertion order, so the items' order survives. If a key repeats, the last value
    // wins in the first one's place.
    if (t == qMetaTypeId<OrderedVariantMap>()) {
        py::dict d;
        for (const auto& it : v.value<OrderedVariantMap>().items) d[to_py(it.first)] = variant_to_py(it.second);
        return std::move(d);
    }
    if (t == qMetaTypeId<DataFrameHandle>()) {
        const DataFrameHandle df = v.value<DataFrameHandle>();
        if (!df) return py::none();
        // Python gets the very frame the handle holds, with one more reference and no copy, so a
        // change made there is seen through each handle to it.
        return py::reinterpret_borrow<py::object>(py::handle(df.ptr()));
    }
    if (const PyFormFn form = py_forms().value(t)) return form(v);
    throw TypeError(QStringLiteral("A value of type %1 has no Python form").arg(QString::fromLatin1(v.typeName())));
}

py::list variant_list_to_py(const QVariantList& list) {
    py::list out(list.size());
    for (int i = 0; i < list.size(); ++i) out[size_t(i)] = variant_to_py(list[i]);
    return out;
}

// QVariantMap iterates by sorted key, so the dict comes out in that order; OrderedVariantMap is
// the one that keeps its own.
py::dict variant_map_to_py(const QVariantMap& map) {
    py::dict d;
    for (auto it = map.begin(); it != map.end(); ++it) d[to_py(it.key())] = variant_to_py(it.value());
    return d;
}

// None, NaT and NA become an invalid QVariant, but a float NaN stays a double. The trip is not
// symmetric: a QDateTime sent out comes back as HLVTimestamp, and a tuple or set comes back as a
// list.
QVariant py_to_variant(py::handle h, const PyConvOptions& opt) {
    if (!h || h.is_none()) return QVariant();
    PyObject* o = h.ptr();
    // Exact builtin types first: they are the common case.
    if (PyBool_Check(o)) return QVariant(o == Py_True);
    if (PyLong_CheckExact(o)) return from_int(h);
    if (PyFloat_CheckExact(o)) return QVariant(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        // Text that UTF-8 cannot encode, such as a lone surrogate, ends here as the Python error.
        if (!s) throw py::error_already_set();
        return QVariant(QString::fromUtf8(s, int(n)));
    }
    const Cache& c = cache();
    if (o == c.nat || o == c.na) return QVariant();
    // Must stay ahead of the py_date test: datetime is a subclass of date and would lose its time
    // of day there.
    if (is_instance(h, c.timestamp_type) || is_instance(h, c.py_datetime) || is_instance(h, c.np_datetime64)) {
        if (py_is_missing(h)) return QVariant();
        // Gives nanoseconds and zone text, empty for a naive stamp. A zone without a text name is
        // carried as its offset at that moment: -210 minutes becomes "-03:30".
        py::tuple r = call(c.ts_out, h);
        return QVariant::fromValue(HLVTimestamp{r[0].cast<qint64>(), to_qstring(r[1])});
    }
    // Must stay ahead of the numpy integer test: timedelta64 is a subclass of numpy's integer and
    // would pass as a bare count in its own unit.
    if (is_instance(h, c.timedelta_type) || is_instance(h, c.py_timedelta) || is_instance(h, c.np_timedelta64)) {
        if (py_is_missing(h)) return QVariant();
        return QVariant::fromValue(HLVTimedelta{call(c.td_out, h).cast<qint64>()});
    }
    // numpy scalars that match none of these tests fall through; bytes_, for one, is caught by the
    // bytes test below.
    if (is_instance(h, c.np_generic)) {
        if (is_instance(h, c.np_bool)) return QVariant(h.cast<bool>());
        if (is_instance(h, c.np_unsignedinteger)) return from_int(py::reinterpret_steal<py::object>(PyNumber_Long(o)));
        if (is_instance(h, c.np_integer)) return from_int(py::reinterpret_steal<py::object>(PyNumber_Long(o)));
        if (is_instance(h, c.np_floating)) return QVariant(h.cast<double>());
        if (is_instance(h, c.np_str)) return QVariant(to_qstring(h));
    }
    if (PyLong_Check(o)) return from_int(h);
    if (PyFloat_Check(o)) return QVariant(PyFloat_AsDouble(o));
    if (PyBytes_Check(o)) return QVariant(QByteArray(PyBytes_AS_STRING(o), int(PyBytes_GET_SIZE(o))));
    if (is_instance(h, c.py_date)) {
        return QVariant(QDate(h.attr("year").cast<int>(), h.attr("month").cast<int>(), h.attr("day").cast<int>()));
    }
    if (is_instance(h, c.py_time)) {
        // QTime holds milliseconds, so 123456 microseconds come back as 123.
        return QVariant(QTime(h.attr("hour").cast<int>(), h.attr("minute").cast<int>(),
                              h.attr("second").cast<int>(), h.attr("microsecond").cast<int>() / 1000));
    }
    if (PyDict_Check(o)) {
        if (opt.ordered_dicts) {
            OrderedVariantMap m;
            for (auto it : py::reinterpret_borrow<py::dict>(h))
                m.items.append({to_qstring(it.first), py_to_variant(it.second, opt)});
            return QVariant::fromValue(m);
        }
        // Keys become text and are sorted. The keys 1 and "1" collide here and the later value
        // wins, while the ordered form above keeps both.
        QVariantMap m;
        for (auto it : py::reinterpret_borrow<py::dict>(h)) m.insert(to_qstring(it.first), py_to_variant(it.second, opt));
        return m;
    }
    // An array is walked along its first axis, so a 2 by 3 array becomes a list of two lists of
    // three. Sets come in whatever order Python iterates them.
    if (PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o) || is_instance(h, c.np_ndarray))
        return py_to_variant_list(h, opt);
    if (is_instance(h, c.dataframe_type)) return QVariant::fromValue(DataFrameHandle::from_borrowed(o));
    if (opt.text_fallback) return QVariant(to_qstring(h));
    throw TypeError(QStringLiteral("A Python value of type %1 cannot be carried as a value")
                        .arg(to_qstring(py::type::handle_of(h).attr("__name__"))));
}

// One element that cannot be converted throws and the whole list is lost, unless opt.text_fallback
// turns it into text.
QVariantList py_to_variant_list(py::handle iterable, const PyConvOptions& opt) {
    QVariantList out;
    if (PyList_Check(iterable.ptr()) || PyTuple_Check(iterable.ptr())) out.reserve(int(py::len(iterable)));
    for (py::handle item : iterable) out.append(py_to_variant(item, opt));
    return out;
}

}  // namespace halvoracore
