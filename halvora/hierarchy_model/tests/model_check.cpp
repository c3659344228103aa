#include "model_check.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include "glyph_store/glyph_store.h"

namespace {

QStringList g_complaints;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (type != QtDebugMsg && type != QtInfoMsg) g_complaints << msg;
    (void)context;
}

// The models read icons, which the main window readies first.
class IconsReady : public testing::Environment {
    void SetUp() override {
        // Times of the transfer model show in the machine's zone: pin it.
        qputenv("TZ", "UTC");
        tzset();
        icons_glbl.reset_icons();
    }
};
const auto* const icons_env = testing::AddGlobalTestEnvironment(new IconsReady);

}  // namespace

ModelCheck::ModelCheck(QAbstractItemModel* model) {
    g_complaints.clear();
    previous_ = qInstallMessageHandler(collect);
    tester_ = std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Warning);
}

ModelCheck::~ModelCheck() {
    tester_.reset();
    qInstallMessageHandler(previous_);
}

QStringList ModelCheck::complaints() const { return g_complaints; }
