/*
 * Drives the form for a relational database connection: it builds the connection and query
 * sections on first display, turns what is typed there into validated settings, tests the
 * connection on a thread and writes a starter query in the database's dialect. The button handlers
 * use the widgets unchecked, so the sections must exist before they run. Typed values reach
 * conn_conf through update_conn_conf(), which replaces it only when validation passes, and
 * get_conn_conf() hands the result on. test_relational_conn_thread is both the handle of the test
 * and the mark that one is running, until the finish handler clears it.
 */
#include "sql_sources/relational_explorer.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <optional>

#include <halvoracore/node_api/api_def.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>

#include "common_widgets/hlv_sql_text_edit.h"
#include "fold_box/collapsible_box.h"
#include "peek_panel/preview_manager.h"
#include "sql_sources/relational_widget.h"
#include "sql_sources/sql_query_widget.h"

using namespace halvoracore;

TestRelationalConnThread::TestRelationalConnThread(QObject* parent, RuntimeContext* runtime_context,
                                                   APIManager* api_manager,
                                                   IExploreConnections::WebSocketClientPtr webs_client,
                                                   ConnConfPtr conn_conf, FinishHandler on_finished,
                                                   const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      api_manager(api_manager),
      webs_client(std::move(webs_client)),
      conn_conf(std::move(conn_conf)) {}

// Leaves its outcome in op_result, which the explorer's finish handler reads; a missing client
// becomes an ordinary error result there.
void TestRelationalConnThread::_run() {
    if (!webs_client) {
        op_result = OPResult::make_error(QStringLiteral("Does not have an active Cloud Node connection."));
        return;
    }
    TestRelationalConnRequest request;
    // The password travels as a reference; the manager adds it at sending.
    request.conn_conf = conn_conf->to_dict(false).to_map();
    op_result = api_manager->get_op_result(webs_client, request);
}

RelationalExplorer::RelationalExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                       PreviewManager* preview_manager, APIManager* api_manager,
                                       RuntimeContext* runtime_context, ExploreTaskPtr explore_task,
                                       ConnConfClass conn_conf_class)
    : IExploreConnections(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                          std::move(explore_task)),
      conn_conf_class(std::move(conn_conf_class)) {
    // this-> is needed: the parameter of the same name hides the member and has already been moved
    // from.
    conn_conf = this->conn_conf_class();
}

RelationalExplorer::~RelationalExplorer() {
    // A test still running ends on its own; its handler must not come here.
    if (test_relational_conn_thread) test_relational_conn_thread->on_finished_handler = nullptr;
}

void RelationalExplorer::create_widgets_and_event_handlers() {
    // Repeated calls build nothing new, so typed values survive and the buttons are connected
    // once.
    if (widget_box) return;
    if (name.isEmpty() && get_name().isEmpty())
        throw AssertionError(QStringLiteral("A database explorer needs its kind's name before its sections"));
    widget_box = new CollapsibleBox(parent_widget, get_name() + " Connection");
    widget = new RelationalWidget(parent_widget, conn_conf);
    // Qt moves the holder's layout, widgets included, into the section; the
    // holder keeps only the form's record and is never shown.
    widget_box->setContentLayout(widget->layout());
    widget->hide();
    parent_v_layout->insertWidget(0, widget_box, 0, Qt::AlignTop);

    sql_query_widget_box = new CollapsibleBox(parent_widget, QStringLiteral("SQL Query"));
    sql_query_widget = new SQLQueryWidget(parent_widget, conn_conf, explore_task);
    sql_query_widget->setObjectName(QStringLiteral("sql_query_widget"));
    // conn_type picks the dialect here, once, so it must be set before the sections are built.
    // Showing the form again later does not rewrite the query.
    sql_query_widget->sql_query_text_edit->setPlainText(get_sample_sql());
    sql_query_v_layout = new QVBoxLayout();
    sql_query_v_layout->setObjectName(QStringLiteral("sql_query_v_layout"));
    sql_query_v_layout->setContentsMargins(15, 5, 10, 0);
    sql_query_v_layout->addWidget(sql_query_widget);
    sql_query_widget_box->setContentLayout(sql_query_v_layout);
    // Stretch 1 against the connection section's 0 gives the spare height to the query section.
    parent_v_layout->insertWidget(1, sql_query_widget_box, 1, Qt::AlignTop);

    // The widget passed as context ends the connection when it is destroyed.
    QObject::connect(widget->ui->test_connection_button, &QPushButton::clicked, widget,
                     guard([this](bool) { _on_test_connection(); }));
    QObject::connect(sql_query_widget->run_query_button, &QPushButton::clicked, sql_query_widget,
                     guard([this](bool) { _on_run_query(); }));
}

void RelationalExplorer::display() {
    if (!widget_box) create_widgets_and_event_handlers();
    widget_box->setVisible(true);
    widget_box->expand_layout();
    // Without a task only the connection section is opened; the query section and target table
    // fields stay as they were.
    if (!explore_task) return;
    // Loading needs a query and no target table; saving needs a target table and no query.
    if (explore_task->mode == ExploreMode::LOAD) {
        sql_query_widget_box->setVisible(true);
        sql_query_widget_box->expand_layout();
        widget->ui->target_table_label->hide();
        widget->ui->target_table_line_edit->hide();
    } else if (explore_task->mode == ExploreMode::SAVE) {
        sql_query_widget_box->setVisible(false);
        sql_query_widget_box->expand_layout();
        widget->ui->target_table_label->show();
        widget->ui->target_table_line_edit->show();
        // Each display in save mode puts in a new name, replacing any typed one: 9 March 2024 at
        // 14:05:07 gives table_240309_140507.
        widget->ui->target_table_line_edit->setText("table_" +
                                                    QDateTime::currentDateTime().toString("yyMMdd_HHmmss"));
    }
}

void RelationalExplorer::hide() {
    preview_manager->hide();
    // The sections may not exist yet, as hiding can come before the first display.
    if (widget_box) {
        widget_box->collapse_layout();
        widget_box->setVisible(false);
    }
    if (sql_query_widget_box) {
        sql_query_widget_box->collapse_layout();
        sql_query_widget_box->setVisible(false);
    }
}

// Returns two empty strings on success, otherwise the field's label and the error. Callers must
// test the second string, since the first only serves the message.
std::pair<QString, QString> RelationalExplorer::update_conn_conf() {
    QVariantMap values;
    // Each line edit carries its setting's key in the field_name property, which ties the form to
    // the settings without naming fields here. If two edits shared a key, the later one would win.
    if (widget)
        for (QLineEdit* edit : widget->ui->dynamic_field_line_edits)
            values.insert(edit->property("field_name").toString(), edit->text());
    const QString sql = sql_query_widget ? sql_query_widget->sql_query_text_edit->toPlainText() : QString();
    // Filling a new object keeps conn_conf untouched when validation fails, and settings absent
    // from the form start from what the factory gives.
    std::shared_ptr<RelationalConnConf> fresh = conn_conf_class();
    fresh->sql_query = sql;
    for (auto it = values.cbegin(); it != values.cend(); ++it) fresh->set_value(it.key(), it.value().toString());
    const auto [field_name, error] = fresh->validate(false);
    // Set after validate(), so the table name is not part of that check. An empty box leaves the
    // new object's own value.
    if (widget && !widget->ui->target_table_line_edit->text().isEmpty())
        fresh->target_table_name = widget->ui->target_table_line_edit->text();
    // Kept for later: the password's reference is written to the store's file.
    if (widget) fresh->persist_credentials = widget->ui->save_for_future_use_check_box->isChecked();
    if (!error.isEmpty()) {
        QString shown = field_name;
        // Swaps the internal field name for the label the user sees. With no match, no UI entry or
        // an empty label, the internal name is shown.
        for (const ConnConfField& field : conn_conf->fields()) {
            if (field.name != field_name) continue;
            const std::optional<UIMap> ui_map = field.ui_map();
            if (!ui_map) continue;
            if (!ui_map->visible_name.isEmpty()) shown = ui_map->visible_name;
            break;
        }
        return {shown, error};
    }
    // The pointer is replaced and the old object left alone, so a running test keeps the settings
    // it was started with.
    conn_conf = fresh;
    return {QString(), QString()};
}

// Gives either the settings and an empty string, or null and the message. The message has already
// been shown by then, so callers can just stop.
std::pair<IExploreConnections::ConnConfPtr, QString> RelationalExplorer::get_conn_conf() {
    const auto [field, error] = update_conn_conf();
    if (error.isEmpty()) return {conn_conf, QString()};
    const QString msg = field + " field is not valid.\nError: " + error;
    msg_box.error(msg, QString(), QString(), true);
    return {nullptr, msg};
}

void RelationalExplorer::_on_run_query() {
    logger->debug("Query: " + sql_query_widget->sql_query_text_edit->toPlainText());
    get_preview_data();
}

void RelationalExplorer::_on_test_connection() {
    // Only a direct call gets here while a test runs: the button is disabled.
    if (test_relational_conn_thread) return;
    logger->debug("Testing connection for " + name);
    QPushButton* button = widget->ui->test_connection_button;
    button->setEnabled(false);
    // Enabled again on every way out but a started test, a raised error included.
    struct Reenable {
        QPushButton* button;
        bool started = false;
        ~Reenable() {
            if (!started) button->setEnabled(true);
        }
    } reenable{button};
    auto [conf, error] = get_conn_conf();
    if (!error.isEmpty() || !conf) return;
    WebSocketClientPtr client = get_explore_webs_client();
    if (!client) return;
    // The handler captures this, which is why the destructor clears it while a test is pending.
    test_relational_conn_thread = new TestRelationalConnThread(parent_widget, runtime_context, api_manager, client,
                                                               conf, [this]() { _on_test_connection_finished(); });
    test_relational_conn_thread->start();
    reenable.started = true;
}

void RelationalExplorer::_on_test_connection_finished() {
    TestRelationalConnThread* thread = test_relational_conn_thread;
    // Runs on every way out, after the message call has returned. Until then the thread object
    // must live, because result refers into it. deleteLater() leaves the deletion to the event
    // loop, so the thread is not destroyed inside its own callback.
    struct Reset {
        RelationalExplorer* self;
        ~Reset() {
            if (self->test_relational_conn_thread) self->test_relational_conn_thread->deleteLater();
            self->test_relational_conn_thread = nullptr;
            if (self->widget) self->widget->ui->test_connection_button->setEnabled(true);
        }
    } reset{this};
    if (!thread) return;
    const OPResult& result = thread->op_result;
    if (result.success)
        msg_box.information(QStringLiteral("Connection Successful."));
    else
        msg_box.error("Connection error.\n" + result.msg, "\n" + result.details, QString(), true);
}

namespace {

enum class Quoting {
    DOTTED_PARTS,  // each dotted part that is not a plain name on its own
    WHOLE_NAME,    // the whole text as one name (an index) unless plain
    ALWAYS,        // the whole text, plain or not
};

enum class RowLimit {
    LIMIT_LOWER,  // "select * \nfrom T \n-- where col1 > 1 and col2 > 2 \nlimit R"
    LIMIT_UPPER,  // the same in capitals
    TOP,          // "SELECT TOP R * \nFROM T \n-- WHERE col1 > 1 AND col2 > 2 "
    ROWNUM,       // "SELECT  * \nFROM T \nWHERE ROWNUM <= R "
    NONE,         // "SELECT  * \nFROM T  "
};

// What each kind's sample query differs in; a kind not listed writes the
// first row's.
struct SampleStyle {
    HLVConn kind;
    // Used when the caller names no table. It passes through the same quoting: public.sales splits
    // into two plain parts and comes out unchanged.
    const char* table;
    char open, close;
    Quoting quoting;
    RowLimit limit;
};

// The first row must stay first, as it is also the fallback.
constexpr SampleStyle sample_styles[] = {
    {HLVConn::POSTGRESQL, "table1", '"', '"', Quoting::DOTTED_PARTS, RowLimit::LIMIT_LOWER},
    {HLVConn::MYSQL, "table1", '`', '`', Quoting::DOTTED_PARTS, RowLimit::LIMIT_LOWER},
    {HLVConn::SQLITE, "table1", '"', '"', Quoting::DOTTED_PARTS, RowLimit::LIMIT_LOWER},
    {HLVConn::CUSTOM_DB, "table1", '"', '"', Quoting::DOTTED_PARTS, RowLimit::LIMIT_LOWER},
    {HLVConn::REDSHIFT, "public.sales", '"', '"', Quoting::DOTTED_PARTS, RowLimit::LIMIT_UPPER},
    {HLVConn::SNOWFLAKE, "ITEM", '"', '"', Quoting::DOTTED_PARTS, RowLimit::LIMIT_UPPER},
    {HLVConn::MSSQL, "user_details", '[', ']', Quoting::DOTTED_PARTS, RowLimit::TOP},
    {HLVConn::ORACLE, "user_details", '"', '"', Quoting::DOTTED_PARTS, RowLimit::ROWNUM},
    {HLVConn::HIVE_HADOOP, "student", '`', '`', Quoting::DOTTED_PARTS, RowLimit::NONE},
    {HLVConn::ATHENA, "userdata2_parquet", '"', '"', Quoting::DOTTED_PARTS, RowLimit::NONE},
    {HLVConn::ELASTIC_SEARCH, "", '"', '"', Quoting::ALWAYS, RowLimit::NONE},
    {HLVConn::AWS_ELASTIC_SEARCH, "books", '"', '"', Quoting::WHOLE_NAME, RowLimit::NONE},
};

const SampleStyle& sample_style(const std::optional<HLVConn>& kind) {
    // An empty optional equals no row's kind, so an unset kind also gets the first row.
    for (const SampleStyle& s : sample_styles)
        if (s.kind == kind) return s;
    return sample_styles[0];
}

// The table name in the dialect's identifier quotes (plain names stay as
// typed where the quoting allows), so a listed name can never end the query
// early.
QString quoted_table(const QString& table, QChar open, QChar close, Quoting quoting) {
    // Plain means a letter or underscore, then letters, digits or underscores. With double quotes,
    // public.my table becomes public."my table" by dotted parts, but "public.my table" as a whole
    // name, since the dot itself is not plain.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    const QStringList parts = quoting == Quoting::DOTTED_PARTS ? table.split('.') : QStringList{table};
    QStringList out;
    for (const QString& part : parts) {
        if (quoting != Quoting::ALWAYS && plain.match(part).hasMatch()) {
            out << part;
            continue;
        }
        QString inner = part;
        // Doubling the closing quote makes it part of the name: with square brackets, a]b becomes
        // [a]]b]. The opening bracket needs no such care.
        inner.replace(close, QString(close) + close);
        out << open + inner + close;
    }
    return out.join('.');
}

}  // namespace

QString RelationalExplorer::get_sample_sql(const QString& table_name, int total_rows) const {
    const SampleStyle& style = sample_style(conn_type);
    // Only a null name selects the style's sample table; an empty but non-null one is quoted as
    // given.
    const QString table = quoted_table(table_name.isNull() ? QString::fromLatin1(style.table) : table_name,
                                       QLatin1Char(style.open), QLatin1Char(style.close), style.quoting);
    const QString rows = QString::number(total_rows);
    switch (style.limit) {
        case RowLimit::LIMIT_LOWER:
            // The line break before limit is essential, because the -- comment would otherwise
            // swallow the limit.
            return "select * \nfrom " + table + " \n-- where col1 > 1 and col2 > 2 \nlimit " + rows;
        case RowLimit::LIMIT_UPPER:
            return "SELECT * \nFROM " + table + " \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT " + rows;
        case RowLimit::TOP:
            // For dbo.order items and 50 rows this gives SELECT TOP 50 * from dbo.[order items].
            // The limit comes first, so the query can end in a comment.
            return "SELECT TOP " + rows + " * \nFROM " + table + " \n-- WHERE col1 > 1 AND col2 > 2 ";
        case RowLimit::ROWNUM:
            return "SELECT  * \nFROM " + table + " \nWHERE ROWNUM <= " + rows + " ";
        // These kinds get no row limit, so total_rows has no effect on their text.
        case RowLimit::NONE:
            break;
    }
    return "SELECT  * \nFROM " + table + "  ";
}
