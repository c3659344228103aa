/*
 * Runs one block of user code against a sample on a worker thread and leaves the outcome in
 * op_result and test_df. The page constructs the job and may call stop() while _run works on the
 * other thread, either in this process or through a request to the worksheet's node. The two sides
 * share two atomics, the stop flag and the Python thread id. Failures found here are thrown, while
 * a failure reported by the node is copied into op_result.
 */
#include "script_page/test_code_thread.h"

#include <halvoracore/node_api/api_def.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/worksheet/dataprep.h>
#include <halvoracore/base/err.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/pybridge/py_runtime.h>
#include <halvoracore/worksheet/steps.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

using namespace halvoracore;

TestCodeThread::TestCodeThread(QObject* parent, RuntimeContext* runtime_context,
                               std::shared_ptr<WorksheetManager> wsm, const QString& sampling_method,
                               std::optional<qint64> sample_size, const QString& code_block, bool test_local,
                               FinishHandler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      wsm(std::move(wsm)),
      sampling_method(sampling_method),
      sample_size(sample_size),
      code_block(code_block),
      test_local(test_local) {
    // The parameter wsm has been moved from by now, so the member must be named through this. A
    // node run leaves source_df empty.
    if (test_local && this->wsm) {
        if (WorksheetPtr ws = this->wsm->ws.get()) source_df = ws->df();
    }
}

void TestCodeThread::stop() {
    // The flag is set before the id is read, while the worker stores its id before it tests the
    // flag. So either stop() finds an id to interrupt or run_local_ sees the flag.
    stop_requested_ = true;
    requestInterruption();
    if (const unsigned long id = python_thread_id_.load()) PyRuntime::interrupt_python_thread(id);
}

void TestCodeThread::_run() {
    python_thread_id_ = PyRuntime::current_python_thread_id();
    if (test_local)
        run_local_();
    else
        run_on_node_();
}

void TestCodeThread::run_local_() {
    if (!source_df) throw RuntimeError(QStringLiteral("The worksheet has no data to test the code on"));
    DataPrepC dataprep;
    const DataFrameHandle sample = DataPrepC::sample(source_df, sampling_method, sample_size);
    const Step step(StepType::RUN_CODE,
                    {{StepParam::CODE_BLOCK, code_block}, {StepParam::CODE_BLOCK_IS_ENCODED, false}});
    // A stop that came before the code started would otherwise be missed.
    if (stop_requested_) throw RuntimeError(QStringLiteral("The code test was stopped"));
    // When this throws, test_df stays empty and success is not recorded.
    test_df = dataprep.run_step(sample, step);
    op_result = OPResult::make_success(QStringLiteral("Completed running code, displaying results in table.."));
}

void TestCodeThread::run_on_node_() {
    const WebSocketClientPtr client = wsm ? wsm->webs_client.get() : nullptr;
    if (!client)
        throw RuntimeError(
            QStringLiteral("This worksheet is not on a cloud node: choose \"Local (Pandas)\" to test the code here"));
    TestCodeRequest request;
    request.sampling_method = sampling_method;
    request.sample_size = sample_size;
    request.code_block_encoded = QString::fromLatin1(code_block.toUtf8().toBase64());
    const APIResponsePtr answer = wsm->api_manager->get_response(client, request);
    // The cast gives null for a missing answer as well as for one of another type.
    auto* response = dynamic_cast<TestCodeResponse*>(answer.get());
    if (!response) throw TypeError(QStringLiteral("The node did not answer the code test"));
    // Without a table the node's own failure says why; a missing table is
    // otherwise an error of its own.
    if (response->test_result_csv_b.isEmpty() && !response->op_result.success) {
        op_result = response->op_result;
        return;
    }
    // Malformed Base64 decodes to an empty array, so it ends in the same error as a missing table.
    const QByteArray csv = QByteArray::fromBase64(response->test_result_csv_b.toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (csv.isEmpty()) throw ValueError(QStringLiteral("The node sent no result table"));
    // Taken after the network wait, and declared before the Python objects so that they are
    // released while it is still held.
    Gil gil;
    py::object io = py::module_::import("io");
    py::object frame = py::module_::import("pandas").attr("read_csv")(
        io.attr("StringIO")(py::str(csv.constData(), size_t(csv.size()))));
    test_df = DataFrameHandle::from_borrowed(frame.ptr());
    op_result = response->op_result;
}
