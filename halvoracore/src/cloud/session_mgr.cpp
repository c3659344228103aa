/*
 * Fetches a node's session material, three texts, from the Python engine while holding the GIL. A
 * Python error leaves as a CloudError with the exception's text.
 */
#include "halvoracore/cloud/session_mgr.h"

#include "halvoracore/base/cloud_def.h"
#include "halvoracore/pybridge/py.h"

namespace halvoracore {

std::tuple<QString, QString, QString> SSLSessionManager::get_final_package() {
    Gil gil;
    try {
        py::tuple t = py::module_::import("hlv_engine.api").attr("cloud_session_package")();
        return {to_qstring(t[0]), to_qstring(t[1]), to_qstring(t[2])};
    } catch (py::error_already_set& e) {
        throw CloudError(QStringLiteral("Could not make the node's session material: ") +
                         QString::fromStdString(py::str(e.value()).cast<std::string>()));
    }
}

}  // namespace halvoracore
