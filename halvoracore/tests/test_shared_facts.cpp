// Facts the studio and the engine both hold: each side's value is checked
// against the other's, so neither drifts alone.
#include <gtest/gtest.h>

#include <QSet>

#include "halvoracore/base/core_def.h"
#include "halvoracore/node_api/records/explore.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "halvoracore/sources/api_base.h"

using namespace halvoracore;

namespace {

// Fetches one name from an engine module. The result is a Python object, so the caller holds the
// GIL until it is done with it.
py::object engine(const char* module, const char* name) { return py::module_::import(module).attr(name); }

}  // namespace

TEST(SharedFacts, TheNodeHomeIsTheStudios) {
    Gil gil;
    // Unset here, so the engine's default is what is compared.
    ASSERT_TRUE(qgetenv("HALVORA_NODE_HOME_PATH").isEmpty());
    EXPECT_EQ(to_qstring(engine("hlv_engine.node.paths", "NODE_HOME_PATH")), CoreDef::NODE_HOME_PATH);
    EXPECT_EQ(to_qstring(engine("hlv_engine.node.paths", "CONFIG_DIR")), CoreDef::CONFIG_DIR);
    EXPECT_EQ(to_qstring(engine("hlv_engine.node.paths", "DATA_PROFILE_DIR")), CoreDef::DATA_PROFILE_DIR);
}

TEST(SharedFacts, AListingPageIsTheSameSizeOnBothSidesAndTravelsWithTheRequest) {
    Gil gil;
    const GetObjectStorageMetaRequest req;
    // The default is pinned to a number first, then compared with the engine's constant, the JSON
    // that is sent, and a request read from JSON without the field.
    EXPECT_EQ(req.max_size, 1000);
    EXPECT_EQ(engine("hlv_engine.sources", "LIST_PAGE_SIZE").cast<int>(), req.max_size);
    EXPECT_EQ(req.to_json().value("max_size").toInt(), req.max_size);
    EXPECT_EQ(GetObjectStorageMetaRequest::from_json({}).max_size, req.max_size);
}

TEST(SharedFacts, ConfigurationTypeNamesAreTheEnginesKindForKind) {
    Gil gil;
    const py::dict by_kind = engine("hlv_engine.sources.conf_types", "BY_KIND");
    QSet<QString> relational;
    for (auto name : engine("hlv_engine.sources.relational", "RELATIONAL")) relational << to_qstring(name);
    QSet<QString> studio_relational;
    for (HLVConn c : hlv_conn_members()) {
        const QString member = hlv_conn_member_name(c);
        const ConnConfPtr conf = ConnConfFactory::create(c);
        // Stops the test before the lookup below, which would raise a KeyError for a kind the
        // engine lacks.
        ASSERT_TRUE(by_kind.contains(member.toStdString())) << member.toStdString();
        EXPECT_EQ(to_qstring(by_kind[member.toStdString().c_str()]), conf->class_name()) << member.toStdString();
        // The class hierarchy decides what is relational here: the cast gives null for the other
        // kinds, which stay out of the set.
        if (std::dynamic_pointer_cast<RelationalConnConf>(conf)) studio_relational << conf->class_name();
    }
    // With each studio kind found above, equal sizes mean the engine has no kind beyond them.
    EXPECT_EQ(static_cast<int>(by_kind.size()), hlv_conn_members().size());
    EXPECT_EQ(relational, studio_relational);
}
