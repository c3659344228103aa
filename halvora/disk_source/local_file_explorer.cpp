#include "disk_source/local_file_explorer.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QTreeView>
#include <QVBoxLayout>

LocalFileExplorer::LocalFileExplorer(QWidget* parent, RuntimeContext* runtime_context)
    : QWidget(parent), runtime_context(runtime_context) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    model_ = new QFileSystemModel(this);
    model_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::AllDirs);
    tree_view = new QTreeView(this);
    tree_view->setObjectName(QStringLiteral("local_file_tree_view"));
    tree_view->setModel(model_);
    layout->addWidget(tree_view);
}

QString LocalFileExplorer::sample_data_folder() {
    return QDir(QDir::homePath()).filePath(QStringLiteral("halvora/samples/data"));
}

void LocalFileExplorer::display_default_data() {
    model_->setRootPath(QDir::rootPath());
    tree_view->setRootIndex(model_->index(QDir::rootPath()));
    select_path(sample_data_folder());
}

void LocalFileExplorer::select_path(const QString& path) {
    const QModelIndex index = model_->index(path);
    if (!index.isValid()) return;
    tree_view->setCurrentIndex(index);
    tree_view->expand(index);
    tree_view->scrollTo(index);
}

QString LocalFileExplorer::selected_path() const {
    const QModelIndex index = tree_view->currentIndex();
    return index.isValid() ? model_->filePath(index) : QString();
}

bool LocalFileExplorer::selected_is_dir() const {
    const QString path = selected_path();
    return !path.isEmpty() && QFileInfo(path).isDir();
}
