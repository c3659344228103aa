#pragma once
// The local explorer's folder tree, read one level at a time.
#include <QDateTime>
#include <QString>
#include <QVector>
#include <memory>

namespace halvoracore {

enum class StorageMetaChildrenLoadStatus { NOT_LOADED, LOADING, LOADED };

// A file or folder of a storage tree (local disk, node, bucket).
struct ObjectStorageMeta {
    QString name;
    QString key;     // full path, native separators, no trailing separator
    QString prefix;  // the parent's key
    qint64 size = 0;
    bool is_folder = false;
    QDateTime last_modified;
    // size and last_modified not read: a local entry listed by name and kind
    // alone, whose key is the path to read them from when it is shown.
    bool details_on_disk = false;
    QVector<std::shared_ptr<ObjectStorageMeta>> children;
    StorageMetaChildrenLoadStatus children_loaded = StorageMetaChildrenLoadStatus::NOT_LOADED;
};
using ObjectStorageMetaPtr = std::shared_ptr<ObjectStorageMeta>;

class LocalFileMetaTree {
public:
    explicit LocalFileMetaTree(int max_level = 1) : max_level(max_level) {}
    int max_level;

    // prefix empty: the top level (the home folder with its children read,
    // then the roots of the file system); else the folder with that key.
    // Folders below max_level come without children, marked NOT_LOADED.
    // A listed folder's entries come in the disk's order and carry name, key
    // and kind only (one readdir, no stat per entry): details_on_disk.
    QVector<ObjectStorageMetaPtr> get_tree(const QString& prefix = QString()) const;

private:
    ObjectStorageMetaPtr entry_(const QString& path, const QString& parent) const;
    void fill_(ObjectStorageMeta& folder, int level) const;
};

}  // namespace halvoracore
