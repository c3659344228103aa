/*
 * Checks the icon provider against a hand-written table that gives each icon's reader, its two
 * images and its kind. Most tests walk that table and compare pixels through shows() to learn
 * which image an icon carries, or compare cache keys to learn whether an icon was rebuilt.
 * ready_store() hands out one shared provider, reset for the wanted theme, while tests of the
 * state before the first reset make their own or look at the global one. The last test leaves the
 * provider aside and loads the image files directly.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <functional>
#include <stdexcept>
#include <vector>

#include "glyph_store/glyph_store.h"

namespace {

// Every icon of the provider: name, image, dark-theme image (below :/rc/img/).
struct Glyph {
    // The member's name as written in code, used to label failures, to look a row up in glyph()
    // and to predict the text of the not-ready error.
    const char* name;
    // Hides whether the icon is a field or a method, so that loops can treat both kinds alike. It
    // returns a QIcon by value, which keeps its image after the provider is reset.
    std::function<QIcon(const GlyphStore&)> read;
    const char* light;
    // Equal to light for an icon with a single image. The column decides the theme, not the file
    // name: formula_math_icon has formula/calculator_light.png here.
    const char* dark;
    // Tells which name the not-ready error carries: the field itself for an eager icon, the cache
    // with a leading underscore for a lazy one.
    bool eager;
};
// Copying the field into a QIcon goes through EagerIcon's conversion, and so through the check in
// get() that throws before the first reset.
#define EAGER(n, l, d) Glyph{#n, [](const GlyphStore& g) { return QIcon(g.n); }, l, d, true}
// Here n is called as a method, which builds the icon if its cache is empty. Nothing is read while
// the table is made, as the lambda waits for a provider.
#define LAZY(n, l, d) Glyph{#n, [](const GlyphStore& g) { return g.n(); }, l, d, false}

// Spelt out by hand instead of expanded from the catalogue macros, so that a wrong path or a
// swapped pair there shows up as a mismatch here. The price is that a new icon is covered only
// once it has its own row. The table is built on the first call and shared from then on.
const std::vector<Glyph>& glyphs() {
    static const std::vector<Glyph> table = {
        EAGER(halvora_icon, "halvora.png", "halvora.png"),
        EAGER(open_icon, "toolbar/open.png", "toolbar/open.png"),
        EAGER(save_icon, "toolbar/save.png", "toolbar/save.png"),
        EAGER(export_data_icon, "toolbar/export.png", "toolbar/export.png"),
        EAGER(close_icon, "toolbar/close.png", "toolbar/close.png"),
        EAGER(cloud_icon, "toolbar/cloud.png", "toolbar/cloud.png"),
        EAGER(explore_icon, "toolbar/data_lake.png", "toolbar/data_lake.png"),
        EAGER(settings_icon, "toolbar/settings.png", "toolbar/settings.png"),
        EAGER(help_icon, "toolbar/help.png", "toolbar/help.png"),
        EAGER(txt_icon, "mini/abc.png", "mini/abc_dark.png"),
        EAGER(int_icon, "mini/hashtag.png", "mini/hashtag_dark.png"),
        EAGER(float_icon, "mini/hashtag2.png", "mini/hashtag2_dark.png"),
        EAGER(date_icon, "mini/clock.png", "mini/clock_dark.png"),
        EAGER(bool_icon, "mini/check.png", "mini/check_dark.png"),
        EAGER(sampling_all_icon, "mini/sampling-all.png", "mini/sampling-all_dark.png"),
        EAGER(sampling_top_icon, "mini/sampling-top.png", "mini/sampling-top_dark.png"),
        EAGER(sampling_bottom_icon, "mini/sampling-bottom.png", "mini/sampling-bottom_dark.png"),
        EAGER(sampling_random_icon, "mini/sampling-random.png", "mini/sampling-random_dark.png"),

        LAZY(err_icon, "error.png", "error.png"),
        LAZY(analyze_icon, "toolbar/bar-chart.png", "toolbar/bar-chart.png"),
        LAZY(graph_icon, "toolbar/line-chart.png", "toolbar/line-chart.png"),
        LAZY(data_prep_icon, "toolbar/dataprep.png", "toolbar/dataprep.png"),
        LAZY(back_icon, "toolbar/back.png", "toolbar/back.png"),
        LAZY(steps_icon, "toolbar/steps.png", "toolbar/steps.png"),
        LAZY(delete_columns_icon, "toolbar/delete_column.png", "toolbar/delete_column.png"),
        LAZY(rename_columns_icon, "toolbar/rename_column.png", "toolbar/rename_column.png"),
        LAZY(join_icon, "toolbar/join.png", "toolbar/join.png"),
        LAZY(activity_log_icon, "toolbar/activity_log.png", "toolbar/activity_log.png"),
        LAZY(formula_icon, "toolbar/function.png", "toolbar/function.png"),
        LAZY(groupby_columns_icon, "toolbar/tree.png", "toolbar/tree.png"),
        LAZY(split_column_icon, "toolbar/split_column.png", "toolbar/split_column.png"),
        LAZY(move_left_column_icon, "toolbar/move_left.png", "toolbar/move_left.png"),
        LAZY(move_right_column_icon, "toolbar/move_right.png", "toolbar/move_right.png"),
        LAZY(one_hot_icon, "toolbar/one_hot.png", "toolbar/one_hot.png"),
        LAZY(categorical_map_icon, "toolbar/categorical.png", "toolbar/categorical.png"),
        LAZY(missing_icon, "toolbar/missing.png", "toolbar/missing.png"),
        LAZY(convert_column_type_icon, "toolbar/convert-type.png", "toolbar/convert-type.png"),
        LAZY(copy_icon, "toolbar/copy.png", "toolbar/copy.png"),
        LAZY(paste_icon, "toolbar/paste.png", "toolbar/paste.png"),
        LAZY(reload_icon, "toolbar/refresh.png", "toolbar/refresh.png"),
        LAZY(launch_icon, "toolbar/launch.png", "toolbar/launch.png"),
        LAZY(start_icon, "toolbar/play.png", "toolbar/play.png"),
        LAZY(restart_icon, "toolbar/restart.png", "toolbar/restart.png"),
        LAZY(reset_icon, "toolbar/reset.png", "toolbar/reset.png"),
        LAZY(stop_icon, "toolbar/stop.png", "toolbar/stop.png"),
        LAZY(terminate_icon, "toolbar/delete.png", "toolbar/delete.png"),
        LAZY(node_log_icon, "toolbar/activity_log.png", "toolbar/activity_log.png"),
        LAZY(ssh_icon, "toolbar/ssh.png", "toolbar/ssh.png"),
        LAZY(toggle_visible_column_icon, "toolbar/hide_column.png", "toolbar/hide_column.png"),
        LAZY(filter_column_icon, "toolbar/filter.png", "toolbar/filter.png"),
        LAZY(filter_to_show_icon, "mini/filter_green.png", "mini/filter_green.png"),
        LAZY(filter_to_remove_icon, "mini/filter_red.png", "mini/filter_red.png"),
        LAZY(sort_column_icon, "toolbar/sort.png", "toolbar/sort.png"),
        LAZY(sort_asc_icon, "mini/sort_asc.png", "mini/sort_asc.png"),
        LAZY(sort_desc_icon, "mini/sort_desc.png", "mini/sort_desc.png"),
        LAZY(change_value_icon, "mini/pencil.png", "mini/pencil.png"),
        LAZY(undo_icon, "mini/undo.png", "mini/undo.png"),
        LAZY(redo_icon, "mini/redo.png", "mini/redo.png"),
        LAZY(profile_icon, "toolbar/profile.png", "toolbar/profile.png"),
        LAZY(quick_stats_icon, "toolbar/bellcurve.png", "toolbar/bellcurve.png"),
        LAZY(quick_pivot_icon, "toolbar/pivot-table.png", "toolbar/pivot-table.png"),
        LAZY(model_icon, "toolbar/crystal-ball.png", "toolbar/crystal-ball.png"),
        LAZY(predict_icon, "toolbar/wizard.png", "toolbar/wizard.png"),
        LAZY(code_icon, "logos/python_logo.png", "logos/python_logo.png"),
        LAZY(export_code_icon, "toolbar/python.png", "toolbar/python.png"),
        LAZY(xl_prep_icon, "toolbar/excel.png", "toolbar/excel.png"),
        LAZY(test_icon, "toolbar/play.png", "toolbar/play.png"),
        LAZY(checked_icon, "toolbar/checked.png", "toolbar/checked.png"),
        LAZY(cancel_icon, "toolbar/cancel.png", "toolbar/cancel.png"),
        LAZY(upload_icon, "toolbar/upload.png", "toolbar/upload.png"),
        LAZY(download_icon, "toolbar/download.png", "toolbar/download.png"),
        LAZY(run_script_icon, "toolbar/script.png", "toolbar/script.png"),
        LAZY(new_folder_icon, "toolbar/new_folder.png", "toolbar/new_folder.png"),
        LAZY(install_driver_icon, "toolbar/install_driver.png", "toolbar/install_driver.png"),
        LAZY(jupyter_icon, "logos/jupyter_logo.png", "logos/jupyter_logo.png"),
        LAZY(mlflow_icon, "toolbar/mlflow.png", "toolbar/mlflow.png"),
        LAZY(airflow_icon, "logos/airflow_logo.png", "logos/airflow_logo.png"),
        LAZY(table_mini_icon, "mini/table_black.png", "mini/table_white.png"),
        LAZY(folder_mini_icon, "mini/folder.png", "mini/folder.png"),
        LAZY(notebook_mini_icon, "mini/notebook.png", "mini/notebook.png"),
        LAZY(script_mini_icon, "mini/script.png", "mini/script.png"),
        LAZY(python_mini_icon, "mini/python.png", "mini/python.png"),
        LAZY(other_mini_icon, "mini/other.png", "mini/other.png"),
        LAZY(browser_icon, "browser.png", "browser.png"),
        LAZY(formula_math_icon, "formula/calculator.png", "formula/calculator_light.png"),
        LAZY(formula_text_icon, "formula/text.png", "formula/text_light.png"),
        LAZY(formula_statistics_icon, "formula/statistics.png", "formula/statistics_light.png"),
        LAZY(formula_datetime_icon, "formula/calendar.png", "formula/calendar_light.png"),
        LAZY(formula_logic_icon, "formula/logical.png", "formula/logical_light.png"),
        LAZY(formula_udf_icon, "formula/udf.png", "formula/udf_light.png"),
        LAZY(graph_plot_icon, "graph/plot.png", "graph/plot.png"),
        LAZY(graph_bar_icon, "graph/bar.png", "graph/bar.png"),
        LAZY(graph_barh_icon, "graph/barh.png", "graph/barh.png"),
        LAZY(graph_hist_icon, "graph/histogram.png", "graph/histogram.png"),
        LAZY(graph_scatter_icon, "graph/scatter.png", "graph/scatter.png"),
        LAZY(mini_check_icon, "mini/check.png", "mini/check_dark.png"),
        LAZY(mini_link_icon, "mini/link.png", "mini/link_dark.png"),
    };
    return table;
}

// Brings images to one pixel format so that comparing them depends on their pixels and not on how
// each file was stored. A path that does not load gives a null image, which callers test for.
QImage resource_image(const QString& rel) {
    return QImage(":/rc/img/" + rel).convertToFormat(QImage::Format_ARGB32);
}

// True when the icon shows exactly the image at rel.
bool shows(const QIcon& icon, const QString& rel) {
    const QImage want = resource_image(rel);
    // Without this check a missing file and an icon with no image would both end as null images,
    // compare equal and pass.
    if (want.isNull())
        return false;
    // A scaled pixmap would not match pixel for pixel, so the icon is asked for the size of the
    // image itself.
    return icon.pixmap(want.size()).toImage().convertToFormat(QImage::Format_ARGB32) == want;
}

// Callers share one provider, so a later call also changes what an earlier reference sees. Every
// call resets it, which drops whatever icons a previous test had cached. The object is never
// deleted, so its icons are not destroyed while the program's static objects are torn down.
GlyphStore& ready_store(bool dark) {
    static GlyphStore* store = new GlyphStore;
    // Set before the reset, because the eager icons pick their image during it.
    store->is_dark_mode = dark;
    store->reset_icons();
    return *store;
}

const Glyph& glyph(const char* name) {
    for (const auto& g : glyphs())
        if (QLatin1String(g.name) == QLatin1String(name))
            return g;
    throw std::logic_error(name);
}

}  // namespace

TEST(GlyphStore, EveryIconShowsTheImageOfTheTheme) {
    for (bool dark : {false, true}) {
        GlyphStore& store = ready_store(dark);
        for (const auto& g : glyphs()) {
            // Names the icon and theme in each failure, which the line number inside a loop cannot
            // do.
            SCOPED_TRACE(std::string(g.name) + (dark ? " dark" : " light"));
            const char* want = dark ? g.dark : g.light;
            const char* other = dark ? g.light : g.dark;
            const QIcon icon = g.read(store);
            EXPECT_TRUE(shows(icon, want));
            // Only icons with two different images can show the wrong one. In the dark round
            // table_mini_icon must show mini/table_white.png and not mini/table_black.png, while
            // open_icon has the same path twice and skips this check.
            if (QLatin1String(want) != QLatin1String(other))
                EXPECT_FALSE(shows(icon, other)) << "light and dark images look alike";
        }
    }
}

TEST(GlyphStore, ANewProviderIsDarkAndReadsFailUntilTheFirstReset) {
    // A provider of its own, since the shared one has already been reset by the time it is handed
    // out.
    GlyphStore store;
    EXPECT_TRUE(store.is_dark_mode);
    for (const auto& g : glyphs()) {
        SCOPED_TRACE(g.name);
        // Lazy icons name their cache, eager ones their field.
        const QString member = g.eager ? QString(g.name) : "_" + QString(g.name);
        // Caught by hand because the message is examined too, which EXPECT_THROW would not allow.
        try {
            g.read(store);
            ADD_FAILURE() << "read before reset_icons() succeeded";
        } catch (const IconsNotReadyError& e) {
            // The space follows the name in the message, as in "GlyphStore has no _back_icon yet".
            // Including it keeps a longer name that merely starts with the expected one from
            // matching.
            EXPECT_TRUE(e.message().contains(member + " ")) << e.message().toStdString();
        }
    }
    // The flag is left at its initial true, so the dark images are expected below. The failed
    // reads above must not have left anything behind that stops the icons from being built now.
    store.reset_icons();
    for (const auto& g : glyphs())
        EXPECT_TRUE(shows(g.read(store), g.dark)) << g.name;
}

// Copies of one QIcon share a cache key, and a newly built icon gets another. Equal keys therefore
// mean that the stored icon was handed out again, and different keys that it was rebuilt. Eager
// icons go through the same steps, as a reset replaces them as well.
TEST(GlyphStore, LazyIconsAreCachedUntilTheNextReset) {
    GlyphStore& store = ready_store(false);
    for (const auto& g : glyphs()) {
        SCOPED_TRACE(g.name);
        const QIcon first = g.read(store);
        EXPECT_EQ(g.read(store).cacheKey(), first.cacheKey());
        // Done once per icon, so each one is seen on both sides of a reset.
        store.reset_icons();
        EXPECT_NE(g.read(store).cacheKey(), first.cacheKey());
        // The copy in first shares its data with the old icon, so it must outlive the provider's
        // own one and still show the light image.
        EXPECT_TRUE(shows(first, g.light)) << "an icon handed out before the reset changed";
    }
}

// Both names in a pair lead to the same file: toolbar/activity_log.png, toolbar/play.png and
// mini/check.png. Equal keys would mean that two names had come to share one stored icon. The last
// pair sets an eager field against a lazy cache.
TEST(GlyphStore, IconsSharingAnImageKeepTheirOwnCaches) {
    GlyphStore& store = ready_store(false);
    for (auto [a, b] : {std::pair{"activity_log_icon", "node_log_icon"}, std::pair{"start_icon", "test_icon"},
                        std::pair{"bool_icon", "mini_check_icon"}}) {
        SCOPED_TRACE(a);
        EXPECT_NE(glyph(a).read(store).cacheKey(), glyph(b).read(store).cacheKey());
    }
}

TEST(GlyphStore, FlagWithoutResetOnlyDecidesIconsBuiltAfterIt) {
    GlyphStore& store = ready_store(false);
    // Reading the lazy icon here is what fills its cache while the flag is still false; the eager
    // one was already built by the reset.
    const QIcon table = store.table_mini_icon();
    const QIcon txt = store.txt_icon;
    // Changed directly and without a reset, so that icons from before and after the change exist
    // side by side.
    store.is_dark_mode = true;
    // Built before the change: eager and cached icons stay light.
    EXPECT_EQ(store.table_mini_icon().cacheKey(), table.cacheKey());
    // The key above shows that it is the same icon, and this that its image is still the light
    // one.
    EXPECT_TRUE(shows(store.table_mini_icon(), "mini/table_black.png"));
    EXPECT_TRUE(shows(store.txt_icon, "mini/abc.png"));
    EXPECT_EQ(QIcon(store.txt_icon).cacheKey(), txt.cacheKey());
    // Not built since the reset: follows the new value.
    EXPECT_TRUE(shows(store.formula_text_icon(), "formula/text_light.png"));
    // The reset drops what was built under the old value, so both icons now follow the flag.
    store.reset_icons();
    EXPECT_TRUE(shows(store.table_mini_icon(), "mini/table_white.png"));
    EXPECT_TRUE(shows(store.txt_icon, "mini/abc_dark.png"));
    // The copy taken at the start is untouched by the reset and keeps the light image.
    EXPECT_TRUE(shows(txt, "mini/abc.png"));
}

// The refusal depends on an application object living in another thread than the worker, because
// reset_icons() skips its thread check when there is none.
TEST(GlyphStore, ResetOffTheGuiThreadIsRefused) {
    GlyphStore store;
    bool refused = false;
    QThread* t = QThread::create([&] {
        // Caught inside the worker, since an exception leaving the thread's function would not
        // reach the test.
        try {
            store.reset_icons();
        } catch (const halvoracore::RuntimeError&) {
            refused = true;
        }
    });
    t->start();
    // Waiting first makes it sound to read refused without a lock and to delete the thread object,
    // which must not be destroyed while it runs.
    t->wait();
    delete t;
    EXPECT_TRUE(refused);
    // The thread check comes before any icon is built, so the provider is still in its state from
    // before the first reset.
    EXPECT_THROW(store.open_icon.get(), IconsNotReadyError);
}

// Holds only while nothing in the same test program resets icons_glbl, which is why the other
// tests use providers of their own. One eager and one lazy icon stand for the two ways of reading.
TEST(GlyphStore, TheGlobalProviderExistsWithoutIcons) {
    EXPECT_TRUE(icons_glbl.is_dark_mode);
    EXPECT_THROW(icons_glbl.open_icon.get(), IconsNotReadyError);
    EXPECT_THROW(icons_glbl.back_icon(), IconsNotReadyError);
}

// Every image path the studio names, whether through the provider or directly.
TEST(StudioImages, EveryNamedPathLoads) {
    // Wider than the provider's table: halvora_app.png and halvora_app_win.png have no icon there.
    const char* const paths[] = {
        "halvora.png", "halvora_app.png", "halvora_app_win.png", "error.png", "browser.png",
        "formula/calculator.png", "formula/calculator_light.png", "formula/calendar.png",
        "formula/calendar_light.png", "formula/logical.png", "formula/logical_light.png",
        "formula/statistics.png", "formula/statistics_light.png", "formula/text.png", "formula/text_light.png",
        "formula/udf.png", "formula/udf_light.png",
        "graph/bar.png", "graph/barh.png", "graph/histogram.png", "graph/plot.png", "graph/scatter.png",
        "logos/airflow_logo.png", "logos/jupyter_logo.png", "logos/python_logo.png",
        "mini/abc.png", "mini/abc_dark.png", "mini/check.png", "mini/check_dark.png", "mini/clock.png",
        "mini/clock_dark.png", "mini/filter_green.png", "mini/filter_red.png", "mini/folder.png",
        "mini/hashtag.png", "mini/hashtag2.png", "mini/hashtag2_dark.png", "mini/hashtag_dark.png",
        "mini/link.png", "mini/link_dark.png", "mini/notebook.png", "mini/other.png", "mini/pencil.png",
        "mini/python.png", "mini/redo.png", "mini/sampling-all.png", "mini/sampling-all_dark.png",
        "mini/sampling-bottom.png", "mini/sampling-bottom_dark.png", "mini/sampling-random.png",
        "mini/sampling-random_dark.png", "mini/sampling-top.png", "mini/sampling-top_dark.png",
        "mini/script.png", "mini/sort_asc.png", "mini/sort_desc.png", "mini/table_black.png",
        "mini/table_white.png", "mini/undo.png",
        "toolbar/activity_log.png", "toolbar/back.png", "toolbar/bar-chart.png", "toolbar/bellcurve.png",
        "toolbar/cancel.png", "toolbar/categorical.png", "toolbar/checked.png", "toolbar/close.png",
        "toolbar/cloud.png", "toolbar/convert-type.png", "toolbar/copy.png", "toolbar/crystal-ball.png",
        "toolbar/data_lake.png", "toolbar/dataprep.png", "toolbar/delete.png", "toolbar/delete_column.png",
        "toolbar/download.png", "toolbar/excel.png", "toolbar/export.png", "toolbar/filter.png",
        "toolbar/function.png", "toolbar/help.png", "toolbar/hide_column.png", "toolbar/install_driver.png",
        "toolbar/join.png", "toolbar/launch.png", "toolbar/line-chart.png", "toolbar/missing.png",
        "toolbar/mlflow.png", "toolbar/move_left.png", "toolbar/move_right.png", "toolbar/new_folder.png",
        "toolbar/one_hot.png", "toolbar/open.png", "toolbar/paste.png", "toolbar/pivot-table.png",
        "toolbar/play.png", "toolbar/profile.png", "toolbar/python.png", "toolbar/refresh.png",
        "toolbar/rename_column.png", "toolbar/reset.png", "toolbar/restart.png", "toolbar/save.png",
        "toolbar/script.png", "toolbar/settings.png", "toolbar/sort.png", "toolbar/split_column.png",
        "toolbar/ssh.png", "toolbar/steps.png", "toolbar/stop.png", "toolbar/tree.png", "toolbar/upload.png",
        "toolbar/wizard.png",
    };
    for (const char* p : paths) {
        const QImage img = resource_image(p);
        // Does not stop the loop, so one run reports every path that fails.
        EXPECT_FALSE(img.isNull()) << p;
        // A blank render would load fine and show nothing.
        bool drawn = false;
        // Both conditions end the search at the first pixel that is not fully transparent. A null
        // image has no rows, so drawn stays false and a missing file fails the check below as
        // well.
        for (int y = 0; y < img.height() && !drawn; ++y)
            for (int x = 0; x < img.width() && !drawn; ++x)
                drawn = qAlpha(img.pixel(x, y)) > 0;
        EXPECT_TRUE(drawn) << p << " is blank";
    }
}
