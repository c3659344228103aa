// JSON forms of the script records.
#include "halvoracore/node_api/records/scripts.h"

#include "json_fields.h"

namespace halvoracore {

using namespace record_json;

QJsonObject RunScriptRequest::to_json() const {
    return {{"script_path", opt_text(script_path)}, {"run_as_sudo", run_as_sudo}, {"wait_for_end", wait_for_end}};
}
RunScriptRequest RunScriptRequest::from_json(const QJsonObject& o) {
    RunScriptRequest r;
    r.script_path = text_of(o, "script_path");
    r.run_as_sudo = flag_of(o, "run_as_sudo");
    // A missing or non-boolean wait_for_end counts as true, so a sender that leaves the key out
    // gets the waiting behaviour.
    r.wait_for_end = o.value(QLatin1String("wait_for_end")).toBool(true);
    return r;
}
QJsonObject RunScriptResponse::to_json() const {
    // No exit code is written as null, which keeps it apart from exit code 0.
    return with_result(*this, {{"exit_code", exit_code ? QJsonValue(*exit_code) : QJsonValue(QJsonValue::Null)},
                               {"output_tail", opt_text(output_tail)}});
}
RunScriptResponse RunScriptResponse::from_json(const QJsonObject& o) {
    RunScriptResponse r;
    r.op_result = result_of(o);
    const QJsonValue c = o.value(QLatin1String("exit_code"));
    // Only a JSON number sets exit_code. With null or no key it stays empty, while 0 is a number
    // and gives a real exit code of 0.
    if (c.isDouble()) r.exit_code = c.toInt();
    r.output_tail = text_of(o, "output_tail");
    return r;
}
QString RunScriptResponse::to_text() const {
    // All three values go into one arg() call, which fills the places in a single pass. With
    // chained calls, a "%2" inside the status text would itself be replaced.
    return QStringLiteral("RunScriptResponse(status=%1, exit_code=%2, msg=%3)")
        .arg(op_result.status, exit_code ? QString::number(*exit_code) : QStringLiteral("None"),
             op_result.msg.isNull() ? QStringLiteral("None") : op_result.msg);
}

}  // namespace halvoracore
