/*
 * Lets another process drive this Qt Widgets application over a local socket, with one JSON object
 * per line in each direction. Lines are queued on arrival and served from the event loop. A
 * handler looks up its widget, action or model index, checks it, and either answers directly or
 * leaves an `act` callback that runs after the reply is written. That order matters: a click or
 * key may open a modal dialog whose event loop runs inside the callback, and later requests are
 * then served from that loop. A failed check throws Refused, which becomes an error reply without
 * a callback.
 */
#include "drive/drive_server.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocalServer>
#include <QMainWindow>
#include <QLocalSocket>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <QUrlQuery>
#include <QWebEngineView>
#include <deque>
#include <functional>

namespace drive {
namespace {

// A failed request: its text is the reply's "error".
struct Refused {
    // Shown to the client as it stands, so it should name the widget, item or value that was asked
    // for.
    QString text;
};

// Being noreturn, it can stand as the last statement of a function that returns a value, as in
// column_index and handle_. The throw is caught in serve_next_, so it must happen while the
// request is being handled, before the reply goes out.
[[noreturn]] void refuse(const QString& text) { throw Refused{text}; }

// Takes out the mnemonic markers, so a label stored as "&Open" compares equal to "Open". Each
// ampersand goes, so the text a client asks for must be written without them.
QString plain(QString text) { return text.remove(QLatin1Char('&')); }

// The wording follows the choice try_find makes: a request that has "name" is looked up by name,
// and one without it by button text.
QString describe_name(const QJsonObject& req) {
    return req.contains("name") ? req.value("name").toString() : "text '" + req.value("text").toString() + "'";
}

// Searches through the top-level widgets, as the holder is a descendant of one of them. Null means
// the window has not been built yet, and callers must check for that.
QTabWidget* tab_holder() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* holder = top->findChild<QTabWidget*>(QStringLiteral("tab_holder"))) return holder;
    return nullptr;
}

// Takes the first QMainWindow among the top-level widgets, shown or not; null if there is none.
QMainWindow* main_window() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* w = qobject_cast<QMainWindow*>(top)) return w;
    return nullptr;
}

// The page of tab id: the holder's own page of that name first, as a tab
// that builds its own page leaves the stock one of the same name behind.
QWidget* tab_page(QTabWidget* holder, int tab) {
    if (!holder) return nullptr;
    // With tab 3 the name is "tabwidget_3". Only pages now in the holder are compared in the loop;
    // the search below it also reaches descendants that are not pages.
    const QString name = QString("tabwidget_%1").arg(tab);
    for (int i = 0; i < holder->count(); ++i)
        if (holder->widget(i)->objectName() == name) return holder->widget(i);
    return holder->findChild<QWidget*>(name);
}

// The id in the current page's name "tabwidget_<id>", or -1.
int current_tab_id() {
    QTabWidget* holder = tab_holder();
    if (!holder || !holder->currentWidget()) return -1;
    // Static, so the pattern is compiled once. "tabwidget_12" gives 12, while a page with another
    // kind of name gives -1. This id comes from the name and need not equal the tab's position.
    static const QRegularExpression re(QStringLiteral("^tabwidget_(\\d+)$"));
    const auto m = re.match(holder->currentWidget()->objectName());
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Decides where a lookup starts. With no scope given, an open modal dialog is the sole root, as it
// is what a user could reach; naming another scope looks past it. The order of the roots counts,
// since later steps keep it when they choose between equal matches.
QList<QWidget*> scope_roots(const QJsonObject& req) {
    const QString scope = req.value("scope").toString();
    QList<QWidget*> roots;
    // An empty scope gets here only while a modal dialog is open, so the refusal below answers an
    // explicit "modal" without a dialog.
    if (scope == "modal" || (scope.isEmpty() && QApplication::activeModalWidget())) {
        if (QWidget* modal = QApplication::activeModalWidget()) roots << modal;
        else refuse("no modal dialog is open");
        return roots;
    }
    if (scope == "tab") {
        QTabWidget* holder = tab_holder();
        if (!holder || !holder->currentWidget()) refuse("no tab is open");
        roots << holder->currentWidget();
        return roots;
    }
    // The main window goes first, even while hidden, so its widgets win over those of other
    // windows. Hidden windows besides it are added just for scope "all".
    if (QMainWindow* w = main_window()) roots << w;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (!roots.contains(top) && (scope == "all" || top->isVisible())) roots << top;
    return roots;
}

// Resolves one path segment below a root, the root itself included. "@QTableView" goes by class
// and also takes subclasses, because inherits() walks up the class chain; a segment without "@"
// must equal the object name.
QList<QWidget*> matches_in(QWidget* root, const QString& segment) {
    QList<QWidget*> out;
    if (segment.startsWith('@')) {
        const QByteArray cls = segment.mid(1).toLatin1();
        if (root->inherits(cls)) out << root;
        for (QWidget* w : root->findChildren<QWidget*>())
            if (w->inherits(cls)) out << w;
    } else {
        if (root->objectName() == segment) out << root;
        out << root->findChildren<QWidget*>(segment);
    }
    return out;
}

// Takes the first visible widget and falls back to the first hidden one, so a result may well be
// hidden. Handlers that need a usable widget call require_usable afterwards. An empty list gives
// null.
QWidget* prefer_visible(const QList<QWidget*>& found) {
    for (QWidget* w : found)
        if (w->isVisible()) return w;
    return found.isEmpty() ? nullptr : found.first();
}

// Compares the whole label, apart from mnemonic markers and outer blanks, and without regard to
// other widget types. If several buttons carry the text, a visible one wins over a hidden one
// found earlier.
QWidget* find_button_by_text(const QList<QWidget*>& roots, const QString& text) {
    QList<QWidget*> found;
    for (QWidget* root : roots)
        for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
            if (plain(b->text()).trimmed() == text.trimmed()) found << b;
    return prefer_visible(found);
}

// Looks a widget up and returns null when there is none, so a client can poll for something that
// is yet to appear. A name is a path: "settings/@QLineEdit" first collects the widgets named
// "settings" under the roots, then the line edits inside those. Levels in between may be skipped,
// as each segment searches all descendants.
QWidget* try_find(const QJsonObject& req) {
    const QList<QWidget*> roots = scope_roots(req);
    if (!req.contains("name")) return find_button_by_text(roots, req.value("text").toString());
    const QStringList path = req.value("name").toString().split('/', Qt::SkipEmptyParts);
    if (path.isEmpty()) refuse("an empty widget name");
    QList<QWidget*> current = roots;
    for (const QString& segment : path) {
        QList<QWidget*> next;
        // A dialog whose parent is the main window can be both a root and a descendant of another
        // root, so the same widget may turn up twice. The contains test keeps the first occurrence
        // and with it the order of the roots.
        for (QWidget* root : current)
            for (QWidget* w : matches_in(root, segment))
                if (!next.contains(w)) next << w;
        // Visible candidates first, so a later segment searches them first.
        std::stable_partition(next.begin(), next.end(), [](QWidget* w) { return w->isVisible(); });
        current = next;
        if (current.isEmpty()) return nullptr;
    }
    return prefer_visible(current);
}

// The strict form of try_find: a missing widget ends the request with an error, so callers need no
// null check.
QWidget* find(const QJsonObject& req) {
    QWidget* w = try_find(req);
    if (!w) refuse("no widget " + describe_name(req));
    return w;
}

// The type is checked on the one widget that find chose. If another type answers to the name
// first, the request is refused rather than searched further; a path that ends in an "@Class"
// segment avoids that.
template <class T>
T* find_as(const QJsonObject& req, const char* what) {
    QWidget* w = find(req);
    auto* t = qobject_cast<T*>(w);
    if (!t) refuse(describe_name(req) + " is a " + w->metaObject()->className() + ", not " + what);
    return t;
}

// Reads the top-level rows the model has loaded so far, without fetching more or going into
// children. A null model gives an empty list.
QStringList model_texts(QAbstractItemModel* model, int column = 0) {
    QStringList out;
    if (!model) return out;
    for (int r = 0; r < model->rowCount(); ++r) out << model->index(r, column).data().toString();
    return out;
}

// The rows a tree shows through its open folders (scrolled into view or
// not), top down, each indented by two blanks per level.
QStringList shown_rows(QTreeView* tree) {
    QStringList out;
    QAbstractItemModel* model = tree->model();
    if (!model) return out;
    // A std::function, because the lambda has to call itself. A hidden row is skipped together
    // with its subtree, and children are visited only below an expanded row. An open "Reports"
    // holding "May" gives "Reports" and then "  May".
    std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent, int depth) {
        for (int r = 0; r < model->rowCount(parent); ++r) {
            const QModelIndex i = model->index(r, 0, parent);
            if (tree->isRowHidden(r, parent)) continue;
            out << QString(depth * 2, QLatin1Char(' ')) + i.data().toString();
            if (tree->isExpanded(i)) walk(i, depth + 1);
        }
    };
    // Starts from the view's root index rather than the model's, so a tree set to show one branch
    // lists that branch alone.
    walk(tree->rootIndex(), 0);
    return out;
}

// Gives the text a user would associate with the widget, by trying the known types in turn. An
// item view answers with its current item, which is empty when there is none, and other types fall
// back to the window title.
QString widget_text(QWidget* w) {
    if (auto* x = qobject_cast<QLabel*>(w)) return x->text();
    // A secret field answers what the window shows of it: the mask.
    if (auto* x = qobject_cast<QLineEdit*>(w)) return x->echoMode() == QLineEdit::Normal ? x->text() : x->displayText();
    if (auto* x = qobject_cast<QAbstractButton*>(w)) return plain(x->text());
    if (auto* x = qobject_cast<QComboBox*>(w)) return x->currentText();
    if (auto* x = qobject_cast<QPlainTextEdit*>(w)) return x->toPlainText();
    if (auto* x = qobject_cast<QTextEdit*>(w)) return x->toPlainText();
    if (auto* x = qobject_cast<QAbstractSpinBox*>(w)) return x->text();
    if (auto* x = qobject_cast<QGroupBox*>(w)) return x->title();
    if (auto* x = qobject_cast<QTabWidget*>(w)) return x->tabText(x->currentIndex());
    if (auto* x = qobject_cast<QAbstractItemView*>(w)) return x->currentIndex().data().toString();
    return w->windowTitle();
}

// The common picture of a widget in replies. Keys that make sense for some types only, such as
// "checked", "items" or "title", are left out elsewhere, so a client must test for them. Handlers
// that leave an act call this before the act runs, so their reply shows the state before the
// change.
QJsonObject describe(QWidget* w) {
    QJsonObject o{{"found", true},
                  {"class", w->metaObject()->className()},
                  {"name", w->objectName()},
                  {"visible", w->isVisible()},
                  {"enabled", w->isEnabled()},
                  {"text", widget_text(w)}};
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isCheckable()) o["checked"] = b->isChecked();
    if (auto* g = qobject_cast<QGroupBox*>(w); g && g->isCheckable()) o["checked"] = g->isChecked();
    if (auto* c = qobject_cast<QComboBox*>(w)) o["items"] = QJsonArray::fromStringList(model_texts(c->model(), c->modelColumn()));
    if (auto* v = qobject_cast<QAbstractItemView*>(w)) {
        // Tables carry no "items" here; their contents are read in portions through the grid
        // request.
        if (!qobject_cast<QTableView*>(w)) o["items"] = QJsonArray::fromStringList(model_texts(v->model()));
        if (auto* t = qobject_cast<QTreeView*>(w)) o["shown"] = QJsonArray::fromStringList(shown_rows(t));
        QStringList selected;
        // A selected row in a tree or list holds one index per column, so column 0 alone counts
        // and the row is named once. In a table single cells can be selected, so there each
        // selected cell is listed.
        if (v->selectionModel())
            for (const QModelIndex& i : v->selectionModel()->selectedIndexes())
                if (i.column() == 0 || qobject_cast<QTableView*>(w)) selected << i.data().toString();
        o["selected"] = QJsonArray::fromStringList(selected);
    }
    if (w->isWindow()) o["title"] = w->windowTitle();
    return o;
}

// Reads a list such as "Ctrl+Shift", in either case, into Qt's flags. A missing or empty value
// gives no modifiers.
Qt::KeyboardModifiers modifiers_of(const QJsonObject& req) {
    Qt::KeyboardModifiers mods;
    for (const QString& m : req.value("modifiers").toString().toLower().split('+', Qt::SkipEmptyParts)) {
        if (m == "ctrl") mods |= Qt::ControlModifier;
        else if (m == "shift") mods |= Qt::ShiftModifier;
        else if (m == "alt") mods |= Qt::AltModifier;
        else refuse("unknown modifier '" + m + "'");
    }
    return mods;
}

// Qt counts the ancestors in both tests: a control on a tab page that is not showing is not
// visible, and one inside a disabled group is disabled. Handlers call this before they set an act,
// so the refusal still reaches the client.
void require_usable(QWidget* w, const QString& what) {
    if (!w->isVisible()) refuse(what + " is not visible");
    if (!w->isEnabled()) refuse(what + " is disabled");
}

// The menu request is an event of its own, apart from the mouse press and release. sendEvent is
// synchronous, so if the receiver opens its menu with exec(), this call returns only once that
// menu closes.
void send_context_menu(QWidget* target, const QPoint& pos) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, target->mapToGlobal(pos));
    QApplication::sendEvent(target, &event);
}

// A click as the mouse gives it, or the context menu a right click opens.
void click_at(QWidget* target, const QPoint& pos, const QString& how, Qt::KeyboardModifiers mods) {
    if (how == "context" || how == "right") {
        QTest::mouseClick(target, Qt::RightButton, mods, pos);
        send_context_menu(target, pos);
    } else if (how == "double") {
        // A double click is a click and then a second press as the double.
        QTest::mouseClick(target, Qt::LeftButton, mods, pos);
        QTest::mouseDClick(target, Qt::LeftButton, mods, pos);
    } else if (how.isEmpty() || how == "click") {
        QTest::mouseClick(target, Qt::LeftButton, mods, pos);
    } else {
        refuse("unknown click '" + how + "'");
    }
}

// Without a name it takes a table by class: in the modal dialog if one is open, otherwise on the
// current tab. A scope in the request overrides that choice. With a dialog open, {} searches the
// dialog and {"scope":"tab"} the page behind it.
QTableView* find_grid(const QJsonObject& req) {
    if (req.contains("name")) return find_as<QTableView>(req, "a grid");
    QJsonObject in_tab{{"name", "@QTableView"}, {"scope", "tab"}};
    if (QApplication::activeModalWidget() && req.value("scope").toString() != "tab") in_tab["scope"] = "modal";
    if (req.contains("scope")) in_tab["scope"] = req.value("scope");
    return find_as<QTableView>(in_tab, "a grid");
}

// Removes the up and down arrows a sorted column shows, and then the blank they leave, so "Price"
// followed by an arrow becomes "Price".
QString bare_header(QString text) {
    return text.remove(QChar(0x2191)).remove(QChar(0x2193)).trimmed();
}

// Turns a client's column, or row for the vertical header, into a section number. A JSON number is
// a position counted from 0, while a string is header text: 3 means the fourth section and "3" the
// one labelled 3. With equal labels the first section wins.
int column_index(QAbstractItemModel* model, const QJsonValue& column, Qt::Orientation orientation) {
    const int count = orientation == Qt::Horizontal ? model->columnCount() : model->rowCount();
    if (column.isDouble()) {
        const int i = column.toInt();
        if (i < 0 || i >= count) refuse(QString("no section %1").arg(i));
        return i;
    }
    const QString text = column.toString();
    // Exact labels are tried over all sections first, so a header that matches as it stands wins
    // over one that matches only without its arrow.
    for (int i = 0; i < count; ++i)
        if (model->headerData(i, orientation).toString() == text) return i;
    // A sorted column's header carries its arrow.
    for (int i = 0; i < count; ++i)
        if (bare_header(model->headerData(i, orientation).toString()) == text) return i;
    refuse("no column '" + text + "'");
}

// Accepts either a full object name, looked for across all windows, or the short name that the
// actions request reports, looked for on one tab. The full name is tried first and needs no tab.
QAction* find_action(const QJsonObject& req) {
    const QString name = req.value("name").toString();
    QList<QAction*> all;
    for (QWidget* top : QApplication::topLevelWidgets())
        for (QAction* a : top->findChildren<QAction*>())
            if (!all.contains(a)) all << a;
    for (QAction* a : all)
        if (a->objectName() == name) return a;
    const int tab = req.contains("tab") ? req.value("tab").toInt() : current_tab_id();
    // What a user can reach first (enabled, shown), then toolbar entries
    // before menu entries.
    const QRegularExpression re(QStringLiteral("^(toolbar_|both_)?(popup_)?.*action_tab_%1_[a-z_]*__%2$")
                                    .arg(tab)
                                    .arg(QRegularExpression::escape(name)));
    QList<QAction*> found;
    for (QAction* a : all)
        if (re.match(a->objectName()).hasMatch()) found << a;
    // The lowest rank wins. An enabled but hidden popup entry scores 0 + 2 + 1 = 3 and so comes
    // before a shown but disabled toolbar entry, which scores 4. The stable sort leaves ties in
    // the order they were found.
    const auto rank = [](QAction* a) {
        return (a->isEnabled() ? 0 : 4) + (a->isVisible() ? 0 : 2) + (a->objectName().startsWith("popup_") ? 1 : 0);
    };
    std::stable_sort(found.begin(), found.end(), [&](QAction* a, QAction* b) { return rank(a) < rank(b); });
    if (found.isEmpty()) refuse(QString("no action '%1' on tab %2").arg(name).arg(tab));
    return found.first();
}

// Depth first through the rows the model holds already: the first item whose
// text and its parents' texts end with the path.
QModelIndex find_item_anywhere(QAbstractItemModel* model, const QModelIndex& parent, const QStringList& path,
                               int column) {
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex i = model->index(r, column, parent);
        if (i.data().toString() == path.last()) {
            bool fits = true;
            QModelIndex up = i.parent();
            // Climbs one parent for each remaining text, from the last but one to the first, and
            // stops at the first mismatch. Parent indexes are usually in column 0, so the text is
            // read again from the requested column of the same row.
            for (int k = path.size() - 2; k >= 0 && fits; --k, up = up.parent())
                fits = up.isValid() && model->index(up.row(), column, up.parent()).data().toString() == path[k];
            if (fits) return i;
        }
        // Children hang under column 0 by Qt's convention, so the descent uses that column even
        // when the texts are compared in another.
        const QModelIndex deeper = find_item_anywhere(model, model->index(r, 0, parent), path, column);
        if (deeper.isValid()) return deeper;
    }
    return QModelIndex();
}

// Finds an item by its texts. With "anywhere" the path may begin at any depth among the loaded
// rows; otherwise it must begin at the top level, and each level is fetched on the way down.
// Either way the result is valid, as an empty path or a missing item is refused.
QModelIndex find_item(QAbstractItemView* view, const QJsonArray& path, int column, bool anywhere) {
    QAbstractItemModel* model = view->model();
    if (!model) refuse(view->objectName() + " shows nothing");
    if (anywhere) {
        QStringList texts;
        for (const QJsonValue& v : path) texts << v.toString();
        if (texts.isEmpty()) refuse("an empty item path");
        const QModelIndex hit = find_item_anywhere(model, QModelIndex(), texts, column);
        if (!hit.isValid()) refuse("no item '" + texts.join('/') + "' in " + view->objectName());
        return hit;
    }
    QModelIndex parent;
    QString walked;
    QModelIndex hit;
    for (const QJsonValue& segment : path) {
        const QString text = segment.toString();
        // A model that loads lazily may report no children until it is asked to fetch them, so
        // this has to come before rowCount.
        if (model->canFetchMore(parent)) model->fetchMore(parent);
        hit = QModelIndex();
        for (int r = 0; r < model->rowCount(parent); ++r) {
            const QModelIndex i = model->index(r, column, parent);
            // The first row with the text is taken, and there is no going back: if two siblings
            // share a name, the rest of the path is searched under the first.
            if (i.data().toString() == text) {
                hit = i;
                break;
            }
        }
        if (!hit.isValid()) refuse("no item '" + text + "'" + (walked.isEmpty() ? "" : " under '" + walked + "'"));
        walked += (walked.isEmpty() ? "" : "/") + text;
        // The next level is searched below column 0 of the matched row, whichever column the text
        // was found in.
        parent = model->index(hit.row(), 0, hit.parent());
    }
    if (!hit.isValid()) refuse("an empty item path");
    return hit;
}

// Reads one JSON object per line. An unset path or a file that cannot be opened gives an empty
// array, so a log that has not been written yet is no error. Blank lines are skipped, and a line
// that does not hold an object becomes an empty one.
QJsonArray read_jsonl(const QString& path) {
    QJsonArray out;
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
}

// Owns the socket server and the request queue. It connects signals to lambdas alone and so needs
// no Q_OBJECT. Passing `this` as the context of its connections and timers ends them when the
// server is destroyed.
class DriveServer : public QObject {
public:
    explicit DriveServer(const QString& path) {
        // The access option takes effect when the socket is created, so it must be set before
        // listen().
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        // On Unix a run that ended abruptly leaves its socket file behind, and listen() would then
        // fail because the address is in use.
        QLocalServer::removeServer(path);
        if (!server_.listen(path)) {
            qWarning("drive: cannot listen on %s: %s", qPrintable(path), qPrintable(server_.errorString()));
            return;
        }
        connect(&server_, &QLocalServer::newConnection, this, [this] {
            // Several clients may have connected before this signal is handled, hence the loop.
            // The sockets belong to the server object, but freeing each one on disconnect keeps
            // them from piling up until the application ends.
            while (QLocalSocket* s = server_.nextPendingConnection()) {
                connect(s, &QLocalSocket::readyRead, this, [this, s] { read_(s); });
                connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }

private:
    // Keeps a line together with the client that sent it. The socket is a QPointer because the
    // client may disconnect, and its socket be deleted, while the line waits.
    struct Request {
        QPointer<QLocalSocket> socket;
        QByteArray line;
    };

    // Never serves from inside readyRead: a socket does not emit it again
    // while its handler runs, and a modal dialog's loop must keep serving.
    void read_(QLocalSocket* s) {
        while (s->canReadLine()) queue_.push_back({s, s->readLine()});
        QTimer::singleShot(0, this, [this] { serve_next_(); });
    }

    // Serves one request. Timers may outnumber the queued lines, so an empty queue is normal here.
    void serve_next_() {
        if (queue_.empty()) return;
        Request req = queue_.front();
        queue_.pop_front();
        // The next turn is arranged before this request is handled, because the act may not return
        // for a long time. If it opens a modal dialog, the timer fires in the dialog's own event
        // loop, and the request that closes the dialog can still be served.
        if (!queue_.empty()) QTimer::singleShot(0, this, [this] { serve_next_(); });
        std::function<void()> act;
        QJsonObject reply;
        try {
            const QJsonDocument doc = QJsonDocument::fromJson(req.line);
            if (!doc.isObject()) refuse("a request is one JSON object per line");
            reply = handle_(doc.object(), act);
            reply["ok"] = true;
        } catch (const Refused& r) {
            // A refusal may come after the act was assigned, so the act is dropped: a request that
            // answers with an error must not change the widgets afterwards.
            reply = QJsonObject{{"ok", false}, {"error", r.text}};
            act = nullptr;
        }
        // If the client has left, its act is dropped along with the reply.
        if (!req.socket) return;
        req.socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
        // Flushed by hand because the act may block or end the application before the event loop
        // would send the bytes. A client can therefore rely on having the reply before the effect
        // is complete, and must poll for the effect.
        req.socket->flush();
        if (act) act();
    }

    // Maps a command to its handler. Commands that read return their data and leave `act` empty,
    // while most that operate the user interface check first and put the operation in `act`. The
    // reply needs no "ok", since serve_next_ adds it.
    QJsonObject handle_(const QJsonObject& req, std::function<void()>& act) {
        const QString cmd = req.value("cmd").toString();
        // Runs on each request, whatever the command, so that recording starts with the first one
        // that arrives once the status bar exists.
        watch_status_bar_();
        if (cmd == "ping") return {};
        if (cmd == "find") {
            QWidget* w = try_find(req);
            // A missing widget is an ordinary answer here, not an error, unlike in "text" and the
            // other commands that go through find().
            return w ? describe(w) : QJsonObject{{"found", false}};
        }
        if (cmd == "text") return {{"text", widget_text(find(req))}};
        if (cmd == "dump") return dump_(req);
        if (cmd == "windows") return windows_();
        if (cmd == "modal") {
            QWidget* m = QApplication::activeModalWidget();
            if (!m) return {{"found", false}};
            return QJsonObject{{"found", true},
                               {"class", m->metaObject()->className()},
                               {"name", m->objectName()},
                               {"title", m->windowTitle()}};
        }
        if (cmd == "tabs") return tabs_();
        if (cmd == "tab_ready") return tab_ready_(req);
        if (cmd == "web") return web_(req);
        if (cmd == "actions") return actions_(req);
        if (cmd == "grid") return grid_(req);
        if (cmd == "rows") return rows_(req);
        if (cmd == "status") return status_();
        if (cmd == "menu") return menu_();
        if (cmd == "look") return look_(find(req));
        if (cmd == "shot") return shot_(req);
        if (cmd == "boxes") return {{"boxes", read_jsonl(qEnvironmentVariable("HALVORA_MSGBOX_LOG"))}};
        if (cmd == "clipboard") return {{"text", QApplication::clipboard()->text()}};
        if (cmd == "click") return click_(req, act);
        if (cmd == "set") return set_(req, act);
        if (cmd == "type") return type_(req, act);
        if (cmd == "key") return key_(req, act);
        if (cmd == "action") {
            QAction* a = find_action(req);
            if (!a->isEnabled()) refuse("action '" + req.value("name").toString() + "' is disabled");
            QPointer<QAction> p(a);
            // Triggering can open a dialog and block, so it waits until the reply is out. The
            // QPointer covers the case that the action has been deleted by then.
            act = [p] {
                if (p) p->trigger();
            };
            return {{"action", a->objectName()}};
        }
        if (cmd == "tab") return tab_(req, act);
        if (cmd == "js") return js_(req, act);
        if (cmd == "header") return header_(req, act);
        if (cmd == "cell") return cell_(req, act);
        if (cmd == "item") return item_(req, act);
        if (cmd == "menu_pick") return menu_pick_(req, act);
        if (cmd == "env") {
            const QString name = req.value("name").toString();
            if (!name.startsWith("HALVORA_")) refuse("only HALVORA_ variables may be set");
            // Takes effect before the reply, so a client may rely on the new value as soon as it
            // has the answer.
            qputenv(name.toUtf8().constData(), req.value("value").toString().toUtf8());
            return {};
        }
        if (cmd == "quit") {
            // Closing the windows, instead of stopping the event loop, lets their close handlers
            // run, and these may still ask something or refuse.
            act = [] { QApplication::closeAllWindows(); };
            return {};
        }
        refuse("unknown command '" + cmd + "'");
    }

    // The bar's messages pass in seconds: each one is kept as it is shown.
    void watch_status_bar_() {
        // The QPointer turns null when the bar is destroyed, so a later request can attach to a
        // new one, while the messages already recorded stay. An empty message means that the bar
        // was cleared and is not kept.
        if (status_bar_) return;
        QMainWindow* w = main_window();
        QStatusBar* bar = w ? w->findChild<QStatusBar*>() : nullptr;
        if (!bar) return;
        status_bar_ = bar;
        connect(bar, &QStatusBar::messageChanged, this, [this](const QString& m) {
            if (!m.isEmpty()) status_seen_ << m;
        });
    }

    QJsonObject status_() {
        // Since handle_ has just tried to attach, a null pointer here means that no status bar was
        // found.
        if (!status_bar_) refuse("the main window has no status bar yet");
        // "text" is what the bar shows now; "seen" holds the messages recorded since the first
        // attachment, in order.
        return {{"text", status_bar_->currentMessage()}, {"seen", QJsonArray::fromStringList(status_seen_)}};
    }

    // Every top-level row of a tree, list or table, all its columns.
    QJsonObject rows_(const QJsonObject& req) {
        auto* view = find_as<QAbstractItemView>(req, "a list, tree or grid");
        QAbstractItemModel* model = view->model();
        if (!model) return {{"columns", QJsonArray()}, {"rows", QJsonArray()}, {"current", -1}};
        QJsonArray columns, rows;
        for (int c = 0; c < model->columnCount(); ++c) columns << model->headerData(c, Qt::Horizontal).toString();
        for (int r = 0; r < model->rowCount(); ++r) {
            QJsonArray row;
            for (int c = 0; c < model->columnCount(); ++c) row << model->index(r, c).data().toString();
            rows << row;
        }
        return {{"columns", columns}, {"rows", rows}, {"current", view->currentIndex().row()}};
    }

    // Lists a named widget and its descendants, or everything under the scope's roots. Widgets
    // without a name, or with a name in the "qt_" style of Qt's own internals, are left out, and
    // texts are cut to 80 characters to keep the reply short.
    QJsonObject dump_(const QJsonObject& req) {
        QList<QWidget*> roots = req.contains("name") ? QList<QWidget*>{find(req)} : scope_roots(req);
        QJsonArray out;
        for (QWidget* root : roots) {
            QList<QWidget*> all{root};
            all << root->findChildren<QWidget*>();
            for (QWidget* w : all) {
                if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
                out << QJsonObject{{"name", w->objectName()},
                                   {"class", w->metaObject()->className()},
                                   {"visible", w->isVisible()},
                                   {"text", widget_text(w).left(80)}};
            }
        }
        return {{"widgets", out}};
    }

    static QJsonObject rect_json(const QRect& r) {
        return {{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
    }

    // The frame includes the window's borders and title bar, so it can be compared with
    // "available" to see whether the window fits its screen.
    QJsonObject windows_() {
        QJsonArray out;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible()) continue;
            const QScreen* screen = top->screen();
            out << QJsonObject{{"class", top->metaObject()->className()},
                               {"name", top->objectName()},
                               {"title", top->windowTitle()},
                               {"modal", top->isModal()},
                               {"frame", rect_json(top->frameGeometry())},
                               {"available", rect_json(screen ? screen->availableGeometry() : QRect())}};
        }
        return {{"windows", out}};
    }

    // Positions and ids are different numbers: "index" and "current" count tabs from the left,
    // while "tab_id" is taken from the current page's name.
    QJsonObject tabs_() {
        QTabWidget* holder = tab_holder();
        if (!holder) refuse("the main window is not up");
        QJsonArray out;
        for (int i = 0; i < holder->count(); ++i)
            out << QJsonObject{{"index", i},
                               {"text", holder->tabText(i)},
                               {"page", holder->widget(i)->objectName()},
                               {"current", i == holder->currentIndex()}};
        return {{"tabs", out}, {"current", holder->currentIndex()}, {"tab_id", current_tab_id()}};
    }

    // Judges a tab by two signs, its toolbar actions and a busy label in its page, and calls it
    // ready only when neither says otherwise.
    QJsonObject tab_ready_(const QJsonObject& req) {
        const int tab = req.contains("tab") ? req.value("tab").toInt() : current_tab_id();
        QTabWidget* holder = tab_holder();
        QWidget* page = tab_page(holder, tab);
        if (!page) refuse(QString("no tab %1").arg(tab));
        // A busy tab disables its actions and may say why in its page.
        bool ready = true;
        // The underscore after the number keeps tab 1 from matching the actions of tab 12.
        const QRegularExpression re(QString("^(toolbar_|both_)action_tab_%1_").arg(tab));
        // Only a disabled action that owns a menu counts as a sign of work; a disabled one without
        // a menu does not make the tab busy.
        for (QAction* a : main_window()->findChildren<QAction*>())
            if (re.match(a->objectName()).hasMatch() && a->menu() && !a->isEnabled()) ready = false;
        QString busy_text;
        // isVisible also depends on the page being shown, so for a tab in the background the label
        // is passed over and the actions alone decide.
        for (QLabel* l : page->findChildren<QLabel*>())
            if (l->objectName().startsWith("tab_busy_label") && l->isVisible()) busy_text = l->text();
        return {{"ready", ready && busy_text.isEmpty()}, {"busy_text", busy_text}, {"tab", tab}};
    }

    QJsonObject web_(const QJsonObject& req) {
        const int tab = req.contains("tab") ? req.value("tab").toInt() : current_tab_id();
        QTabWidget* holder = tab_holder();
        QWidget* page = tab_page(holder, tab);
        if (!page) refuse(QString("no tab %1").arg(tab));
        auto* view = page->findChild<QWebEngineView*>();
        if (!view) refuse(QString("tab %1 shows no web page").arg(tab));
        // A service login never leaves through the drive.
        QUrl url = view->url();
        QUrlQuery query(url);
        // Works on a copy of the view's address, so the page itself keeps its parameters.
        query.removeAllQueryItems(QStringLiteral("token"));
        url.setQuery(query);
        // The loading label goes when the first load has ended.
        auto* label = page->findChild<QLabel*>(QString("labelLoading_%1").arg(tab));
        // The page's text comes back later: each call asks anew and answers
        // what the call before it got.
        QPointer<DriveServer> self(this);
        // Asynchronous: the text arrives through the event loop after this reply has been built.
        // The first call for a tab therefore returns an empty text, and a client repeats the
        // request until the text it expects is there. The QPointer guards against an answer that
        // comes after the server is gone.
        view->page()->toPlainText([self, tab](const QString& text) {
            if (self) self->web_text_[tab] = text;
        });
        // A page without a loading label counts as loaded. isHidden looks at the label's own state
        // and not at its ancestors, so it also serves for a tab in the background.
        return {{"url", url.toString(QUrl::FullyEncoded)},
                {"title", view->title()},
                {"loaded", !label || label->isHidden()},
                {"text", web_text_.value(tab)},
                {"tab", tab}};
    }

    // Runs a script in the tab's page, as the page's own code would; what it
    // does shows through "web" and the windows.
    QJsonObject js_(const QJsonObject& req, std::function<void()>& act) {
        const int tab = req.contains("tab") ? req.value("tab").toInt() : current_tab_id();
        QWidget* page = tab_page(tab_holder(), tab);
        auto* view = page ? page->findChild<QWebEngineView*>() : nullptr;
        if (!view) refuse(QString("tab %1 shows no web page").arg(tab));
        QPointer<QWebEngineView> p(view);
        const QString code = req.value("code").toString();
        act = [p, code] {
            if (p) p->page()->runJavaScript(code);
        };
        return {{"tab", tab}};
    }

    QJsonObject actions_(const QJsonObject& req) {
        const int tab = req.contains("tab") ? req.value("tab").toInt() : current_tab_id();
        // "action_tab_2_edit__copy" is reported under the name "copy", which find_action accepts
        // for the same tab. Main window actions have no tab part and keep their full object name,
        // which it accepts as well.
        const QRegularExpression re(QString("action_tab_%1_[a-z_]*__(.+)$").arg(tab));
        QJsonArray out;
        for (QWidget* top : QApplication::topLevelWidgets())
            for (QAction* a : top->findChildren<QAction*>()) {
                const auto m = re.match(a->objectName());
                if (!m.hasMatch() && !a->objectName().startsWith("action_main_")) continue;
                out << QJsonObject{{"name", m.hasMatch() ? m.captured(1) : a->objectName()},
                                   {"object_name", a->objectName()},
                                   {"text", plain(a->text())},
                                   {"enabled", a->isEnabled()},
                                   {"visible", a->isVisible()}};
            }
        return {{"actions", out}};
    }

    // Returns one portion of the table's rows along with its total size, so a client can page
    // through a large one.
    QJsonObject grid_(const QJsonObject& req) {
        QTableView* view = find_grid(req);
        QAbstractItemModel* model = view->model();
        if (!model) return {{"name", view->objectName()}, {"row_count", 0}, {"column_count", 0}};
        // As far down as a user would scroll.
        while (model->canFetchMore(QModelIndex())) model->fetchMore(QModelIndex());
        QJsonArray columns, index, rows, selected;
        for (int c = 0; c < model->columnCount(); ++c) columns << model->headerData(c, Qt::Horizontal).toString();
        const int start = req.value("start").toInt(0);
        const int count = req.value("count").toInt(50);
        // The end is cut to the rows that exist: with 60 rows, start 40 and count 50 it is min(60,
        // 90) = 60, which gives rows 40 to 59. A start past the end gives no rows.
        const int end = std::min(model->rowCount(), start + count);
        for (int r = start; r < end; ++r) {
            index << model->headerData(r, Qt::Vertical).toString();
            QJsonArray row;
            for (int c = 0; c < model->columnCount(); ++c) row << model->index(r, c).data().toString();
            rows << row;
        }
        if (view->selectionModel())
            for (const QModelIndex& c : view->selectionModel()->selectedColumns())
                selected << model->headerData(c.column(), Qt::Horizontal).toString();
        QJsonArray hidden;
        // The columns and rows above include hidden columns, so positions stay those of the model;
        // this list tells which of them a user does not see.
        for (int c = 0; c < model->columnCount(); ++c)
            if (view->isColumnHidden(c)) hidden << model->headerData(c, Qt::Horizontal).toString();
        return {{"name", view->objectName()},      {"visible", view->isVisible()},
                {"columns", columns},              {"index", index},
                {"rows", rows},                    {"row_count", model->rowCount()},
                {"column_count", model->columnCount()}, {"selected_columns", selected},
                {"hidden_columns", hidden}};
    }

    // What the widget paints: a blank one has one colour and no ink.
    static QJsonObject look_(QWidget* w) {
        const QImage image = w->grab().toImage();
        QHash<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
        int most = 0;
        for (int c : counts) most = std::max(most, c);
        const double pixels = double(image.width()) * image.height();
        // An empty picture has no pixels to divide by, and its ink is given as 0.
        return {{"width", image.width()},
                {"height", image.height()},
                {"colors", counts.size()},
                {"ink", pixels > 0 ? 1.0 - most / pixels : 0.0}};
    }

    // A window's picture and whether it holds every control it shows:
    // "outside" names the visible controls not wholly inside it (what lies
    // in a scrolled area counts as inside).
    QJsonObject shot_(const QJsonObject& req) {
        QWidget* w = req.contains("name") ? find(req) : QApplication::activeModalWidget();
        if (!w) w = QApplication::activeWindow();
        if (!w) refuse("no window to picture");
        w = w->window();
        const QString path = req.value("path").toString();
        // The picture is optional: without a path only the layout is checked.
        if (!path.isEmpty()) {
            if (!path.endsWith(QLatin1String(".png"))) refuse("a picture is saved as .png");
            if (!w->grab().save(path, "PNG")) refuse("could not save the picture to " + path);
        }
        QJsonArray outside;
        for (QWidget* c : w->findChildren<QWidget*>()) {
            if (!c->isVisible()) continue;
            bool scrolled = false;
            // Any scroll area between the control and the window exempts it, since its content is
            // expected to reach beyond the part on view.
            for (QWidget* p = c->parentWidget(); p && p != w; p = p->parentWidget())
                if (qobject_cast<QAbstractScrollArea*>(p)) scrolled = true;
            if (scrolled) continue;
            // Compared in the window's coordinates and for the whole rectangle: in a window 400
            // wide, a control 50 wide at x = 380 ends beyond the edge and is reported.
            if (w->rect().contains(QRect(c->mapTo(w, QPoint(0, 0)), c->size()))) continue;
            outside << (c->objectName().isEmpty() ? QString("@") + c->metaObject()->className() : c->objectName());
        }
        return {{"class", w->metaObject()->className()},
                {"width", w->frameGeometry().width()},
                {"height", w->frameGeometry().height()},
                {"outside", outside}};
    }

    // Another kind of popup, such as a combo box's list, is no QMenu, so the cast gives null and
    // the menu requests treat it as no open menu.
    static QMenu* open_menu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

    QJsonObject menu_() {
        QMenu* menu = open_menu();
        if (!menu) return {{"found", false}};
        QJsonArray items;
        for (QAction* a : menu->actions())
            if (!a->isSeparator() && a->isVisible())
                items << QJsonObject{{"text", plain(a->text())}, {"enabled", a->isEnabled()}};
        return {{"found", true}, {"items", items}};
    }

    // Picks the first visible entry with this text in the open menu. Entries are refused here when
    // disabled, while the client can still be told.
    QJsonObject menu_pick_(const QJsonObject& req, std::function<void()>& act) {
        QMenu* menu = open_menu();
        if (!menu) refuse("no menu is open");
        const QString text = req.value("text").toString();
        for (QAction* a : menu->actions()) {
            if (a->isSeparator() || !a->isVisible() || plain(a->text()) != text) continue;
            if (!a->isEnabled()) refuse("menu entry '" + text + "' is disabled");
            QPointer<QMenu> m(menu);
            // Clicked by position, as with the mouse, because that also closes the menu and lets
            // an exec() waiting on it return. Triggering the action alone would leave the menu
            // open.
            const QPoint pos = menu->actionGeometry(a).center();
            act = [m, pos] {
                if (m) QTest::mouseClick(m, Qt::LeftButton, Qt::NoModifier, pos);
            };
            return {};
        }
        refuse("no entry '" + text + "' in the open menu");
    }

    // Clicks the centre of the widget. The reply describes the widget as it was before the click,
    // so a client has to ask again to see the effect.
    QJsonObject click_(const QJsonObject& req, std::function<void()>& act) {
        QWidget* w = find(req);
        require_usable(w, describe_name(req));
        const Qt::KeyboardModifiers mods = modifiers_of(req);
        QPointer<QWidget> p(w);
        const QString how = req.value("how").toString();
        act = [p, mods, how] {
            if (p) click_at(p, p->rect().center(), how, mods);
        };
        return describe(w);
    }

    // Changes a control's value in the way its type calls for. Only the enabled state is required
    // here, so a hidden control can be set too. In each act `x` is the same object as the guarded
    // `p`, so a null `p` means that `x` must not be touched.
    QJsonObject set_(const QJsonObject& req, std::function<void()>& act) {
        QWidget* w = find(req);
        if (!w->isEnabled()) refuse(describe_name(req) + " is disabled");
        const QJsonValue value = req.value("value");
        QPointer<QWidget> p(w);
        if (auto* x = qobject_cast<QLineEdit*>(w)) {
            const QString text = value.toString();
            act = [p, x, text] {
                if (!p) return;
                x->setFocus();
                x->selectAll();
                // insert() replaces the selected text and runs the field's validator, which
                // setText() would bypass. An empty value just removes the selection and so clears
                // the field.
                x->insert(text);
            };
        } else if (auto* x = qobject_cast<QComboBox*>(w)) {
            const QString text = value.toString();
            // An exact match goes first; the second search ignores case. An index below 0 passes
            // the check below only for an editable box, where the act enters the value as free
            // text.
            int i = x->findText(text, Qt::MatchExactly);
            if (i < 0) i = x->findText(text, Qt::MatchFixedString);
            if (i < 0 && !x->isEditable())
                refuse("no item '" + text + "' in " + describe_name(req) + " (items: " +
                       model_texts(x->model(), x->modelColumn()).join(", ") + ")");
            act = [p, x, i, text] {
                if (!p) return;
                if (i < 0) {
                    x->setEditText(text);
                    return;
                }
                x->setCurrentIndex(i);
                // setCurrentIndex() tells listeners only that the index changed. The activated
                // signals stand for a user's choice and are not sent for a change made in code, so
                // they are sent here.
                Q_EMIT x->activated(i);
                Q_EMIT x->textActivated(x->itemText(i));
            };
        } else if (auto* x = qobject_cast<QAbstractButton*>(w)) {
            if (!x->isCheckable()) refuse(describe_name(req) + " is not a check box");
            const bool on = value.toBool();
            act = [p, x, on] {
                // click() toggles, so it is used only when the state differs. It also sends
                // clicked, as a user's click would, which setChecked() does not.
                if (p && x->isChecked() != on) x->click();
            };
        } else if (auto* x = qobject_cast<QGroupBox*>(w)) {
            const bool on = value.toBool();
            act = [p, x, on] {
                if (p) x->setChecked(on);
            };
        } else if (auto* x = qobject_cast<QAbstractSpinBox*>(w)) {
            const QVariant v = value.toVariant();
            act = [p, x, v] {
                // The base class has no value setter, but QSpinBox and QDoubleSpinBox both have a
                // "value" property, so one call serves whole and decimal numbers.
                if (p) x->setProperty("value", v);
            };
        } else if (auto* x = qobject_cast<QPlainTextEdit*>(w)) {
            const QString text = value.toString();
            act = [p, x, text] {
                if (p) x->setPlainText(text);
            };
        } else if (auto* x = qobject_cast<QTextEdit*>(w)) {
            const QString text = value.toString();
            act = [p, x, text] {
                if (p) x->setPlainText(text);
            };
        } else if (auto* x = qobject_cast<QAbstractItemView*>(w)) {
            // The value is one text or an array of them. Each must be a top-level item in column
            // 0, otherwise the request is refused and the selection stays as it was. An empty
            // array clears the selection.
            QStringList wanted;
            for (const QJsonValue& v : value.toArray()) wanted << v.toString();
            if (value.isString()) wanted << value.toString();
            const QStringList have = model_texts(x->model());
            for (const QString& t : wanted)
                if (!have.contains(t)) refuse("no item '" + t + "' in " + describe_name(req));
            act = [p, x, wanted] {
                if (!p || !x->selectionModel()) return;
                x->selectionModel()->clearSelection();
                QAbstractItemModel* m = x->model();
                // The rows are looked up again when the act runs, not remembered from the check.
                // Where several rows share a wanted text, all of them are selected, each across
                // its columns.
                for (int r = 0; r < m->rowCount(); ++r)
                    if (wanted.contains(m->index(r, 0).data().toString()))
                        x->selectionModel()->select(m->index(r, 0),
                                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
            };
        } else {
            refuse(QString("cannot set a ") + w->metaObject()->className());
        }
        return describe(w);
    }

    // An unnamed request goes where a user's keys would go: the widget with the focus first, then
    // the modal dialog, the active window and at last the main window.
    QWidget* key_target_(const QJsonObject& req) {
        if (req.contains("name")) return find(req);
        if (QWidget* f = QApplication::focusWidget()) return f;
        if (QWidget* m = QApplication::activeModalWidget()) return m;
        if (QWidget* a = QApplication::activeWindow()) return a;
        if (QMainWindow* w = main_window()) return w;
        refuse("no widget to send keys to");
    }

    QJsonObject type_(const QJsonObject& req, std::function<void()>& act) {
        QWidget* w = key_target_(req);
        require_usable(w, describe_name(req));
        QPointer<QWidget> p(w);
        const QString text = req.value("text").toString();
        const bool clear = req.value("clear").toBool();
        act = [p, text, clear] {
            if (!p) return;
            p->setFocus();
            if (clear) {
                // Selecting the old content is enough, because the first character typed replaces
                // it.
                if (auto* x = qobject_cast<QLineEdit*>(p.data())) x->selectAll();
                if (auto* x = qobject_cast<QPlainTextEdit*>(p.data())) x->selectAll();
                if (auto* x = qobject_cast<QTextEdit*>(p.data())) x->selectAll();
            }
            QTest::keyClicks(p, text);
        };
        return describe(w);
    }

    // Accepts Qt's text form of a shortcut, which may hold several strokes: "Ctrl+K, Ctrl+C" is a
    // sequence of two, sent one after the other.
    QJsonObject key_(const QJsonObject& req, std::function<void()>& act) {
        QWidget* w = key_target_(req);
        const QKeySequence seq(req.value("keys").toString());
        if (seq.isEmpty()) refuse("no key sequence '" + req.value("keys").toString() + "'");
        QPointer<QWidget> p(w);
        const bool named = req.contains("name");
        act = [p, seq, named] {
            if (!p) return;
            // A user types into the active window, and shortcuts match only
            // there; with no window manager nothing else activates it.
            if (p->window() != QApplication::activeWindow()) {
                p->window()->activateWindow();
                // Waits up to five seconds and runs the event loop meanwhile, so other requests
                // may be served and the widget may vanish; `to` below is therefore a guarded
                // pointer.
                QTest::qWaitForWindowActive(p->window(), 5000);
            }
            QPointer<QWidget> to = p;
            // Activating the window may have moved the focus, so an unnamed request looks for its
            // target again. A named one keeps the widget it asked for.
            if (!named && QApplication::focusWidget()) to = QApplication::focusWidget();
            // `to` is tested before each stroke, as the one before may have closed and deleted the
            // widget.
            for (int i = 0; to && i < seq.count(); ++i) {
                // One number holds both the key and its modifiers; the mask separates them for
                // keyClick.
                const int k = seq[i];
                QTest::keyClick(to, Qt::Key(k & ~Qt::KeyboardModifierMask),
                                Qt::KeyboardModifiers(k & Qt::KeyboardModifierMask));
            }
        };
        return describe(w);
    }

    // Takes a position, or a text when "index" is not a number. A click on the tab bar then
    // switches the tab, as a user would.
    QJsonObject tab_(const QJsonObject& req, std::function<void()>& act) {
        QTabWidget* holder = tab_holder();
        if (!holder) refuse("the main window is not up");
        int index = -1;
        if (req.value("index").isDouble()) {
            index = req.value("index").toInt();
        } else {
            const QString text = req.value("text").toString();
            // The whole text is tried on all tabs before a part of it. With the tabs "Data 2" and
            // "Data", the text "Data" picks the second and "Dat" the first.
            for (int i = 0; i < holder->count() && index < 0; ++i)
                if (holder->tabText(i) == text) index = i;
            for (int i = 0; i < holder->count() && index < 0; ++i)
                if (holder->tabText(i).contains(text)) index = i;
        }
        if (index < 0 || index >= holder->count()) refuse("no such tab");
        QPointer<QTabBar> bar(holder->tabBar());
        act = [bar, index] {
            if (bar) QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(index).center());
        };
        return {{"index", index}};
    }

    QJsonObject header_(const QJsonObject& req, std::function<void()>& act) {
        QTableView* view = find_grid(req);
        if (!view->model()) refuse("the grid shows nothing");
        const bool vertical = req.value("vertical").toBool();
        const Qt::Orientation o = vertical ? Qt::Vertical : Qt::Horizontal;
        const int section = column_index(view->model(), req.value("column"), o);
        require_usable(view, view->objectName());
        const Qt::KeyboardModifiers mods = modifiers_of(req);
        // A "right" button is another way to ask for the context menu and takes precedence over
        // "how".
        const QString how = req.value("button").toString() == "right" ? "context" : req.value("how").toString();
        QPointer<QTableView> p(view);
        act = [p, vertical, section, mods, how] {
            if (!p) return;
            QHeaderView* header = vertical ? p->verticalHeader() : p->horizontalHeader();
            if (vertical)
                p->scrollTo(p->model()->index(section, 0));
            else
                p->scrollTo(p->model()->index(p->rowAt(0) < 0 ? 0 : p->rowAt(0), section));
            // Must be read after the scroll, which moves the sections. A section at 120 with a
            // size of 80 is clicked at 120 + 40 = 160.
            const int mid = header->sectionViewportPosition(section) + header->sectionSize(section) / 2;
            const QPoint pos = vertical ? QPoint(header->width() / 2, mid) : QPoint(mid, header->height() / 2);
            click_at(header->viewport(), pos, how, mods);
        };
        return {{"section", section}};
    }

    // The row is a position in the model, counted from 0, and not the label in the vertical
    // header. Only loaded rows are accepted; a grid request loads the rest.
    QJsonObject cell_(const QJsonObject& req, std::function<void()>& act) {
        QTableView* view = find_grid(req);
        QAbstractItemModel* model = view->model();
        if (!model) refuse("the grid shows nothing");
        const int row = req.value("row").toInt();
        const int col = column_index(model, req.value("column"), Qt::Horizontal);
        if (row < 0 || row >= model->rowCount()) refuse(QString("no row %1").arg(row));
        require_usable(view, view->objectName());
        const Qt::KeyboardModifiers mods = modifiers_of(req);
        const QString how = req.value("how").toString();
        QPointer<QTableView> p(view);
        act = [p, row, col, mods, how] {
            if (!p) return;
            const QModelIndex i = p->model()->index(row, col);
            // visualRect() is relative to the viewport as it is scrolled now, so the scroll has to
            // come first.
            p->scrollTo(i);
            click_at(p->viewport(), p->visualRect(i).center(), how, mods);
        };
        return {{"text", model->index(row, col).data().toString()}};
    }

    // Clicks or expands one item of a list or tree. The reply holds the item's text and the texts
    // of its whole row, read before the act.
    QJsonObject item_(const QJsonObject& req, std::function<void()>& act) {
        auto* view = find_as<QAbstractItemView>(req, "a list or tree");
        require_usable(view, describe_name(req));
        const int column = req.value("column").toInt(0);
        const QModelIndex hit = find_item(view, req.value("path").toArray(), column, req.value("anywhere").toBool());
        const Qt::KeyboardModifiers mods = modifiers_of(req);
        const QString how = req.value("how").toString();
        QPointer<QAbstractItemView> p(view);
        // A persistent index follows its item when rows are inserted or removed, and becomes
        // invalid when the item goes; a plain QModelIndex may not be kept like this.
        const QPersistentModelIndex target(hit);
        act = [p, target, mods, how] {
            if (!p || !target.isValid()) return;
            auto* tree = qobject_cast<QTreeView*>(p.data());
            if (tree)
                for (QModelIndex up = target.parent(); up.isValid(); up = up.parent()) tree->expand(up);
            // Expanding is no click, so it ends here; for a view that is not a tree it has no
            // effect.
            if (how == "expand") {
                if (tree) tree->expand(target);
                return;
            }
            p->scrollTo(target);
            click_at(p->viewport(), p->visualRect(target).center(), how, mods);
        };
        QJsonArray cells;
        for (int c = 0; c < view->model()->columnCount(hit.parent()); ++c)
            cells << view->model()->index(hit.row(), c, hit.parent()).data().toString();
        return {{"text", hit.data().toString()}, {"cells", cells}};
    }

    QLocalServer server_;
    // Requests of all clients in order of arrival; an entry is taken out before it is handled.
    std::deque<Request> queue_;
    QPointer<QStatusBar> status_bar_;
    QStringList status_seen_;
    // The last page text received for each tab id, filled by the callback in web_ and returned by
    // the next call for that tab.
    QHash<int, QString> web_text_;
};

}  // namespace

// Must run after the QApplication has been created, as it becomes the server's parent. Without a
// path in the environment nothing is created, and if listening fails a warning is logged and the
// application goes on without the drive.
void start_if_requested() {
    const QString path = qEnvironmentVariable("HALVORA_DRIVE_SOCKET");
    if (path.isEmpty()) return;
    // Lives as long as the application.
    auto* server = new DriveServer(path);
    server->setParent(qApp);
}

}  // namespace drive
