/*
 * Builds tabs through Tab::create and lets tests observe what happens to them. TestTab overrides
 * the creation hooks and two toolbar methods, noting each call in a shared list; the toolbar
 * methods then run the real base body. A test passes a declare callback to make_tab, which fills
 * the action table during creation, and afterwards reads the bars by object name or searches the
 * log file.
 */
#pragma once
// A small main window (tab holder, toolbar and menu bar with the two
// placeholders, status bar), a runtime context over it, and a tab whose
// action table each test declares.
#include <QAction>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTabWidget>
#include <QThread>
#include <QToolBar>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <halvoracore/base/log_manager.h>

#include "common_widgets/hlv_status_bar.h"
#include "frame_fixture.h"
#include "event_hub/event_hub.h"
#include "glyph_store/glyph_store.h"
#include "runtime_context/runtime_context.h"
#include "tab/tab.h"


// A concrete tab; `declare` runs as its _create_actions.
class TestTab : public Tab {
public:
    using Declare = std::function<void(TestTab&)>;

    bool open(const QVariantMap& = QVariantMap()) override { return true; }

    // Names of the overridden methods in the order they ran, so tests can check the sequence of
    // creation.
    QStringList calls;
    bool fields_ready_in_create_widgets = false;
    QPointer<QThread> b_thread;
    QPointer<QThread> a_thread;
    // A raw pointer, unlike the two guarded ones above: it doesn't turn null when the thread is
    // destroyed.
    QThread* c_thread = nullptr;

    // Gets a slot only through add_named_slot, under a name the test chooses.
    QThread* extra = nullptr;
    void add_named_slot(const QString& name) { add_thread_slot(name, extra); }

    // Lets a test reach the protected base bodies.
    void call_base_create_widgets() { Tab::_create_widgets(); }
    bool call_base_open() { return Tab::open(); }

    void insert_actions() override {
        calls << "insert_actions";
        Tab::insert_actions();
    }
    void reset_toolbar_actions() override {
        calls << "reset_toolbar_actions";
        Tab::reset_toolbar_actions();
    }

protected:
    // The constructor is protected, so tabs are made through Tab::create, which needs this
    // friendship to reach it.
    friend class Tab;
    TestTab(int tab_id, const QString& tab_name, RuntimeContext* ctx, Declare declare = {})
        : Tab(tab_id, tab_name, ctx), declare_(std::move(declare)) {
        add_thread_slot(QStringLiteral("b_thread"), b_thread);
        add_thread_slot(QStringLiteral("a_thread"), a_thread);
        add_thread_slot(QStringLiteral("c_thread"), c_thread);
    }
    void _create_widgets() override {
        calls << "_create_widgets";
        // Records whether the base had already set these three when the hook ran. The base body
        // isn't called here; call_base_create_widgets runs it on demand.
        fields_ready_in_create_widgets = tab_widget && back_toolbar_action && msg_box;
    }
    void _create_actions() override {
        calls << "_create_actions";
        if (declare_)
            declare_(*this);
    }

private:
    Declare declare_;
};

class TabTest : public FrameTest {
protected:

    // An exception thrown by the declare callback comes out of this call, and no tab is returned.
    std::unique_ptr<TestTab> make_tab(int tab_id, TestTab::Declare declare = {},
                                      const QString& name = QStringLiteral("Sheet")) {
        return Tab::create<TestTab>(tab_id, name, ctx.get(), std::move(declare));
    }

    // Object names in toolbar order; menus by object name, else by title.
    QStringList toolbar_names() const {
        QStringList out;
        for (QAction* a : win->toolbar->actions())
            out << a->objectName();
        return out;
    }
    QStringList menubar_names() const {
        QStringList out;
        // Entries that have no menu are left out of the list.
        for (QAction* a : win->menubar->actions())
            if (a->menu())
                out << (a->menu()->objectName().isEmpty() ? a->menu()->title() : a->menu()->objectName());
        return out;
    }

    // Returns the whole file, so lines logged earlier may be in it; search for names that only the
    // current test uses. An unreadable file gives a null text.
    static QString log_text() {
        QFile f(halvoracore::log_manager_glbl.log_file_path());
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(f.readAll());
    }

};
