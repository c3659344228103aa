// The predict dialog with real widgets and local model files: locations,
// loading a ".conf", the feature rows and their preset columns, its size, the
// S3 pick through the Explore tab, the model's worksheet, OK and Cancel.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include "event_hub/event_hub.h"
#include "frame_fixture.h"
#include "halvoracore/base/err.h"
#include "halvoracore/sources/api_base.h"
#include "model_forms/get_model_meta_thread.h"
#include "model_forms/predict_dialog.h"
#include "model_forms/search_models_thread.h"
#include "runtime_context/runtime_context.h"
#include "test_support.h"
#include "ui_predictdialog.h"

using halvoracore::ModelConfig;

namespace {

// The content of a ".conf" file. The help list goes by position with the feature list and may be
// shorter; the tests use that for features without help.
QJsonObject conf(const QStringList& features, const QStringList& help = {}, const QString& contact = QString()) {
    return QJsonObject{{"name", "Churn"},
                       {"desc", "Who leaves"},
                       {"contact", contact},
                       {"predicted_label_name", "churn_predicted"},
                       {"model_uri", "models:/Churn/2"},
                       {"features_list", QJsonArray::fromStringList(features)},
                       {"features_help_list", QJsonArray::fromStringList(help)}};
}

// Counting starts at 0: numbered("f", 3) gives f0, f1, f2, so the number in a name is also the
// index of its row.
QStringList numbered(const QString& prefix, int n) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << prefix + QString::number(i);
    return out;
}

class PredictDialogTest : public FrameTest {
protected:
    // The dialog goes before the window and context it was given. If it has already deleted
    // itself, the pointer is null and the delete does nothing.
    void TearDown() override {
        delete dialog.data();
        FrameTest::TearDown();
    }
    // Deletes the dialog of an earlier call, so references into its ui end here. The 7 is the id
    // of the owning tab and comes back in the explore task. The callback only collects its
    // argument, which lets a test count the calls.
    PredictDialog* open(const QStringList& columns = {"Age", "Income", "Name"}) {
        delete dialog.data();
        dialog = HLVDialog::create<PredictDialog>(win.get(), ctx.get(), nullptr, 7, columns,
                                                  [this](PredictDialog* d) { ok_calls << d; });
        return dialog;
    }
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        // ASSERT is not possible here, because it needs a function that returns void.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    QString write(const QString& name, const QJsonObject& o) {
        return write(name, QJsonDocument(o).toJson());
    }
    // Loads a local file through the location combo and the Load button.
    void load_local(const QString& path) {
        // The location has to be set before the path, because changing it empties the path field.
        dialog->ui->model_location_combo->setCurrentText("Local computer");
        dialog->ui->model_path_line_edit->setText(path);
        dialog->_load_model_details();
    }
    // The messages in the order they were raised, counted from the start of the test or from the
    // last boxes.clear().
    QStringList box_msgs() const {
        QStringList out;
        for (const QJsonObject& b : boxes.boxes()) out << b.value("msg").toString();
        return out;
    }

    QTemporaryDir dir;
    halvora_test::MsgBoxRecording boxes;
    // A QPointer, because the dialog can delete itself after OK or Cancel. It then turns null, and
    // neither open() nor TearDown() deletes it a second time.
    QPointer<PredictDialog> dialog;
    QList<PredictDialog*> ok_calls;
};

}  // namespace

TEST_F(PredictDialogTest, StartsOnTheRegistryWithoutDetails) {
    auto& ui = *open()->ui;
    QStringList items;
    for (int i = 0; i < ui.model_location_combo->count(); ++i) items << ui.model_location_combo->itemText(i);
    EXPECT_EQ(items, (QStringList{"MLflow model registry", "S3", "Local computer"}));
    EXPECT_TRUE(dialog->is_mlflow_location());
    EXPECT_EQ(ui.model_path_label->text(), "Model URI:");
    EXPECT_EQ(ui.model_path_line_edit->placeholderText(), "Model or run URI. You can click ... to search");
    EXPECT_EQ(dialog->size(), QSize(600, 180));
    EXPECT_TRUE(ui.model_details_frame->isHidden());
    EXPECT_TRUE(ui.open_model_ws_button->isHidden());
    // These three come from the form, not from a loaded model. They must be out of the grid as
    // well as hidden, since the feature rows fill it from row 0. indexOf() returns -1 for a widget
    // the layout does not hold.
    for (QWidget* w : {static_cast<QWidget*>(ui.temp_field_name_label), static_cast<QWidget*>(ui.temp_param_combo),
                       static_cast<QWidget*>(ui.temp_field_help)}) {
        EXPECT_TRUE(w->isHidden());
        EXPECT_LT(ui.params_grid_layout->indexOf(w), 0);
    }
    EXPECT_TRUE(dialog->get_selected_features().isEmpty());
    // Shown, it keeps its size.
    dialog->show();
    EXPECT_EQ(dialog->size(), QSize(600, 180));
}

TEST_F(PredictDialogTest, LocationDecidesLabelPlaceholderAndClearsRows) {
    auto& ui = *open()->ui;
    load_local(write("m.conf", conf({"age", "income"})));
    ASSERT_EQ(dialog->feature_combo_list.size(), 2);
    // Kept by pointer, because the dialog's own lists are emptied by the first switch, and the
    // grid must be asked about these very widgets afterwards.
    const QList<QWidget*> rows = {dialog->feature_label_list[0], dialog->feature_combo_list[1]};
    struct Case {
        QString item;
        bool mlflow, s3;
        QString label, placeholder;
    };
    // load_local() left the combo on "Local computer", so in this order each case really changes
    // the entry and sets off the switch.
    for (const Case& c : QList<Case>{{"S3", false, true, "Model path:", "Please enter S3 path"},
                                     {"MLflow model registry", true, false, "Model URI:",
                                      "Model or run URI. You can click ... to search"},
                                     {"Local computer", false, false, "Model path:",
                                      "Please enter model path on your computer"}}) {
        // Gives each switch a text to clear; an already empty field would prove nothing.
        ui.model_path_line_edit->setText("something");
        ui.model_location_combo->setCurrentText(c.item);
        EXPECT_EQ(dialog->is_mlflow_location(), c.mlflow) << c.item.toStdString();
        EXPECT_EQ(dialog->is_s3_location(), c.s3);
        EXPECT_EQ(ui.model_path_label->text(), c.label);
        EXPECT_EQ(ui.model_path_line_edit->placeholderText(), c.placeholder);
        EXPECT_TRUE(ui.model_path_line_edit->text().isEmpty());
        EXPECT_TRUE(ui.model_details_frame->isHidden());
        EXPECT_EQ(dialog->size(), QSize(600, 180));
        EXPECT_TRUE(dialog->feature_combo_list.isEmpty());
        for (QWidget* w : rows) EXPECT_LT(ui.params_grid_layout->indexOf(w), 0);
    }
    // Only widgets were cleared: the model loaded before stays.
    EXPECT_TRUE(dialog->has_model_conf());
    EXPECT_TRUE(dialog->model_conf_data.has_value());
    // Both words: the registry wins.
    ui.model_location_combo->addItem("s3 via MLflow");
    ui.model_location_combo->setCurrentText("s3 via MLflow");
    EXPECT_TRUE(dialog->is_mlflow_location());
    EXPECT_EQ(ui.model_path_label->text(), "Model URI:");
}

TEST_F(PredictDialogTest, LocalFileRefusalsAndFailures) {
    auto& ui = *open()->ui;
    ui.model_location_combo->setCurrentText("Local computer");
    // Valid JSON with an empty name, so reading succeeds and the failure comes from the model's
    // own check.
    const QString bad = write("bad.conf", QJsonObject{{"name", ""}});
    QDir().mkpath(dir.filePath("folder.conf"));
    write("model.json", conf({"age"}));
    struct Case {
        QString typed;
        QString msg;
        bool user_error;
    };
    // Existence is checked before the suffix: missing.json is reported as missing, not as the
    // wrong kind of file. The typed path is not trimmed, so a leading blank makes an existing file
    // count as missing, and the message repeats the blank. user_error separates a wrong path from
    // a file whose content fails.
    const QList<Case> cases = {
        {"", "File doesn't exist. \n", true},
        {" " + dir.filePath("model.json"), "File doesn't exist. \n " + dir.filePath("model.json"), true},
        {dir.filePath("missing.json"), "File doesn't exist. \n" + dir.filePath("missing.json"), true},
        {dir.filePath("model.json"), "Please select a model configuration (.conf) file.", true},
        {bad, "Could not parse model .conf file. \nIt names no model (\"name\").", false},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the count of exactly one box below belongs to this path
        // alone.
        boxes.clear();
        ui.model_path_line_edit->setText(c.typed);
        dialog->_load_model_details();
        const auto got = boxes.boxes();
        ASSERT_EQ(got.size(), 1) << c.typed.toStdString();
        EXPECT_EQ(got[0].value("msg").toString(), c.msg);
        EXPECT_EQ(got[0].value("user_error").toBool(), c.user_error);
        EXPECT_TRUE(ui.model_details_frame->isHidden());
        EXPECT_EQ(dialog->size(), QSize(600, 180));
    }
    // The failed file's text and parser are kept.
    EXPECT_TRUE(dialog->model_conf_data->contains("\"name\""));
    // A folder named .conf and text that is not UTF-8 fail to read.
    ui.model_path_line_edit->setText(dir.filePath("folder.conf"));
    // Read failures leave the load as exceptions, unlike the refusals above, which are shown in a
    // box and return normally.
    EXPECT_THROW(dialog->_load_model_details(), halvoracore::HLVException);
    // The single byte E9 opens a three-byte sequence in UTF-8, but a quotation mark follows, so
    // the text cannot be decoded.
    ui.model_path_line_edit->setText(write("latin1.conf", QByteArray("{\"name\": \"caf\xe9\"}")));
    EXPECT_THROW(dialog->_load_model_details(), halvoracore::HLVException);
    // S3 is refused on Load and reads nothing.
    ui.model_location_combo->setCurrentText("S3");
    ui.model_path_line_edit->setText("s3://bucket/model.conf");
    // A try block instead of EXPECT_THROW, because the text of the exception is compared too.
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
        dialog->_load_model_details();
        ADD_FAILURE() << "no refusal";
    } catch (const halvoracore::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Reading model metadata from S3 is not implemented yet");
    }
}

TEST_F(PredictDialogTest, LocalFileShowsModelRowsAndPresetColumns) {
    // Both "Age" and "age" are offered, to set up the tie that the preset has to settle below.
    auto& ui = *open({"Age", "Income", "Name", "age"})->ui;
    // UTF-8 with a byte-order mark and Windows line ends; a capital suffix.
    const QByteArray text = QJsonDocument(conf({"age", "income", "7", "tenure"}, {"Years", "", "A number"},
                                               "ops@example.com"))
                                .toJson()
                                .replace("\n", "\r\n");
    // The byte-order mark has to be gone before the text is parsed as JSON, and the suffix is
    // compared without regard to case.
    load_local(write("model.CONF", "\xEF\xBB\xBF" + text));
    ASSERT_TRUE(boxes.boxes().isEmpty()) << box_msgs().join("|").toStdString();
    EXPECT_FALSE(dialog->model_conf_data->contains('\r'));
    EXPECT_FALSE(ui.model_details_frame->isHidden());
    EXPECT_EQ(ui.model_name_label->text(), "Churn");
    // A contact in the file adds a second line to the description.
    EXPECT_EQ(ui.model_description_label->text(), "Who leaves\nContact: ops@example.com");
    EXPECT_EQ(ui.predicted_label_name_line_edit->text(), "churn_predicted");
    EXPECT_EQ(dialog->size(), QSize(600, 280 + 4 * 30));
    // The label, combo and help lists run in step with the features: index i is the same row in
    // each.
    ASSERT_EQ(dialog->feature_label_list.size(), 4);
    ASSERT_EQ(dialog->feature_help_label_list.size(), 4);
    EXPECT_EQ(dialog->feature_label_list[2]->text(), "7 : ");
    EXPECT_EQ(dialog->feature_label_list[0]->toolTip(), "Years");
    EXPECT_EQ(dialog->feature_help_label_list[0]->text(), "Years");
    // No help, or a list that ends early: no help label.
    EXPECT_EQ(dialog->feature_help_label_list[1], nullptr);
    EXPECT_EQ(dialog->feature_help_label_list[3], nullptr);
    EXPECT_EQ(dialog->feature_label_list[3]->toolTip(), "");
    QComboBox* combo = dialog->feature_combo_list[0];
    // Four columns and one empty entry at the top. The empty entry is what an unmatched feature
    // stays on.
    EXPECT_EQ(combo->count(), 5);
    EXPECT_EQ(combo->itemText(0), "");
    EXPECT_FALSE(combo->isEditable());
    EXPECT_EQ(ui.params_grid_layout->indexOf(combo) >= 0, true);
    int row, col, rs, cs;
    ui.params_grid_layout->getItemPosition(ui.params_grid_layout->indexOf(dialog->feature_help_label_list[2]), &row,
                                           &col, &rs, &cs);
    // Feature 2 sits in grid row 2, and its help label is in the third grid column.
    EXPECT_EQ(QPoint(row, col), QPoint(2, 2));
    // age ties between Age and age (both 1.0 lower-cased): the first column wins;
    // income gets Income; 7 and tenure match nothing.
    EXPECT_EQ(dialog->get_selected_features(), (QStringList{"Age", "Income", "", ""}));

    EXPECT_TRUE(combo->styleSheet().isEmpty());
    // A second model replaces the rows; in dark mode its boxes are white on dark.
    ctx->is_dark_mode = true;
    // The flag is set before this load because the load builds the new row and its style.
    load_local(write("two.conf", conf({"name"})));
    EXPECT_EQ(dialog->get_selected_features(), QStringList{"Name"});
    EXPECT_EQ(dialog->feature_combo_list[0]->styleSheet(), "color: white;");
    ctx->is_dark_mode = false;
    // One feature: 280 + 30.
    EXPECT_EQ(dialog->size(), QSize(600, 310));
}

TEST_F(PredictDialogTest, SizeAndRowNamesFollowTheFeatureCount) {
    // 10 features reach the limit exactly with 280 + 300. 25 would need 1030 and stay at 580. A
    // model with no features still opens the details at 280.
    for (const auto& [n, height] : QList<std::pair<int, int>>{{0, 280}, {3, 370}, {10, 580}, {25, 580}}) {
        open();
        load_local(write(QString("n%1.conf").arg(n), conf(numbered("f", n), numbered("help ", n))));
        EXPECT_EQ(dialog->size(), QSize(600, height)) << n;
        EXPECT_EQ(dialog->feature_combo_list.size(), n);
    }
    // Row 10's widgets, by name.
    for (const char* name : {"feature_label_10", "feature_combo_10", "field_help_label_10"})
        EXPECT_NE(dialog->ui->model_details_frame->findChild<QWidget*>(name), nullptr) << name;
    // The names carry the row index from 0, so feature_combo_10 is the eleventh row. The dialog is
    // the one from the last pass, with 25 rows.
    EXPECT_EQ(dialog->findChild<QComboBox*>("feature_combo_10"), dialog->feature_combo_list[10]);
}

TEST_F(PredictDialogTest, MatchingIsGreedyByFallingSimilarity) {
    struct Case {
        QStringList features, columns, expected;
    };
    // The scores quoted here agree with twice the matching letters divided by both lengths
    // together: "abcd" and "abcxyz" share 3, so 6 / 10 = 0.6, while "abc" and "abcxyzwq" give 6 /
    // 11, about 0.55.
    const QList<Case> cases = {
        // income ~ Name is exactly 0.6, but every feature is matched by then.
        {{"age", "income"}, {"Age", "Income", "Name"}, {"Age", "Income"}},
        // Conflict: revenue_2 is nearest to revenues (0.82), but revenue is
        // nearer still (0.93) and takes it; revenue_2 gets revenue_total (0.73).
        {{"revenue_2", "revenue"}, {"revenues", "revenue_total"}, {"revenue_total", "revenues"}},
        // Tie on the only column: the first feature wins.
        {{"price", "price"}, {"Price"}, {"Price", ""}},
        // Exactly 0.6 is taken; 0.55 is not.
        {{"abcd"}, {"abcxyz"}, {"abcxyz"}},
        {{"abc"}, {"abcxyzwq"}, {""}},
        {{"x"}, {}, {""}},
    };
    for (const Case& c : cases) {
        // The columns are handed over when the dialog is created, so each case needs a new one.
        open(c.columns);
        load_local(write("m.conf", conf(c.features)));
        // The result is in feature order, with an empty text for a feature without a column,
        // whatever order the pairs were matched in.
        EXPECT_EQ(dialog->get_selected_features(), c.expected) << c.features.join(",").toStdString();
    }
}

TEST_F(PredictDialogTest, LocalPickUsesTheFirstFileAndRemembersItsFolder) {
    halvora_test::DialogScript script;
    auto& ui = *open()->ui;
    ui.model_location_combo->setCurrentText("Local computer");
    const QString a = write("a.conf", conf({"age"}));
    const QString b = write("b.conf", conf({"income"}));
    // The answers for the four clicks, in order: a cancel, two files at once, a file that does not
    // exist, and a good file again.
    script.answer(QJsonValue());
    script.answer(QJsonArray{a, b});
    QDir().mkpath(dir.filePath("sub"));
    script.answer(QJsonArray{dir.filePath("sub/none.txt")});
    script.answer(QJsonArray{a});
    ui.pick_model_path_tool_button->click();
    EXPECT_TRUE(ui.model_path_line_edit->text().isEmpty());
    // A cancelled pick remembers no folder. Here the folder belongs to the dialog itself, not to
    // the context.
    EXPECT_TRUE(dialog->last_used_folder.isNull());
    ui.pick_model_path_tool_button->click();
    EXPECT_EQ(ui.model_path_line_edit->text(), a);
    // The pick loads the file at once; the Load button is not needed.
    EXPECT_EQ(dialog->get_selected_features(), QStringList{"Age"});
    ui.pick_model_path_tool_button->click();  // refused by the load, the folder kept
    EXPECT_EQ(box_msgs(), QStringList{"File doesn't exist. \n" + dir.filePath("sub/none.txt")});
    ui.pick_model_path_tool_button->click();
    const auto prompts = script.prompts();
    ASSERT_EQ(prompts.size(), 4);
    EXPECT_EQ(prompts[0].value("caption").toString(), "Open File");
    EXPECT_EQ(prompts[0].value("filter").toString(), "AI/ML model configuration file (*.conf)");
    // No folder is known at the first pick, so the chooser gets an empty start.
    EXPECT_EQ(prompts[0].value("dir").toString(), "");
    EXPECT_EQ(prompts[2].value("dir").toString(), dir.path());
    // The folder is remembered even though the load of that file was refused, so the fourth prompt
    // starts in "sub".
    EXPECT_EQ(prompts[3].value("dir").toString(), dir.filePath("sub"));
}

TEST_F(PredictDialogTest, OkCallsBackOnceCancelNever) {
    open();
    // Emits the button box's signal directly, which has the same effect as pressing Cancel.
    dialog->ui->buttonBox->rejected();
    EXPECT_TRUE(ok_calls.isEmpty());
    // A new dialog, because the one before was ended by Cancel.
    open();
    dialog->ui->buttonBox->accepted();
    ASSERT_EQ(ok_calls.size(), 1);
    EXPECT_EQ(ok_calls[0], dialog.data());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // Its final close lets it go.
    QPointer<PredictDialog> gone = dialog;
    // deleteLater() takes effect only when its event is delivered. No event loop is running here,
    // so the test delivers it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

TEST_F(PredictDialogTest, EmptyRegistryAddressIsRefusedWithoutAJob) {
    auto& ui = *open()->ui;
    // An address made only of blanks counts as empty. It is refused before any job is made, so the
    // button stays enabled and the typed text is left as it was.
    ui.model_path_line_edit->setText("   ");
    ui.load_model_button->click();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_TRUE(box_msgs()[0].startsWith("Please provide an MLflow model URI like one of the below"));
    EXPECT_TRUE(boxes.boxes()[0].value("user_error").toBool());
    EXPECT_TRUE(ui.load_model_button->isEnabled());
    EXPECT_TRUE(dialog->get_model_meta_thread.isNull());
    EXPECT_EQ(ui.model_path_line_edit->text(), "   ");
}

TEST_F(PredictDialogTest, S3PickHidesTheDialogAndBringsItBack) {
    // The test plays the Explore tab: it collects the tasks the dialog sends and later calls their
    // completion handler itself.
    QList<ExploreTaskPtr> tasks;
    QList<int> shown_tabs;
    ctx->signals->connect_to_on_start_explore_task(
        [&](const QVariant& v) { tasks << v.value<ExploreTaskPtr>(); }, win.get());
    ctx->signals->connect_to_on_display_tab([&](int id) { shown_tabs << id; }, win.get());
    auto& ui = *open()->ui;
    ui.model_location_combo->setCurrentText("S3");
    ui.model_path_line_edit->setText("s3://old/model.conf");
    dialog->show();
    ui.pick_model_path_tool_button->click();
    ASSERT_EQ(tasks.size(), 1);
    const ExploreTaskPtr task = tasks[0];
    // The dialog steps aside while the user picks in the tab. It is only hidden, and the task can
    // bring it back.
    EXPECT_TRUE(dialog->isHidden());
    EXPECT_EQ(task->mode, ExploreMode::SELECT_PATH);
    // The id given in open(). The dialog uses it to bring its own tab to the front when the pick
    // ends.
    EXPECT_EQ(task->tab_id, 7);
    EXPECT_EQ(task->allowed_file_type_list, QStringList{"conf"});
    EXPECT_EQ(task->enabled_conn_type_list, QList<halvoracore::HLVConn>{halvoracore::HLVConn::S3});
    EXPECT_EQ(task->default_conn_type, halvoracore::HLVConn::S3);
    EXPECT_EQ(task->ok_button_text, "Select model");
    EXPECT_EQ(task->toolbar_title, "AI/ML model configuration");

    // A cancel: the tab comes back, then the dialog, path unchanged.
    auto cancelled = std::make_shared<ExploreResult>();
    cancelled->cancelled = true;
    QString seen_path;
    bool seen_visible = false;
    // The completion handler runs the dialog modally and does not return until the dialog is
    // hidden or closed. This timer is queued beforehand so that it fires inside that run; set
    // after the call, it would come too late and the test would hang.
    QTimer::singleShot(0, dialog, [&] {
        seen_visible = dialog->isVisible();
        seen_path = dialog->ui->model_path_line_edit->text();
        // Hiding the dialog ends the modal run, which lets the handler below return.
        dialog->ui->pick_model_path_tool_button->click();  // hides it again: a second pick
    });
    task->task_complete_handler(task, cancelled);
    EXPECT_EQ(shown_tabs, QList<int>{7});
    EXPECT_TRUE(seen_visible);
    EXPECT_EQ(seen_path, "s3://old/model.conf");
    // Hidden for a pick, it is kept.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The deferred deletes were just delivered, so a dialog that had taken the hiding for its end
    // would be gone by now.
    ASSERT_FALSE(dialog.isNull());
    ASSERT_EQ(tasks.size(), 2);

    // A pick: the key in the field; Cancel then ends the dialog for good.
    auto picked = std::make_shared<ExploreResult>();
    auto s3 = std::make_shared<halvoracore::S3ConnConf>();
    s3->s3_bucket = "models";
    s3->s3_keys = QStringList{"churn/model.conf"};
    picked->conn_conf = s3;
    // Queued before the handler for the same reason as above. Cancel is what ends the modal run
    // this time.
    QTimer::singleShot(0, dialog, [&] {
        seen_path = dialog->ui->model_path_line_edit->text();
        dialog->ui->buttonBox->rejected();
    });
    tasks[1]->task_complete_handler(tasks[1], picked);
    EXPECT_EQ(seen_path, "s3://models/churn/model.conf");
    EXPECT_TRUE(ok_calls.isEmpty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
}

TEST_F(PredictDialogTest, ModelWorksheetIsWrittenAndOpenedOnce) {
    QList<std::tuple<QString, QString, bool>> opened;
    ctx->signals->connect_to_on_open_sheet_view(
        [&](const QString& p, const QString& n, bool d) { opened << std::make_tuple(p, n, d); }, win.get());
    open();
    // No worksheet has been set yet. The next call has one that is present but empty; both get the
    // same message and open nothing.
    dialog->_on_open_model_ws();
    dialog->prepare_ws_binary = QByteArray();
    dialog->_on_open_model_ws();
    EXPECT_EQ(box_msgs(), (QStringList{"Could not retrieve worksheet", "Could not retrieve worksheet"}));
    EXPECT_TRUE(opened.isEmpty());

    // Removes the temp folder, so the dialog has to create it before it can write.
    QDir(halvoracore::CoreDef::TEMP_FOLDER()).removeRecursively();
    ModelConfig c;
    c.model_name = "Iris.csv Target";
    dialog->meta_model_conf = c;
    // MIME-style Base64: line breaks are skipped.
    dialog->prepare_ws_binary = QByteArray("PK\x03\x04 worksheet bytes").toBase64().insert(8, "\n");
    dialog->_on_open_model_ws();
    dialog->_on_open_model_ws();
    // Each click writes a file and opens it, so two clicks make two openings.
    ASSERT_EQ(opened.size(), 2);
    const auto& [path, name, delete_after] = opened[0];
    EXPECT_EQ(name, "prepare Iris.csv Target");
    EXPECT_TRUE(delete_after);
    EXPECT_TRUE(path.startsWith(halvoracore::CoreDef::TEMP_FOLDER() + "/"));
    EXPECT_TRUE(path.endsWith(".ws"));
    // A stem of 36 characters plus 3 for ".ws".
    EXPECT_EQ(QFileInfo(path).fileName().size(), 36 + 3);
    // The files are opened with the delete flag set. With a shared name, closing one sheet could
    // take away the file of the other.
    EXPECT_NE(std::get<0>(opened[1]), path);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("PK\x03\x04 worksheet bytes"));
}

TEST_F(PredictDialogTest, RegistryModelShowsSignatureFeatures) {
    auto& ui = *open({"sepal length (cm)", "petal width (cm)", "target"})->ui;
    struct Case {
        QString signature;
        QStringList names, types;
    };
    // The raw string needs the delimiter j, because the text contains a bracket followed by a
    // quotation mark, which would end a plain R"( )" string. In the signature "inputs" is itself a
    // string holding JSON, so it is parsed in a second step.
    const QString inputs_ok = R"j([{"name": "sepal length (cm)", "type": "double"}, {"name": "petal width (cm)", "type": "double"}])j";
    // The last input has no type, so there are three names and only two types. The type list can
    // be shorter than the name list.
    const QString inputs_short = R"j([{"name": "a", "type": "long"}, {"name": "b", "type": "long"}, {"name": "c"}])j";
    const QList<Case> cases = {
        {QJsonDocument(QJsonObject{{"inputs", inputs_ok}}).toJson(), {"sepal length (cm)", "petal width (cm)"},
         {"double", "double"}},
        {QJsonDocument(QJsonObject{{"inputs", inputs_short}}).toJson(), {"a", "b", "c"}, {"long", "long"}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        ModelConfig m;
        m.model_name = "Iris.csv Target";
        m.model_desc = "Flowers";
        m.target = "target";
        m.model_signature_json = c.signature;
        m.features_list = c.names;
        dialog->meta_model_conf = m;
        // An empty array stands for a model without a worksheet; the button must then stay hidden.
        // "UEs=" only has to be non-empty.
        dialog->prepare_ws_binary = c.names.isEmpty() ? QByteArray() : QByteArray("UEs=");
        // Displays what was put into the dialog's fields by hand, so no job is needed. It is
        // called three times on one dialog, and each call must replace the rows of the one before.
        dialog->_display_mlflow_model();
        EXPECT_EQ(dialog->features_list, c.names);
        EXPECT_EQ(dialog->features_types_list, c.types);
        EXPECT_EQ(dialog->feature_combo_list.size(), c.names.size());
        EXPECT_FALSE(ui.model_details_frame->isHidden());
        EXPECT_EQ(ui.open_model_ws_button->isHidden(), c.names.isEmpty());
        EXPECT_EQ(ui.model_name_label->text(), "Iris.csv Target");
        EXPECT_EQ(ui.predicted_label_name_line_edit->text(), "target");
        EXPECT_EQ(dialog->size(), QSize(600, 280 + 30 * int(c.names.size())));
    }
    // features_list is still empty from the last case, so the one row that appears can only come
    // from the signature.
    dialog->meta_model_conf->model_signature_json = "{\"inputs\": \"[{\\\"name\\\": \\\"sepal length (cm)\\\", \\\"type\\\": \\\"double\\\"}]\"}";
    dialog->_display_mlflow_model();
    EXPECT_EQ(dialog->get_selected_features(), QStringList{"sepal length (cm)"});
    dialog->meta_model_conf->model_signature_json = "not json";
    // An unreadable signature throws, while the empty one in the cases above simply gives no rows.
    EXPECT_THROW(dialog->_display_mlflow_model(), halvoracore::HLVException);
}

TEST_F(PredictDialogTest, MetadataOutcomesTheDialogIsHanded) {
    auto& ui = *open()->ui;
    ui.model_location_combo->setCurrentText("Local computer");
    ui.model_location_combo->setCurrentText("MLflow model registry");
    // Plays a fetch that has ended without starting its thread: the result is filled in, the
    // dialog is made to hold the job, the Load button is disabled as during a fetch, and then the
    // finish handler is called. The job has to be held first, because the handler ignores one the
    // dialog does not hold.
    const auto hand = [&](const halvoracore::OPResult& r, std::optional<ModelConfig> c) {
        auto* job = new GetModelMetaThread(win.get(), ctx.get(), nullptr, "models:/Iris/1");
        job->op_result = r;
        job->model_conf = c;
        job->prepare_ws_binary = QByteArray("UEs=");
        dialog->get_model_meta_thread = job;
        ui.load_model_button->setEnabled(false);
        dialog->_get_model_meta_finished(job);
    };
    // A failure is shown and changes no details.
    hand(halvoracore::OPResult::make_error("No model named Iris", "in the node's store"), std::nullopt);
    EXPECT_TRUE(ui.load_model_button->isEnabled());
    EXPECT_EQ(box_msgs(), QStringList{"No model named Iris"});
    EXPECT_TRUE(ui.model_details_frame->isHidden());
    // The failed job did carry a worksheet, but the dialog must not take it over.
    EXPECT_FALSE(dialog->prepare_ws_binary);
    // A success without a configuration says so, instead of showing nothing.
    boxes.clear();
    hand(halvoracore::OPResult::make_success(), std::nullopt);
    EXPECT_TRUE(ui.load_model_button->isEnabled());
    EXPECT_EQ(box_msgs(), QStringList{"The node sent no model configuration"});
    EXPECT_TRUE(ui.model_details_frame->isHidden());
    // A job the dialog no longer holds is not heard.
    boxes.clear();
    auto* stale = new GetModelMetaThread(win.get(), ctx.get(), nullptr, "models:/Old/1");
    stale->op_result = halvoracore::OPResult::make_error("stale");
    dialog->_get_model_meta_finished(stale);
    EXPECT_TRUE(boxes.boxes().isEmpty());
    // The dialog never held this job, so the test has to delete it.
    delete stale;
    // Nor is the fetch of a location the user has left.
    QPointer<GetModelMetaThread> left = new GetModelMetaThread(win.get(), ctx.get(), nullptr, "models:/Left/1");
    left->op_result = halvoracore::OPResult::make_error("left behind");
    dialog->get_model_meta_thread = left.data();
    ui.load_model_button->setEnabled(false);
    // Changing the location gives up the running fetch: the dialog lets go of the job and enables
    // the Load button again.
    ui.model_location_combo->setCurrentText("Local computer");
    EXPECT_TRUE(ui.load_model_button->isEnabled());
    EXPECT_TRUE(dialog->get_model_meta_thread.isNull());
    // The switch may have deleted the job already, so it is handed in only if it still exists.
    // Either way no box may appear.
    if (left) dialog->_get_model_meta_finished(left);
    EXPECT_TRUE(boxes.boxes().isEmpty());
    ui.model_location_combo->setCurrentText("MLflow model registry");
    // The copies, not the job, serve the worksheet button.
    ModelConfig c;
    c.model_name = "Iris";
    hand(halvoracore::OPResult::make_success(), c);
    // Deletes the job before the worksheet button is used, so a dialog that still read from the
    // job could not pass.
    delete dialog->get_model_meta_thread.data();
    EXPECT_FALSE(ui.model_details_frame->isHidden());
    EXPECT_FALSE(ui.open_model_ws_button->isHidden());
    QList<QString> opened;
    ctx->signals->connect_to_on_open_sheet_view([&](const QString&, const QString& n, bool) { opened << n; },
                                                win.get());
    ui.open_model_ws_button->click();
    EXPECT_EQ(opened, QList<QString>{"prepare Iris"});
}

// A plain TEST without the fixture, so it makes its own window and context. The window is declared
// first because the context takes its address, and it is therefore destroyed last.
TEST(ModelJobs, WithoutANodeTheyFailAndKeepNoResult) {
    FixtureWindow win;
    RuntimeContext ctx(&win);
    auto* meta = new GetModelMetaThread(&win, &ctx, nullptr, "models:/Iris/1");
    // Before it runs, a job reports an unknown result, which is neither success nor failure.
    EXPECT_TRUE(meta->op_result.is_unknown());
    EXPECT_TRUE(meta->mlflow_tracking_uri.isNull());
    EXPECT_FALSE(meta->model_conf);
    EXPECT_FALSE(meta->prepare_ws_binary);
    auto* search = new SearchModelsThread(&win, &ctx, nullptr);
    for (QThread* job : {static_cast<QThread*>(meta), static_cast<QThread*>(search)}) {
        job->start();
        // The limit of ten seconds turns a job that hangs into a failed test.
        ASSERT_TRUE(job->wait(10000));
    }
    EXPECT_FALSE(meta->op_result.success);
    EXPECT_FALSE(meta->model_conf);
    EXPECT_FALSE(meta->prepare_ws_binary);
    EXPECT_FALSE(search->op_result.success);
    EXPECT_FALSE(search->model_search_results);
    // Delivers what the finished threads have queued while the window and the context still exist.
    QCoreApplication::processEvents();
}

TEST_F(PredictDialogTest, AClosedTabEndsItsS3PickAndTheDialogNeverComesBack) {
    QList<ExploreTaskPtr> tasks;
    QList<std::pair<ExploreTaskPtr, ExploreResultPtr>> finished;
    QList<int> shown_tabs;
    ctx->signals->connect_to_on_start_explore_task(
        [&](const QVariant& v) { tasks << v.value<ExploreTaskPtr>(); }, win.get());
    ctx->signals->connect_to_on_explore_task_finished(
        [&](const QVariant& t, const QVariant& r) {
            finished << std::make_pair(t.value<ExploreTaskPtr>(), r.value<ExploreResultPtr>());
        },
        win.get());
    ctx->signals->connect_to_on_display_tab([&](int id) { shown_tabs << id; }, win.get());
    // A plain pointer, because deleting the owner in the middle of the test is the event being
    // tested.
    auto* owner = new QObject;
    // Created directly, since open() passes no owner.
    dialog = HLVDialog::create<PredictDialog>(win.get(), ctx.get(), nullptr, 7, QStringList{"Age"},
                                              [this](PredictDialog* d) { ok_calls << d; }, QString(), owner);
    dialog->ui->model_location_combo->setCurrentText("S3");
    dialog->show();
    dialog->ui->pick_model_path_tool_button->click();
    ASSERT_EQ(tasks.size(), 1);
    delete owner;
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0].first, tasks[0]);
    // Deleting the owner reports the same task as finished with a cancelled result, so the Explore
    // tab is not left waiting for a pick nobody wants.
    EXPECT_TRUE(finished[0].second->cancelled);
    // A late answer from the Explore tab: no tab shown, no modal run, no callback.
    bool reopened = false;
    // A guard against hanging: if the late answer did run the dialog modally, this would note it
    // and reject the dialog. The timer has no context object, so it fires even when the dialog is
    // gone, and it checks the pointer first.
    QTimer::singleShot(0, [&] {
        if (dialog && dialog->isVisible()) {
            reopened = true;
            dialog->reject();
        }
    });
    auto picked = std::make_shared<ExploreResult>();
    // The task still holds its handler after the tab is gone, so the handler must cope with a call
    // that comes too late.
    tasks[0]->task_complete_handler(tasks[0], picked);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(reopened);
    EXPECT_TRUE(shown_tabs.isEmpty());
    EXPECT_TRUE(ok_calls.isEmpty());
    EXPECT_TRUE(dialog.isNull());
}
