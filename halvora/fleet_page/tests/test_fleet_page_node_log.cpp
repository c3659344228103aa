// The node log: one text, audit log first, shown in the log dialog and saved
// as UTF-8 through the dialog seam; one job at a time.
#include <QApplication>
#include <QJsonDocument>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include "fleet_fixture.h"
#include "fleet_page/node_logs_thread.h"
#include "prep_forms/activity_log_dialog.h"
#include "ui_activitylogdialog.h"

using namespace halvoracore;

namespace {

// Runs fn on the next log dialog once it shows.
void on_next_log_dialog(QObject* owner, std::function<void(ActivityLogDialog*)> fn) {
    // Owned by owner, so a timer whose dialog never appears goes with it. It must be started
    // before the dialog opens, as the dialog's event loop drives it. What fn refers to has to
    // outlive that dialog.
    auto* timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        if (auto* d = qobject_cast<ActivityLogDialog*>(QApplication::activeModalWidget())) {
            timer->stop();
            // Deferred because this code runs inside the timer's own signal. Deleting it directly
            // would destroy the sender and this lambda, with the fn called next.
            timer->deleteLater();
            fn(d);
        }
    });
    timer->start(10);
}

// A file that cannot be opened reads as empty, so callers that need content check for it.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST_F(FleetTest, NodeLogShowsBothLogsAndSavesThemAsUtf8) {
    const CloudNodePtr node = launch("Node 4");
    ASSERT_TRUE(node);
    open_page();
    // Trimmed because a line end stored with the token would keep it from matching in the shown
    // text, and the secrecy check below would pass without meaning anything.
    const QByteArray token = read_all(node->token_path).trimmed();
    // An empty token is contained in every text, so the check that the log does not show it could
    // not hold.
    ASSERT_FALSE(token.isEmpty());
    QTemporaryDir out;
    const QString path = out.filePath("node ö.log");
    halvora_test::DialogScript prompts;
    // Queued before the log dialog opens: the Save click inside the callback asks for a file name
    // and takes this answer.
    prompts.answer(path);

    QString shown;
    QString title;
    bool done = false;
    on_next_log_dialog(win.get(), [&](ActivityLogDialog* d) {
        shown = d->ui->activityLogsTextEdit->toPlainText();
        title = d->windowTitle();
        // A second request while the first is being shown: busy.
        trigger("node_log");
        d->ui->buttonBox->button(QDialogButtonBox::Save)->click();
        // Set last, so it proves that the callback ran to its end, the nested request and the Save
        // click included.
        done = true;
    });
    ASSERT_TRUE(select(node));
    trigger("node_log");
    EXPECT_TRUE(status.contains("Loading logs of Node 4"));
    ASSERT_TRUE(wait_box("Node Log saved to " + path + " ")) << box_texts().join(" | ").toStdString();
    ASSERT_TRUE(done);
    EXPECT_EQ(title, "Node Log");
    EXPECT_TRUE(shown.startsWith("Audit Log:\n")) << shown.left(200).toStdString();
    EXPECT_TRUE(shown.contains("\nCore Log:\n"));
    EXPECT_TRUE(shown.contains("Listening on 127.0.0.1"));
    // Looks for the two characters backslash and n, not for a line break: none may remain in the
    // shown text.
    EXPECT_FALSE(shown.contains("\\n"));
    EXPECT_FALSE(shown.toUtf8().contains(token));
    EXPECT_TRUE(box_texts().contains("View log is busy.\nAlready working on reading node logs.."));
    EXPECT_TRUE(status.contains("Completed loading node logs"));
    const QByteArray saved = read_all(path);
    EXPECT_EQ(QString::fromUtf8(saved), shown);
    ASSERT_EQ(prompts.prompts().size(), 1);
    EXPECT_TRUE(prompts.prompts()[0].value("filter").toString().contains("Log File (*.log)"))
        << QJsonDocument(prompts.prompts()[0]).toJson().toStdString();
    EXPECT_FALSE(page->node_logs_thread);  // free again

    // A node that is not ready is refused before any job starts.
    boxes->clear();
    node->ready = false;
    ASSERT_TRUE(select(node));
    trigger("node_log");
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0].value("msg").toString(),
              "Node is not Ready.\nPlease select a node which is in ready state to view its logs.");
    EXPECT_TRUE(boxes->boxes()[0].value("user_error").toBool());
    EXPECT_FALSE(page->node_logs_thread);
}

// The logs carry written-out line breaks; other backslashes stay.
TEST_F(FleetTest, NodeLogTextFromTheViewsAnswer) {
    const CloudNodePtr node = launch("Node 5");
    ASSERT_TRUE(node);
    QFile log(node_dir(node) + "/logs/audit.log");
    ASSERT_TRUE(log.open(QIODevice::Append));
    // In the file, the first pair is a backslash and an n, and so is the second with a t; only the
    // final one is a real line break. The job must turn the first into a break and leave the
    // backslash-t as it is.
    log.write("one\\ntwo \\t three\n");
    log.close();
    auto api = std::make_shared<APIManager>(cm());
    NodeLogsThread job(nullptr, ctx.get(), api, node);
    job.start();
    // The result fields are read only after the job has ended, so the test and the thread do not
    // touch them at the same time.
    ASSERT_TRUE(job.wait(30000));
    ASSERT_TRUE(job.op_result.success) << job.op_result.msg.toStdString();
    EXPECT_TRUE(job.node_logs.contains("one\ntwo \\t three")) << job.node_logs.toStdString();

    // A failed view: its message and details, unchanged.
    cm()->stop_node(CloudManager::local_region(), nullptr, node->instance_id);
    NodeLogsThread failed(nullptr, ctx.get(), api, node);
    failed.start();
    ASSERT_TRUE(failed.wait(30000));
    EXPECT_FALSE(failed.op_result.success);
    // A failure fills node_logs as well, so a reader of that text gets the reason where the log
    // would have been.
    EXPECT_EQ(failed.node_logs,
              "Could not view node logs. Message:\n" + failed.op_result.msg + "\n\n" + failed.op_result.details);
}
