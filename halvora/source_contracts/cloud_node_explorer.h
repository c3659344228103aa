#pragma once
// Base of the explorers that show their source as a tree of folders and
// files loaded one level at a time: listing through a node worker, the
// conversion of storage metadata into tree rows, total rows written onto
// a previewed row, and the new-folder command.
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTreeView>
#include <QVBoxLayout>
#include <QVector>
#include <functional>
#include <memory>
#include <type_traits>

#include "halvoracore/sources/local_file_meta_tree.h"
#include "source_contracts/i_explore_connections.h"

class GetNavigateTreeViewElementsThread;
class HLVDirectoryHierarchyModel;
class HLVDirectoryTreeElement;
class TreeElement;
using HLVDirectoryTreeElementPtr = std::shared_ptr<HLVDirectoryTreeElement>;

class CloudNodeExplorer : public IExploreConnections {
public:
    CloudNodeExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                      halvoracore::APIManager* api_manager, RuntimeContext* runtime_context,
                      ExploreTaskPtr explore_task);
    ~CloudNodeExplorer() override;

    void create_widgets_and_event_handlers() override = 0;
    void display() override = 0;
    void hide() override = 0;
    void refresh_ui() override {}
    void reload() override {}
    void show_ui() override {}
    void display_default_data() override {}
    void on_preview_ready(const QString& key, qint64 total_rows) override;

    // parent_element_uuid null: the elements are the new root level. Shown
    // as show_tree_level_ shows them.
    virtual void on_tree_view_elements_ready(const QList<HLVDirectoryTreeElementPtr>& elements,
                                             const QString& parent_element_uuid = QString());
    // A further page of a listed level, asked for by its "More entries" row
    // (parent_element_uuid empty: the root level): its rows go in at their
    // places, the rows shown stay as they are, "More entries" moves to the
    // end or goes. Dropped when the level's row is gone.
    virtual void on_tree_view_page_ready(const QList<HLVDirectoryTreeElementPtr>& page,
                                         const QString& parent_element_uuid);
    // Through the node: sent only with a worker and a configuration, waited
    // for at most the source request time limit; a failure is shown.
    virtual void create_folder(const QString& full_path);
    void on_new_folder();

    // Starts the listing of one level; false when it could not start.
    virtual bool get_tree_view_elements(const QString& prefix = QString(), const QString& element_uuid = QString());
    void _on_api_get_tree_view_elements(GetNavigateTreeViewElementsThread* thread);
    // Sorts the list in place (folders first, then by key lower-cased) and
    // makes one row per entry; unlisted folders get a placeholder child.
    static QList<HLVDirectoryTreeElementPtr> _convert_to_tree_element_list(
        QVector<halvoracore::ObjectStorageMetaPtr>& cloud_node_file_meta_list);

    // The "more entries" row of a level cut at 1,000: lists the next page
    // and adds it to the level. False for any other row.
    bool fetch_more_entries(const HLVDirectoryTreeElementPtr& element);

    // A name typed for a new folder: one path part, not "." or "..".
    // Null when it is fine, else what is wrong with it.
    static QString check_new_folder_name(const QString& name);

    QPointer<QTreeView> navigate_tree_view;
    // Between display() and hide(): a listing that ends while another
    // explorer is shown must not bring this one back beside it.
    bool displayed = false;

protected:
    // The directory model the tree shows, null when none.
    HLVDirectoryHierarchyModel* directory_model_() const;
    // The element of a row of the tree's directory model; null, and
    // logged, for an index of anything else.
    HLVDirectoryTreeElementPtr tree_element_at_(const QModelIndex& index) const;
    // The rows under a listed level (root when uuid is null), "more" row
    // left out; *cut says whether the level still ends in one.
    QList<HLVDirectoryTreeElementPtr> level_elements_(const QString& parent_uuid, bool* cut = nullptr) const;
    // How a previewed key finds its row: a node's disk ignores letter case,
    // S3 keys do not.
    virtual Qt::CaseSensitivity key_case_() const { return Qt::CaseInsensitive; }
    // The order of a listed level: folders first, then by key lower-cased,
    // "More entries" last.
    static bool level_less_(const TreeElement& a, const TreeElement& b);
    // Whether the level under parent_uuid (the root level when empty) ends
    // in the row of this uuid.
    bool level_ends_in_(const QString& parent_uuid, const QString& uuid) const;
    // The last row of that level, shown or waiting; null when none.
    std::shared_ptr<TreeElement> level_last_(const QString& parent_uuid) const;
    // A further page that could not be listed: the level stays as it was,
    // its "More entries" row asks for that page again, the failure is shown.
    void offer_page_again_(GetNavigateTreeViewElementsThread* thread, const QString& msg);
    static QString more_entries_text_();
    // Puts a row saying why a listing failed where the level would show.
    void show_listing_failure_(const QString& parent_uuid, const QString& msg);
    bool start_listing_(const QString& prefix, const QString& element_uuid, const QString& starting_token,
                        const QString& more_entries_uuid = QString());
    // A listing into the tree: a root level replaces the model, a folder's
    // level fills its row (dropped when a newer listing replaced that row).
    void show_tree_level_(const QList<HLVDirectoryTreeElementPtr>& elements, const QString& parent_element_uuid);
    // Lists an expanded folder that was not listed yet.
    void expand_tree_row_(const QModelIndex& index);
    // The navigate section's tree, sized to grow, listing folders as they
    // are expanded.
    QTreeView* make_navigate_tree_view_();
    // The navigate section's content: that tree in a layout with the
    // explorers' margins, its clicks and double-clicks handed on.
    QVBoxLayout* make_navigate_layout_(std::function<void(const QModelIndex&)> on_click,
                                       std::function<void(const QModelIndex&)> on_double_click);
    // Name, last modified and size wide enough to read.
    void resize_tree_columns_();

    // A disk explorer's "Navigate" section over the tree (the explorer's
    // navigate_widget_box, a section widget of its own module, whose header
    // comes with the explorer's source): built once at the top of the column
    // and folded away, its rows' clicks handed to the explorer.
    template <class Explorer>
    static void build_navigate_section_(Explorer& e) {
        if (e.navigate_widget_box) return;
        using Box = std::remove_pointer_t<decltype(e.navigate_widget_box)>;
        Explorer* self = &e;
        e.navigate_widget_box = new Box(e.parent_widget, QStringLiteral("Navigate"));
        e.navigate_v_layout =
            e.make_navigate_layout_([self](const QModelIndex& i) { self->_on_tree_view_item_click(i); },
                                    [self](const QModelIndex& i) { self->_on_tree_view_item_double_click(i); });
        e.navigate_widget_box->setContentLayout(e.navigate_v_layout);
        e.parent_v_layout->insertWidget(0, e.navigate_widget_box, 0, Qt::AlignTop);
        show_navigate_section_(e, false);
    }
    // Folds that section away, or unfolds it when the tree has a model;
    // false when it was to be shown and the tree has none.
    template <class Explorer>
    static bool show_navigate_section_(Explorer& e, bool show) {
        if (!show) {
            e.navigate_widget_box->collapse_layout();
            e.navigate_widget_box->setVisible(false);
            return true;
        }
        if (!e.navigate_tree_view->model()) return false;
        e.navigate_widget_box->expand_layout();
        e.navigate_widget_box->setVisible(true);
        return true;
    }

private:
    struct MorePage {
        QString prefix;
        QString parent_uuid;
        QString token;
    };
    // By the uuid of the "more entries" row.
    QHash<QString, MorePage> more_pages_;
};
