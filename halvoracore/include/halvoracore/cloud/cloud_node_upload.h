#pragma once
// The user's configuration that a node needs: the UDF store ~/.halvora/udf/
// (*.py), mirrored into the node's "/home/ubuntu/.halvora/udf" through the
// node's file records. Nothing else of ~/.halvora is ever sent (no
// credentials, settings or keys).
#include <QList>
#include <QString>
#include <QStringList>

#include "halvoracore/base/core_def.h"
#include "halvoracore/base/cloud_def.h"

namespace halvoracore {

class APIManager;

class UserConfCloudNodeUpload {
public:
    UserConfCloudNodeUpload(APIManager* api_manager, CloudNodePtr node);

    // True when the node's copy differs: a file missing, changed or removed.
    // Raises CloudError when the node cannot say what it holds.
    bool has_a_file_to_upload();
    // Makes the node's copy equal to the store, modification times kept;
    // the first failure ends it.
    OPResult upload();

    // The store here, and the node's folder that mirrors it.
    static QString local_udf_dir();
    static QString node_udf_dir();

    APIManager* api_manager;
    CloudNodePtr node;

private:
    struct LocalFile {
        QString name;
        QString path;
        qint64 size = 0;
        double epoch = 0;
    };
    struct Plan {
        QList<LocalFile> send;
        QStringList remove;  // node paths
    };
    static QList<LocalFile> local_files_();
    Plan plan_();
    OPResult send_(const LocalFile& f);
};

}  // namespace halvoracore
