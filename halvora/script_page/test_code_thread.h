#pragma once
// One test run of custom code: on a sample of the worksheet in this process,
// or on the worksheet's node. Leaves the function's result in test_df.
#include <QString>
#include <atomic>
#include <memory>
#include <optional>

#include <halvoracore/pybridge/df_handle.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class WorksheetManager;
}

class TestCodeThread : public HLVThread {
    Q_OBJECT
public:
    // Takes the worksheet's current frame here, on the caller's thread, so
    // the test samples the data the user saw when asking for it.
    TestCodeThread(QObject* parent, RuntimeContext* runtime_context,
                   std::shared_ptr<halvoracore::WorksheetManager> wsm, const QString& sampling_method,
                   std::optional<qint64> sample_size, const QString& code_block, bool test_local,
                   FinishHandler on_finished = {}, const QString& success_msg = QString(),
                   const QString& error_msg = QString());

    // Cooperative: the user's code is interrupted at its next Python
    // instruction; a node test's answer is dropped when it comes.
    void stop();
    bool stop_requested() const { return stop_requested_.load(); }

    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    QString sampling_method;
    std::optional<qint64> sample_size;
    QString code_block;
    bool test_local;
    halvoracore::DataFrameHandle source_df;
    halvoracore::DataFrameHandle test_df;

protected:
    void _run() override;

private:
    void run_local_();
    void run_on_node_();
    std::atomic<bool> stop_requested_{false};
    std::atomic<unsigned long> python_thread_id_{0};
};
