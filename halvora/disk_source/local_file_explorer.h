#pragma once
// Browses the local disk: a folder tree whose selection is the source or the
// target of an explore task.
#include <QPointer>
#include <QString>
#include <QWidget>

#include "source_contracts/i_explore_connections.h"

class QFileSystemModel;
class QTreeView;
class RuntimeContext;

class LocalFileExplorer : public QWidget, public IExploreConnections {
public:
    LocalFileExplorer(QWidget* parent, RuntimeContext* runtime_context);

    // Lists the folder tree, then moves to the sample data folder.
    void display_default_data() override;
    // The selected file or folder, empty when none.
    QString selected_path() const;
    bool selected_is_dir() const;
    void select_path(const QString& path);
    static QString sample_data_folder();

    RuntimeContext* runtime_context;
    QPointer<QTreeView> tree_view;

private:
    QPointer<QFileSystemModel> model_;
};
