#include "halvoracore/sources/local_file_meta_tree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <sys/stat.h>
#endif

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

namespace {

struct Listed {
    QString name;
    bool is_folder;
};

#ifdef Q_OS_UNIX
// The folder's entries by name and kind straight from readdir, as QDir lists
// them with AllEntries | NoDotAndDotDot | Hidden: no "." or "..", no special
// files (pipes, sockets, devices) and no dangling links; a link counts as
// what it leads to. Only links and entries of unknown kind cost a stat.
bool list_folder(const QString& folder, QVector<Listed>& out) {
    const QByteArray path = QFile::encodeName(folder);
    DIR* dir = opendir(path.constData());
    if (!dir) return false;
    QByteArray full = path;
    if (!full.endsWith('/')) full += '/';
    const int base = full.size();
    while (const dirent* e = readdir(dir)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        bool folder_kind = false;
        unsigned char type = e->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            full.truncate(base);
            full += n;
            struct stat st;
            if (type == DT_UNKNOWN) {
                if (lstat(full.constData(), &st) != 0) continue;
                if (S_ISLNK(st.st_mode)) type = DT_LNK;
                else if (S_ISDIR(st.st_mode)) type = DT_DIR;
                else if (S_ISREG(st.st_mode)) type = DT_REG;
                else continue;
            }
            if (type == DT_LNK) {
                if (stat(full.constData(), &st) != 0) continue;  // dangling
                folder_kind = S_ISDIR(st.st_mode);
                type = DT_REG;
            }
        }
        if (type == DT_DIR) folder_kind = true;
        else if (type != DT_REG) continue;
        out.push_back({QFile::decodeName(n), folder_kind});
    }
    closedir(dir);
    return true;
}
#else
bool list_folder(const QString& folder, QVector<Listed>& out) {
    const QFileInfoList items =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo& fi : items) out.push_back({fi.fileName(), fi.isDir()});
    return true;
}
#endif

}  // namespace

void LocalFileMetaTree::fill_(ObjectStorageMeta& folder, int level) const {
    folder.children.clear();
    // In the disk's order: the explorer puts a level in its order once, by key.
    QVector<Listed> items;
    list_folder(QDir::isAbsolutePath(folder.key) ? folder.key : QDir(folder.key).absolutePath(), items);
    // An entry's key is its folder's clean key and its name, as cleanPath
    // would give it; a relative folder goes the long way.
    const bool absolute = QDir::isAbsolutePath(folder.key);
    QString base = folder.key;
    if (!base.endsWith(QDir::separator())) base += QDir::separator();
    folder.children.reserve(items.size());
    for (Listed& item : items) {
        auto child = std::make_shared<ObjectStorageMeta>();
        // the kind comes with the listing; size and time wait until shown
        child->name = std::move(item.name);
        child->key = absolute ? base + child->name : key_of(QDir(folder.key).absoluteFilePath(child->name));
        child->prefix = folder.key;
        child->is_folder = item.is_folder;
        child->details_on_disk = true;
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
