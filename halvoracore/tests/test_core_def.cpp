#include <gtest/gtest.h>

#include <QFileInfo>

#include <QSet>
#include <QStandardItemModel>
#include <QVariant>

#include "halvoracore/base/core_def.h"
#include "halvoracore/pybridge/py.h"

using namespace halvoracore;

TEST(OPResult, ConstructionForms) {
    const OPResult unknown;
    EXPECT_EQ(unknown.status, "unknown");
    EXPECT_FALSE(unknown.success);
    EXPECT_FALSE(unknown.error);
    EXPECT_TRUE(unknown.msg.isNull());

    const OPResult ok = OPResult::make_success("done");
    EXPECT_TRUE(ok.success);
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.msg, "done");
    EXPECT_EQ(ok.status, "success");

    const OPResult ok_absent = OPResult::make_success();
    EXPECT_TRUE(ok_absent.success);
    EXPECT_TRUE(ok_absent.msg.isNull());

    struct Case {
        QString status;
        bool success, error;
    };
    for (const Case& c : {Case{"error", false, true}, Case{"success", true, false},
                          Case{"unknown", false, false}}) {
        const OPResult r("m", "d", c.status);
        EXPECT_EQ(r.success, c.success) << c.status.toStdString();
        EXPECT_EQ(r.error, c.error) << c.status.toStdString();
        EXPECT_EQ(r.msg, "m");
        EXPECT_EQ(r.details, "d");
    }
}

TEST(OPResult, FailureCarriesTheExceptionBeingHandled) {
    OPResult r;
    try {
        throw ValueError("bad column 'x'");
    } catch (...) {
        r = OPResult::from_current_exception("Could not run step");
    }
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.msg, "Could not run step");
    EXPECT_EQ(r.exc_type, "ValueError");
    EXPECT_TRUE(r.details.contains("ValueError: bad column 'x'")) << r.details.toStdString();

    // A Python failure brings its traceback.
    try {
        Gil gil;
        py::exec("def f():\n    raise KeyError('nope')\nf()\n");
    } catch (...) {
        r = OPResult::from_current_exception();
    }
    EXPECT_TRUE(r.error);
    EXPECT_TRUE(r.msg.isNull());
    EXPECT_EQ(r.exc_type, "KeyError");
    EXPECT_TRUE(r.details.contains("Traceback")) << r.details.toStdString();
    EXPECT_TRUE(r.details.contains("nope"));

    // Outside a handler there is nothing to carry, yet it is still a failure.
    const OPResult none = OPResult::from_current_exception("m");
    EXPECT_TRUE(none.error);
    EXPECT_TRUE(none.details.isNull());
}

TEST(OPResult, JsonRoundTrip) {
    OPResult failed = OPResult::make_error("Access denied", "IAM said no",
                                           OPResultErrorCode::ACCESS_DENIED);
    failed.exc_type = "ClientError";
    const OPResult empty_texts("", "", "success");
    OPResult from_exc;
    try {
        throw RuntimeError("boom \"quoted\"\nline two");
    } catch (...) {
        from_exc = OPResult::from_current_exception("x");
    }
    for (const OPResult& r : {OPResult(), OPResult::make_success("ok"), failed, empty_texts, from_exc}) {
        const OPResult back = OPResult::from_json(r.to_json());
        EXPECT_EQ(back, r) << r.to_json().toStdString();
        EXPECT_EQ(OPResult::from_json(QVariant(r.to_json_object().toVariantMap())), r);
    }
    // Absent and empty texts stay apart.
    EXPECT_TRUE(OPResult::from_json(OPResult().to_json()).msg.isNull());
    EXPECT_FALSE(OPResult::from_json(empty_texts.to_json()).msg.isNull());
}

TEST(OPResult, FromJsonOfPeersAndBadInput) {
    // A peer that sends only the flags.
    const OPResult r = OPResult::from_json(QString(R"({"error": true, "msg": "worker died"})"));
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.msg, "worker died");
    EXPECT_EQ(r.error_code, OPResultErrorCode::NONE);

    for (const char* bad : {"", "not json", "[1, 2]", "{\"status\": "}) {
        EXPECT_THROW(OPResult::from_json(QString(bad)), ValueError) << bad;
    }
    EXPECT_THROW(OPResult::from_json(QVariant(42)), ValueError);
}

TEST(HLVConn, MembersOrderValuesAndItemData) {
    const QList<HLVConn>& m = hlv_conn_members();
    ASSERT_EQ(m.size(), 16);
    EXPECT_EQ(m.first(), HLVConn::LOCAL_FILE);
    EXPECT_EQ(m[1], HLVConn::NODE_FILE);
    EXPECT_EQ(m[2], HLVConn::S3);
    EXPECT_EQ(m.last(), HLVConn::IN_MEMORY);

    QSet<QString> names, icons;
    for (HLVConn c : m) {
        EXPECT_EQ(hlv_conn_from_value(hlv_conn_value(c)), c);
        names << HLVConnNames::get_name(c);
        icons << HLVConnIcons::get_icon_path(c);
        EXPECT_TRUE(QFileInfo::exists(HLVConnIcons::get_icon_path(c))) << HLVConnIcons::get_icon_path(c).toStdString();
    }
    EXPECT_EQ(names.size(), m.size());
    EXPECT_EQ(icons.size(), m.size());

    try {
        hlv_conn_from_value(999);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "999 is not a valid HLVConn");
    }

    // Item data: stored in a model and looked up by value, as combo boxes do.
    QStandardItemModel model;
    for (HLVConn c : m) {
        auto* item = new QStandardItem(HLVConnNames::get_name(c));
        item->setData(QVariant::fromValue(c), Qt::UserRole);
        model.appendRow(item);
    }
    const QModelIndexList hits = model.match(model.index(0, 0), Qt::UserRole,
                                             QVariant::fromValue(HLVConn::SQLITE), -1, Qt::MatchExactly);
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0].data(Qt::UserRole).value<HLVConn>(), HLVConn::SQLITE);
    EXPECT_NE(QVariant::fromValue(HLVConn::S3), QVariant::fromValue(HLVConn::SQLITE));
}

// The names are the engines' text form in node requests.
TEST(HLVEng, Names) {
    QStringList names;
    for (HLVEng e : hlv_eng_members()) names << hlv_eng_name(e);
    EXPECT_EQ(names, QStringList({"PANDAS", "DASK", "RAPIDS", "RAPIDS_MULTI", "SPARK"}));
}
