/*
 * Carries data preparation requests from C++ to the Python module hlv_engine.dataprep. A call that
 * reaches Python holds the Gil guard, turns its arguments into Python objects, calls the module's
 * function and converts the answer back to text, a QVariant, a frame handle or a function list.
 * Time limits come from the settings before the Gil is taken and go to Python as plain seconds.
 * recorded_step works without Python and prepares a code step in the encoded form that run_step
 * assumes by default.
 */
#include "halvoracore/worksheet/dataprep.h"

#include "halvoracore/settings/core_conf.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"

namespace halvoracore {

namespace {

py::module_ dataprep_py() { return py::module_::import("hlv_engine.dataprep"); }

// Takes its own reference to the frame, so the handle keeps the one it has. A null handle becomes
// a ValueError here, before any Python function sees it.
py::object frame_of(const DataFrameHandle& df) {
    if (df.is_null()) throw ValueError("There is no data frame");
    return py::reinterpret_borrow<py::object>(py::handle(df.ptr()));
}

DataFrameHandle handle_of(const py::object& frame) {
    return DataFrameHandle::from_borrowed(frame.ptr());
}

QString text_of(const py::handle& h) { return h.is_none() ? QString() : to_qstring(h); }

// None in a text field becomes an empty QString, but a key that is absent raises a Python error,
// so the engine must supply all the keys read here.
HLVFunction function_of(const py::handle& entry) {
    py::dict d = py::reinterpret_borrow<py::dict>(entry);
    HLVFunction f;
    f.name = text_of(d["name"]);
    f.category = text_of(d["category"]);
    f.description = text_of(d["description"]);
    f.return_type = text_of(d["return_type"]);
    f.help_url = text_of(d["help_url"]);
    for (py::handle p : d["arr_param"]) {
        QStringList param;
        for (py::handle part : p) param << text_of(part);
        f.arr_param << param;
    }
    return f;
}

QList<HLVFunction> functions_of(const py::object& entries) {
    QList<HLVFunction> out;
    for (py::handle e : entries) out << function_of(e);
    return out;
}

// The value of one cell as the live test shows it; kinds without a QVariant
// form come as their Python text.
QVariant value_of(const py::handle& h) {
    PyConvOptions opt;
    opt.text_fallback = true;
    return py_to_variant(h, opt);
}

// Falls back when the key is absent, the text is not a number, the value is not above zero, or
// reading the settings throws. With a fallback of 2, " 45 " gives 45 while "0" and "abc" give 2,
// so zero cannot be used to switch a limit off.
double setting_seconds(const char* key, double fallback) {
    try {
        core_conf_glbl.init();
        const std::optional<QString> text = core_conf_glbl.config.find("dataprep", key);
        if (!text) return fallback;
        bool ok = false;
        const double v = text->trimmed().toDouble(&ok);
        return ok && v > 0 ? v : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

// The match includes the opening bracket, as in "udf_tax(". The leading \b keeps "my_udf_tax("
// out, because an underscore counts as a word character.
const QString DataPrepC::UDF_FORMULA_REGEX = QStringLiteral(R"(\b[Uu][Dd][Ff]_[A-Za-z0-9_]+\()");

DataPrepC::DataPrepC() { populate_arr_udf_related(); }

void DataPrepC::populate_arr_udf_related() {
    Gil gil;
    py::module_ m = dataprep_py();
    // Both lists are built in locals first: if Python raises on either one, arr_f and arr_udf keep
    // their old contents and still belong together.
    QList<HLVFunction> f = functions_of(m.attr("arr_f")());
    QList<HLVFunction> u = functions_of(m.attr("arr_udf")());
    arr_f = std::move(f);
    arr_udf = std::move(u);
}

QString DataPrepC::validate_udf(const QString& code) {
    Gil gil;
    return text_of(dataprep_py().attr("validate_udf")(to_py(code)));
}

QString DataPrepC::get_udf_code(const QString& name) {
    Gil gil;
    return text_of(dataprep_py().attr("get_udf_code")(to_py(name)));
}

void DataPrepC::save_udf(const QString& name, const QString& code) {
    Gil gil;
    dataprep_py().attr("save_udf")(to_py(name), to_py(code));
}

bool DataPrepC::delete_udf(const QString& name) {
    Gil gil;
    return dataprep_py().attr("delete_udf")(to_py(name)).cast<bool>();
}

QVariant DataPrepC::test_udf(const QString& code, const QString& test_call) {
    const double limit = udf_test_time_limit();
    Gil gil;
    return value_of(dataprep_py().attr("test_udf")(to_py(code), to_py(test_call), limit));
}

DataFrameHandle DataPrepC::sample(const DataFrameHandle& df, const QString& sampling_method,
                                  std::optional<qint64> sample_size) {
    Gil gil;
    // A missing size goes over as None, which Python can tell apart from a size of 0.
    py::object size = sample_size ? py::object(py::int_(*sample_size)) : py::object(py::none());
    return handle_of(dataprep_py().attr("sample")(frame_of(df), to_py(sampling_method), size));
}

// Any kind but RUN_CODE throws before Python is touched, and a null df throws from frame_of.
DataFrameHandle DataPrepC::run_step(const DataFrameHandle& df, const Step& step) const {
    if (step.step_type != StepType::RUN_CODE)
        throw NotImplementedError("run_step runs custom-code steps only");
    const QVariant block = step.step_params.value(StepParam::CODE_BLOCK);
    const QVariant encoded = step.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED);
    // as recorded steps are: encoded unless the step says otherwise
    const bool is_encoded = encoded.isValid() ? encoded.toBool() : true;
    const double limit = run_step_time_limit();
    Gil gil;
    py::object out = dataprep_py().attr("run_code")(frame_of(df), to_py(block.toString()),
                                                     is_encoded, limit);
    return handle_of(out);
}

QVariant DataPrepC::instant_eval(const QString& text, const DataFrameHandle& df, qint64 row,
                                 const QStringList& udf_code_list) const {
    const double limit = instant_eval_time_limit();
    Gil gil;
    py::list codes;
    for (const QString& c : udf_code_list) codes.append(to_py(c));
    return value_of(dataprep_py().attr("instant_eval")(to_py(text), frame_of(df),
                                                        py::int_(row), codes, limit));
}

// Returns the step with its code in base64 and the flag set. A step whose flag is missing or true
// comes back as it is, so calling this twice does not encode twice. Code "x=1" with the flag false
// becomes "eD0x" with the flag true.
Step DataPrepC::recorded_step(const Step& step) {
    if (step.step_type != StepType::RUN_CODE) return step;
    const QVariant encoded = step.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED);
    if (!encoded.isValid() || encoded.toBool()) return step;
    Step out = step;
    const QString code = step.step_params.value(StepParam::CODE_BLOCK).toString();
    // Going through UTF-8 keeps characters of any script, and base64 output is plain ASCII, so
    // fromLatin1 loses nothing.
    out.step_params.insert(StepParam::CODE_BLOCK, QString::fromLatin1(code.toUtf8().toBase64()));
    out.step_params.insert(StepParam::CODE_BLOCK_IS_ENCODED, true);
    return out;
}

QPair<QString, QString> DataPrepC::import_from_xl(const QString& import_file_path) {
    Gil gil;
    py::tuple r = dataprep_py().attr("import_from_xl")(to_py(import_file_path));
    return {text_of(r[0]), text_of(r[1])};
}

double DataPrepC::run_step_time_limit() { return setting_seconds("run_step_time_limit", 30); }
double DataPrepC::instant_eval_time_limit() {
    return setting_seconds("instant_eval_time_limit", 2);
}
double DataPrepC::udf_test_time_limit() { return setting_seconds("udf_test_time_limit", 2); }

}  // namespace halvoracore
