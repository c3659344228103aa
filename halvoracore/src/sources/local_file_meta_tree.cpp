#include "halvoracore/sources/local_file_meta_tree.h"

#include <QDir>
#include <QFileInfo>

namespace halvoracore {

namespace {
QString key_of(const QString& path) {
    QString k = QDir::toNativeSeparators(QDir::cleanPath(path));
    while (k.size() > 1 && k.endsWith(QDir::separator()) && !k.endsWith(QStringLiteral(":\\"))) k.chop(1);
    return k;
}
}  // namespace

ObjectStorageMetaPtr LocalFileMetaTree::entry_(const QString& path, const QString& parent) const {
    const QFileInfo fi(path);
    auto m = std::make_shared<ObjectStorageMeta>();
    m->key = key_of(fi.absoluteFilePath());
    m->name = fi.fileName().isEmpty() ? m->key : fi.fileName();
    m->prefix = parent;
    m->is_folder = fi.isDir();
    m->size = m->is_folder ? 0 : fi.size();
    m->last_modified = fi.lastModified();
    return m;
}

void LocalFileMetaTree::fill_(ObjectStorageMeta& folder, int level) const {
    folder.children.clear();
    const QFileInfoList items = QDir(folder.key).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& fi : items) {
        auto child = entry_(fi.absoluteFilePath(), folder.key);
        if (child->is_folder && level + 1 < max_level) fill_(*child, level + 1);
        folder.children << child;
    }
    folder.children_loaded = StorageMetaChildrenLoadStatus::LOADED;
}

QVector<ObjectStorageMetaPtr> LocalFileMetaTree::get_tree(const QString& prefix) const {
    QVector<ObjectStorageMetaPtr> out;
    if (prefix.isEmpty()) {
        // The home folder with its children read, so a walk by key finds what is below it.
        auto home = entry_(QDir::homePath(), QString());
        fill_(*home, 0);
        out << home;
        for (const QFileInfo& root : QDir::drives()) {
            auto r = entry_(root.absoluteFilePath(), QString());
            if (r->key != home->key) out << r;
        }
        return out;
    }
    ObjectStorageMeta folder;
    folder.key = key_of(prefix);
    fill_(folder, 0);
    return folder.children;
}

}  // namespace halvoracore
