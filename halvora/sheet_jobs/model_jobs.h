#pragma once
// Jobs of a model build on the worksheet's node: the build and its status
// polls, the registration of the built model, and the download of node files.
#include <QDateTime>
#include <QStringList>
#include <QVariantMap>

#include "halvoracore/models/model_config.h"
#include "sheet_jobs/sheet_job.h"
#include "shared/app_def.h"

// One object per build: its first run asks the node to build model_config;
// the tab then sets status_check and starts the same object again for every
// poll, so the fields carry the build from run to run.
class CreateModelThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(CreateModelThread*)>;
    CreateModelThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm,
                      halvoracore::ModelConfig model_config, bool status_check = false, Handler on_finished = {},
                      const QString& success_msg = QString(), const QString& error_msg = QString());
    WsmPtr wsm;
    halvoracore::ModelConfig model_config;
    bool status_check;
    QDateTime start_time;
    bool notified_user_on_start = false;
    bool node_is_active = true;
    int subsequent_webs_error_count = 0;
    // The wait before each poll; tests make it short. Stopping the job ends
    // the wait at once and sends nothing.
    int check_if_model_completed_sec = AppDef::CHECK_IF_MODEL_COMPLETED_SEC;
    // The last run got a successful answer from the node.
    bool answered = false;
    // The node said the build is over without a model (FAILED, or no record
    // of it): op_result carries why, and no poll can change it.
    bool build_failed = false;

protected:
    void _run() override;
};

class RegisterModelThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(RegisterModelThread*)>;
    RegisterModelThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm,
                        halvoracore::ModelConfig model_config, Handler on_finished = {},
                        const QString& success_msg = QString(), const QString& error_msg = QString());
    WsmPtr wsm;
    halvoracore::ModelConfig model_config;

protected:
    void _run() override;
};

// Copies node files into client_dir, each under its node path less
// node_path_to_cut. What the download answers is not looked at: the caller
// checks the files; only a download that raises fails the job.
class DownloadFilesThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(DownloadFilesThread*)>;
    DownloadFilesThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, QStringList node_path_list,
                        QString client_dir, QString node_path_to_cut, bool recursive = false,
                        bool skip_unmodified_files = true, QVariantMap dynamic_args = QVariantMap(),
                        Handler on_finished = {}, const QString& success_msg = QString(),
                        const QString& error_msg = QString());
    WsmPtr wsm;
    QStringList node_path_list;
    QString client_dir;
    QString node_path_to_cut;
    bool recursive;
    bool skip_unmodified_files;
    QVariantMap dynamic_args;

protected:
    void _run() override;
};
