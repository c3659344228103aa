#pragma once
// The node's files as the studio reaches them through /node: listings,
// uploads staged outside the home and renamed into place once every byte
// arrived exactly once, ranged reads, copies within the node, deletion and
// free room. Every path is confined to the home, component by component.
// Runs on the node's event loop; no call keeps a whole file in memory.
#include <QElapsedTimer>
#include <functional>
#include <QHash>
#include <QList>
#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "halvoracore/node_api/api_def.h"

namespace halvora_node {

class FileStore {
public:
    // staging_dir must lie on the home's file system and outside it; it is
    // emptied here. budget_bytes: the most the home may hold; none: no budget.
    FileStore(QString home_dir, QString staging_dir, std::optional<qint64> budget_bytes);
    ~FileStore();
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    static bool handles(const QString& request_type);
    // owner: the connection the request came on; its uploads are its own.
    halvoracore::APIResponsePtr handle(const void* owner, const halvoracore::APIRequest& request);
    // The connection went: its uploads go at once.
    void drop_owner(const void* owner);

    int upload_count() const { return uploads_.size(); }

private:
    struct Upload {
        QString id;
        const void* owner = nullptr;
        QString node_path;
        qint64 size = 0;
        double epoch = 0;
        int fd = -1;
        QString staged;
        std::map<qint64, qint64> ranges;  // offset -> end, disjoint
        qint64 received = 0;
    };
    using UploadPtr = std::shared_ptr<Upload>;

    halvoracore::APIResponsePtr status_(const halvoracore::NodeFileStatusRequest& r);
    halvoracore::APIResponsePtr start_(const void* owner, const halvoracore::UploadStartRequest& r);
    halvoracore::APIResponsePtr chunk_(const void* owner, const halvoracore::UploadChunkRequest& r);
    halvoracore::APIResponsePtr commit_(const void* owner, const halvoracore::UploadCommitRequest& r);
    halvoracore::APIResponsePtr abort_(const void* owner, const halvoracore::UploadAbortRequest& r);
    halvoracore::APIResponsePtr range_(const halvoracore::FileRangeRequest& r);
    halvoracore::APIResponsePtr copy_(const void* owner, const halvoracore::CopyRangeRequest& r);
    halvoracore::APIResponsePtr delete_(const halvoracore::DeleteFileRequest& r);
    halvoracore::APIResponsePtr free_room_();

    // The local path of a node path inside the home; null and *why set otherwise.
    QString to_local_(const QString& node_path, QString* why) const;
    QString to_node_(const QString& local_path) const;
    UploadPtr upload_of_(const void* owner, const QString& id, QString* why) const;
    // Whether no byte of [offset, offset + length) arrived before; claim_
    // then counts it as arrived.
    static bool is_free_(const Upload& u, qint64 offset, qint64 length);
    static void claim_(Upload& u, qint64 offset, qint64 length);
    void remove_upload_(const QString& id);
    qint64 home_usage_();
    qint64 reserved_(const QString& except_id = QString()) const;
    qint64 disk_free_() const;
    // The smaller of the budget left (uploads under way counted) and the disk's free space.
    qint64 free_bytes_(const QString& except_id = QString());

    QString home_;
    QString staging_;
    std::optional<qint64> budget_;
    QHash<QString, UploadPtr> uploads_;
    qint64 usage_ = 0;
    QElapsedTimer usage_age_;
};

}  // namespace halvora_node
