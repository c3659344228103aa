#pragma once
// A small main window (tab holder, toolbar and menu bar with the two
// placeholders, status bar), its runtime context and a page deck over it.
#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QToolBar>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <halvoracore/pybridge/df_handle.h>
#include <halvoracore/pybridge/py.h>

#include "browse_page/explore_tab.h"
#include "common_widgets/hlv_status_bar.h"
#include "frame_fixture.h"
#include "event_hub/event_hub.h"
#include "fleet_page/fleet_page.h"
#include "glyph_store/glyph_store.h"
#include "page_deck/page_deck.h"
#include "runtime_context/runtime_context.h"
#include "sheet_view/sheet_view.h"
#include "tab/deleted_tab.h"
#include "tab/tab.h"
#include "test_support.h"


// The cheapest tab: a name, a page, and hooks a test can watch or break.
class PlainTab : public Tab {
public:
    bool open(const QVariantMap& = QVariantMap()) override { return open_result; }
    void gained_focus() override {
        calls << "gained_focus";
        if (throw_on_focus) throw halvoracore::RuntimeError("focus broke");
        Tab::gained_focus();
    }
    void lost_focus() override { calls << "lost_focus"; }

    bool open_result = true;
    bool throw_on_focus = false;
    QStringList calls;

protected:
    friend class Tab;
    PlainTab(int tab_id, const QString& tab_name, RuntimeContext* ctx) : Tab(tab_id, tab_name, ctx) {}
    void _create_widgets() override {}
    void _create_actions() override {}
};

class DeckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        icons_glbl.reset_icons();
        // The embedded browser refuses to start as root with its sandbox on.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    void SetUp() override {
        win = std::make_unique<FixtureWindow>();
        ctx = std::make_unique<RuntimeContext>(win.get());
        // Help opens a local page: no test reaches a public address.
        ctx->help_docs_url = [] { return QStringLiteral("about:blank"); };
        deck = std::make_unique<PageDeck>(ctx.get());
        win->page_deck = deck.get();
    }
    void TearDown() override {
        deck.reset();
        ctx.reset();
        win.reset();
    }

    EventHub* hub() const { return ctx->signals.get(); }
    // The normal start: hidden Cloud Nodes tab, then the Explore tab.
    void start() { deck->on_explore(nullptr, std::nullopt); }

    PlainTab* add_plain(const QString& name) {
        std::shared_ptr<Tab> tab(Tab::create<PlainTab>(++deck->last_tab_id, name, ctx.get()));
        deck->add_tab(tab);
        return static_cast<PlainTab*>(tab.get());
    }

    static halvoracore::DataFrameHandle small_df() {
        halvoracore::Gil gil;
        namespace py = pybind11;
        py::dict data;
        data["a"] = py::make_tuple(1, 2);
        data["b"] = py::make_tuple("x", "y");
        py::object df = py::module_::import("pandas").attr("DataFrame")(data);
        return halvoracore::DataFrameHandle::from_borrowed(df.ptr());
    }

    // An in-memory worksheet through the hub, as quick statistics open one.
    SheetView* open_sheet(const QString& name) {
        const size_t before = deck->tab_list.size();
        hub()->on_display_in_memory_conn(small_df(), name);
        if (deck->tab_list.size() == before) return nullptr;
        return dynamic_cast<SheetView*>(deck->tab_list.back().get());
    }

    QStringList tab_bar() const {
        QStringList names;
        for (int i = 0; i < win->tab_holder->count(); ++i) names << win->tab_holder->tabText(i);
        return names;
    }

    int count_kind(const std::function<bool(Tab*)>& pred) const {
        int n = 0;
        for (const auto& t : deck->tab_list)
            if (pred(t.get())) ++n;
        return n;
    }

    std::unique_ptr<FixtureWindow> win;
    std::unique_ptr<RuntimeContext> ctx;
    std::unique_ptr<PageDeck> deck;
};
