/*
 * Checks that values cross between Qt variants and Python objects with type, precision and order
 * kept, and that worksheet steps and connection configurations can be written as dicts and
 * rebuilt. Two small helpers feed the scalar and timestamp tests: one sends a C++ value over and
 * back, the other brings in the result of a Python expression. The GIL is taken by whichever
 * helper or block handles Python objects. The connection test also follows a secret, which the
 * dict form replaces by a reference and the factory looks up again.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

#include "halvoracore/sources/api_base.h"
#include "halvoracore/settings/credential_store.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/pyconv.h"
#include "halvoracore/worksheet/steps.h"

using namespace halvoracore;

namespace {
// Round trip through Python, compared after.
QVariant round_trip(const QVariant& v) {
    // Declared first, so the temporary Python object made by the inner call is gone before the GIL
    // is dropped.
    Gil gil;
    return py_to_variant(variant_to_py(v));
}
// Evaluates one expression with pd, np and dt at hand and converts the result. The scope is built
// anew on each call, so no name carries over from an earlier one.
QVariant eval(const char* expr) {
    Gil gil;
    py::dict scope;
    py::exec("import pandas as pd, numpy as np, datetime as dt", scope);
    return py_to_variant(py::eval(expr, scope));
}
}  // namespace

TEST(PyConv, ScalarsKeepTheirType) {
    // Python's bool is a kind of int, so the type itself is checked: a converter that tested for
    // int first would give back a number.
    EXPECT_EQ(round_trip(true).userType(), QMetaType::Bool);
    EXPECT_EQ(round_trip(qlonglong(-7)), QVariant(qlonglong(-7)));
    EXPECT_EQ(round_trip(QString("02134")), QVariant(QString("02134")));
    EXPECT_EQ(round_trip(2.5), QVariant(2.5));
    EXPECT_FALSE(round_trip(QVariant()).isValid());
    // numpy scalars come back as plain values
    EXPECT_EQ(eval("np.int64(5)"), QVariant(qlonglong(5)));
    EXPECT_EQ(eval("np.bool_(True)").userType(), QMetaType::Bool);
    EXPECT_EQ(eval("np.float32(0.5)").toDouble(), 0.5);
    // beyond int64: unsigned, then the exact decimal text
    EXPECT_EQ(eval("2**64 - 1"), QVariant(qulonglong(18446744073709551615ULL)));
    EXPECT_EQ(eval("2**70"), QVariant(QString("1180591620717411303424")));
    // missing values of every kind
    for (const char* e : {"None", "pd.NA", "pd.NaT", "np.datetime64('NaT')"}) EXPECT_FALSE(eval(e).isValid()) << e;
    // NaN is a float and not a missing value, so it must arrive as a double. An invalid variant
    // would read as 0 here and fail.
    EXPECT_TRUE(std::isnan(eval("float('nan')").toDouble()));
}

TEST(PyConv, TimestampsKeepNanosecondsAndZone) {
    const QVariant naive = eval("pd.Timestamp('2021-03-04 10:15:00.123456789')");
    ASSERT_EQ(naive.userType(), qMetaTypeId<HLVTimestamp>());
    // QDateTime stops at milliseconds, so the nine decimals survive only because the stamp has a
    // type of its own.
    EXPECT_EQ(naive.value<HLVTimestamp>().to_string(), "2021-03-04 10:15:00.123456789");
    EXPECT_TRUE(naive.value<HLVTimestamp>().tz.isEmpty());

    for (const char* e : {"pd.Timestamp('2021-03-04 10:15', tz='Europe/Paris')",
                          "pd.Timestamp('2021-03-04 10:15', tz='Asia/Kolkata')",
                          "pd.Timestamp('2021-03-04 10:15', tz=dt.timezone(dt.timedelta(hours=-5, minutes=-30)))",
                          "pd.Timestamp('2021-03-04 10:15:00.000000001')"}) {
        // The original object is needed for the comparison below, so this block evaluates the
        // expression itself and keeps the GIL while both objects live.
        Gil gil;
        py::dict scope;
        py::exec("import pandas as pd, datetime as dt", scope);
        py::object orig = py::eval(e, scope);
        py::object back = variant_to_py(py_to_variant(orig));
        // Aware stamps are equal when they mean the same instant, even in different zones. The
        // zone and the printed text are therefore compared as well.
        EXPECT_TRUE(back.equal(orig)) << e;
        EXPECT_EQ(to_qstring(py::str(back.attr("tz"))), to_qstring(py::str(orig.attr("tz")))) << e;
        EXPECT_EQ(to_qstring(back), to_qstring(orig)) << e;
    }
    const QVariant td = eval("pd.Timedelta('1 days 00:00:00.000000005')");
    ASSERT_EQ(td.userType(), qMetaTypeId<HLVTimedelta>());
    // One day is 86400 s, or 86400000000000 ns, and the last 5 ns are added to that.
    EXPECT_EQ(td.value<HLVTimedelta>().ns, 86400000000005LL);
    EXPECT_EQ(round_trip(td), td);
    // A QDateTime in UTC arrives as an aware stamp of the same instant.
    const QDateTime utc(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
    EXPECT_EQ(round_trip(utc).value<HLVTimestamp>().to_qdatetime(), utc);
}

TEST(PyConv, ContainersAndOrder) {
    OrderedVariantMap m;
    // "z" goes in before "a", so a map that sorts its keys would show up as a changed order below.
    m.insert("z", QVariantList{1, "a", QVariant()});
    m.insert("a", QVariantMap{{"k", true}});
    Gil gil;
    py::object d = variant_to_py(QVariant::fromValue(m));
    EXPECT_EQ(to_qstring(py::str(py::list(d))), "['z', 'a']");
    // With the first option on, the dict comes back as an ordered map. The second, used further
    // down, turns unknown objects into their text.
    const QVariant back = py_to_variant(d, PyConvOptions{true, false});
    EXPECT_EQ(back.value<OrderedVariantMap>().keys(), QStringList({"z", "a"}));
    EXPECT_EQ(back.value<OrderedVariantMap>().value("z").toList().size(), 3);
    // Unknown objects: a clear error, or their text when asked for.
    py::object obj = py::module_::import("decimal").attr("Decimal")("1.5");
    EXPECT_THROW(py_to_variant(obj), TypeError);
    EXPECT_EQ(py_to_variant(obj, PyConvOptions{false, true}), QVariant(QString("1.5")));
}

TEST(UniqueValueLess, TotalOrderOverMixedValues) {
    const QVariant ts1 = QVariant::fromValue(HLVTimestamp{1000, QString()});
    const QVariant ts2 = QVariant::fromValue(HLVTimestamp{2000, "UTC"});
    // The kinds rank before the values: bools, then numbers, stamps, strings and missing. That is
    // why true sorts ahead of -1.0, while 2.5 and 3 are compared as numbers across their types.
    QVariantList values{QString("b"), QVariant(), qlonglong(3), 2.5, true, ts2, QString("a"), false, ts1,
                        qulonglong(18446744073709551615ULL), -1.0};
    std::sort(values.begin(), values.end(), unique_value_less);
    const QVariantList expected{false, true, -1.0, 2.5, qlonglong(3), qulonglong(18446744073709551615ULL),
                                ts1, ts2, QString("a"), QString("b"), QVariant()};
    ASSERT_EQ(values.size(), expected.size());
    for (int i = 0; i < values.size(); ++i) {
        // Neither being less than the other means the two hold the same place in the order, which
        // is the comparison std::sort itself relies on.
        EXPECT_FALSE(unique_value_less(values[i], expected[i]) || unique_value_less(expected[i], values[i]))
            << i << " " << values[i].toString().toStdString() << " " << expected[i].toString().toStdString();
    }
    // strict: nothing is less than itself, missing ties with missing and NaN
    for (const QVariant& v : expected) EXPECT_FALSE(unique_value_less(v, v));
    EXPECT_FALSE(unique_value_less(QVariant(), QVariant(std::nan(""))));
}

TEST(Steps, DictFormRoundTripAndNames) {
    // The two lists are matched by position: c goes with true and reads "A to Z", a goes with
    // false and reads "Z to A".
    Step sort(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"c", "a"}},
                               {StepParam::ASCENDING_LIST, QVariantList{true, false}}});
    EXPECT_EQ(sort.get_friendly_name(), "Sort by c (A to Z), a (Z to A)");
    const Step back = Step::from_dict(QVariant::fromValue(sort.to_dict()));
    EXPECT_EQ(back.step_type, StepType::SORT);
    EXPECT_EQ(back.step_params.keys(), sort.step_params.keys());
    EXPECT_EQ(Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[a] > 1 and\n  col[b] == 'x'"}})
                  .get_friendly_name(),
              "Filter: col[a] > 1 and col[b] == 'x'");
    EXPECT_THROW(Step::from_dict(QVariantMap{{"step_type", "NOPE"}}), ValueError);
    EXPECT_THROW(Step::from_dict(QVariantMap{{"step_type", "SORT"}, {"step_params", QVariantMap{{"BAD", 1}}}}),
                 ValueError);
    // The dict form stores parameters by name, so each name has to lead back to its own member.
    for (StepParam p : step_param_members()) EXPECT_EQ(step_param_from_name(step_param_name(p)), p);
    EXPECT_TRUE(is_load_step(StepType::LOAD));
    EXPECT_FALSE(is_load_step(StepType::SAVE));
    // One node-only step is enough to mark the whole list.
    EXPECT_TRUE(has_node_only_step({sort, Step(StepType::NODE_PREDICT)}));
    EXPECT_FALSE(has_node_only_step({sort}));
}

TEST(Steps, MethodNameIsFoundWithoutRunningCode) {
    // _helper comes first but starts with an underscore, so it is passed over and clean is found.
    EXPECT_EQ(Step::get_method_name_in_code("import os\ndef _helper(x):\n    return x\n\ndef clean(df):\n    return df\n"),
              "clean");
    // Parsed, never run: the side effect does not happen.
    EXPECT_EQ(Step::get_method_name_in_code("open('/tmp/hlv_should_not_exist', 'w')\ndef f(df): return df"), "f");
    EXPECT_FALSE(QFileInfo::exists("/tmp/hlv_should_not_exist"));
    // Code that does not parse gives an empty name instead of an exception, as does code with only
    // underscore functions.
    EXPECT_EQ(Step::get_method_name_in_code("def broken(:"), "");
    EXPECT_EQ(Step::get_method_name_in_code("def _only(df): pass"), "");
    EXPECT_TRUE(Step::is_valid_method_name("prep_2"));
    EXPECT_FALSE(Step::is_valid_method_name("_prep"));
    EXPECT_FALSE(Step::is_valid_method_name("2x"));
}

TEST(ConnConf, SecretsTravelOnlyAsReference) {
    S3ConnConf s3;
    s3.aws_access_key_id = "AKIAEXAMPLE";
    s3.aws_secret_access_key = "very-secret";
    s3.s3_bucket = "b";
    s3.s3_keys = QStringList{"k/data.csv"};
    Step load(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue(ConnConfPtr(s3.clone()))}});
    const OrderedVariantMap d = load.to_dict();
    // The repr prints the nested dicts too, so a secret at whatever depth would show in the text.
    const QString text = [&] {
        Gil gil;
        return to_qstring(py::repr(variant_to_py(QVariant::fromValue(d))));
    }();
    EXPECT_FALSE(text.contains("very-secret"));
    EXPECT_FALSE(text.contains("AKIAEXAMPLE"));
    EXPECT_TRUE(text.contains("credential_ref"));
    EXPECT_FALSE(load.get_friendly_name().contains("secret"));
    // The reference resolves back within the session; the store on disk is owner-only.
    const ConnConfPtr back =
        ConnConfFactory::create_or_get(d.value("step_params").value<OrderedVariantMap>().value("CONN_CONF"));
    EXPECT_EQ(static_cast<S3ConnConf*>(back.get())->aws_secret_access_key, "very-secret");
    CredentialStore::instance().put({{"password", "pw"}}, true);
    EXPECT_EQ(QFile(CredentialStore::file_path()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    PostgreSQLConnConf pg(true, "select 1", {{"host", "h"}, {"database", "db"}, {"user_name", "u"}, {"password", "pw"}});
    // The port was left out above, and validate names the field at fault first in its pair. 99999
    // fails the same way, being past 65535; a pair of empty strings means valid.
    EXPECT_EQ(pg.validate(false).first, "port");
    pg.set_value("port", "99999");
    EXPECT_EQ(pg.validate(false).first, "port");
    pg.set_value("port", "5432");
    EXPECT_EQ(pg.validate(false), qMakePair(QString(), QString()));
    // With false as the first argument, missing values are refused at construction; with true, the
    // configuration without a port could be built and checked later.
    EXPECT_THROW(PostgreSQLConnConf(false, "select 1", {}), ValueError);
    const auto fields = pg.fields();
    EXPECT_EQ(fields[0].name, "sql_query");
    EXPECT_FALSE(fields[0].ui_map());
    bool password_shown = false;
    // Some fields have no ui_map, sql_query among them, so it is tested before it is read.
    for (const auto& f : fields)
        if (f.ui_map() && f.ui_map()->is_password) password_shown = true;
    EXPECT_TRUE(password_shown);
    const QString pg_text = [&] {
        Gil gil;
        return to_qstring(py::repr(variant_to_py(QVariant::fromValue(pg.to_dict()))));
    }();
    // The quotes match the password as a whole Python string, not two letters that happen to occur
    // inside a reference.
    EXPECT_FALSE(pg_text.contains("'pw'"));
}
