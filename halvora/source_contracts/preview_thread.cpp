/*
 * Asks a worker for a sample of one source and parses the returned CSV text into a pandas frame on
 * the job's thread. The outcome is left in preview_response, preview_df and parse_error for the
 * finish handler.
 */
#include "source_contracts/preview_thread.h"

#include "halvoracore/sources/api_base.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"

PreviewThread::PreviewThread(QObject* parent, RuntimeContext* runtime_context, halvoracore::APIManager* api_manager,
                             std::shared_ptr<halvoracore::WebSocketClient> webs_client,
                             std::shared_ptr<halvoracore::ConnConf> conn_conf, const QString& selected_key,
                             const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, {}, success_msg, error_msg),
      api_manager(api_manager),
      webs_client(std::move(webs_client)),
      conn_conf(std::move(conn_conf)),
      selected_key(selected_key) {}

void PreviewThread::_run() {
    using namespace halvoracore;
    PreviewRequest request;
    request.conn_conf = conn_conf->to_dict(false).to_map();
    APIResponsePtr answer = api_manager->get_response(webs_client, request);
    preview_response = std::dynamic_pointer_cast<PreviewResponse>(answer);
    if (!preview_response || !preview_response->op_result.success) return;
    const QString& csv = preview_response->csv_str;
    // Three characters or fewer count as no sample: "a\n1" leaves preview_df null, while the
    // header line "a,b\n" has four and is parsed into a frame without rows.
    if (csv.isNull() || csv.size() <= 3) return;
    // Taken only after the request has returned, so other Python work is not held up while the
    // worker answers.
    Gil gil;
    try {
        py::object io = py::module_::import("io");
        py::object df = py::module_::import("pandas").attr("read_csv")(io.attr("StringIO")(to_py(csv)));
        preview_df = DataFrameHandle::from_borrowed(df.ptr());
    } catch (py::error_already_set& e) {
        parse_error = QStringLiteral("The sample could not be read: ") + to_qstring(e.value());
    }
}
