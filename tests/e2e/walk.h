#pragma once
// One walk on one studio: its steps are the tests of one suite, run in order
// on the same studio, each building on the ones before. A failed step skips
// the rest; every error or warning box a step did not provoke fails it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <memory>

#include "studio.h"

namespace e2e {

template <class Road>
class Walk : public ::testing::Test {
protected:
    // Starts the walk's studio under the test's own HOME, so the test reads
    // the nodes and settings the studio makes.
    static void start_studio(const QMap<QString, QString>& env = {}) {
        studio = std::make_unique<Studio>();
        studio->set_env("HOME", QDir::homePath());
        for (auto it = env.begin(); it != env.end(); ++it) studio->set_env(it.key(), it.value());
        if (!studio->start()) start_error = studio->error();
    }
    static void quit_studio() {
        if (studio && studio->running()) EXPECT_TRUE(studio->quit()) << "the studio did not close";
        studio.reset();
    }
    void SetUp() override {
        if (!start_error.isEmpty()) GTEST_SKIP() << start_error.toStdString();
        if (!studio || !studio->running())
            GTEST_SKIP() << "the studio has ended:\n" << (studio ? studio->output().toStdString() : std::string());
        if (!broken_at.isEmpty()) GTEST_SKIP() << "the walk broke at " << broken_at.toStdString();
        boxes_before = studio->boxes().size();
    }
    void TearDown() override {
        if (!studio || !start_error.isEmpty() || IsSkipped()) return;
        for (const QString& box : studio->boxes_of_kinds(boxes_before, {"error", "critical", "warning"}))
            if (!provoked.contains(QJsonDocument::fromJson(box.toUtf8()).object().value("msg").toString()))
                ADD_FAILURE() << "unexpected box: " << box.toStdString();
        if (HasFailure()) broken_at = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // The boxes this step showed so far.
    QJsonArray new_boxes() const {
        QJsonArray out;
        const QJsonArray all = studio->boxes();
        for (int i = boxes_before; i < all.size(); ++i) out << all.at(i);
        return out;
    }
    // Waits for a box of this step whose text starts with msg; an empty
    // object when none comes.
    QJsonObject wait_box(const QString& msg, int timeout_ms = 60000) const {
        QJsonObject found;
        studio->wait_until(
            [&] {
                for (const QJsonValue& b : new_boxes())
                    if (b.toObject().value("msg").toString().startsWith(msg)) found = b.toObject();
                return !found.isEmpty();
            },
            timeout_ms);
        return found;
    }
    // A box with this text is what the step asked for.
    void provoke(const QString& msg) { provoked << msg; }

    static inline std::unique_ptr<Studio> studio;
    static inline QString start_error;
    static inline QString broken_at;
    int boxes_before = 0;
    QStringList provoked;
};

}  // namespace e2e
