#include "halvoracore/cloud/user_manager.h"

#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"

namespace halvoracore {

UserManager::UserManager() = default;

QString UserManager::get_my_instance_profile(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                             OPResult* result) {
    auto fail = [&](const QString& msg, const QString& details, OPResultErrorCode code) {
        // The details are AWS's message; they name no secret.
        log_manager_glbl.get_logger()->warning(msg + (details.isEmpty() ? QString() : ": " + details));
        if (result) *result = OPResult::make_error(msg, details, code);
        return QString();
    };
    auto aws = std::dynamic_pointer_cast<AWSCloudAuth>(auth);
    if (!aws || !aws->has_credentials())
        return fail(QStringLiteral("No AWS credentials to find the instance profile with"), QString(),
                    OPResultErrorCode::NONE);
    auto opt = [](const QString& s) { return s.isEmpty() ? py::object(py::none()) : py::object(to_py(s)); };
    try {
        Gil gil;
        py::object name = py::module_::import("hlv_engine.api").attr("aws_get_my_instance_profile")(
            to_py(region.name), opt(aws->aws_profile), opt(aws->aws_access_key_id),
            opt(aws->aws_secret_access_key), to_py(INSTANCE_PROFILE_NAME), to_py(INSTANCE_ROLE_NAME));
        if (result) *result = OPResult::make_success();
        return name.is_none() ? QString() : to_qstring(name);
    } catch (py::error_already_set& e) {
        QString type, text;
        bool denied = false;
        {
            Gil gil;
            type = to_qstring(e.type().attr("__name__"));
            text = to_qstring(py::str(e.value()));
            denied = text.contains(QLatin1String("AccessDenied")) ||
                     text.contains(QLatin1String("UnauthorizedOperation"));
        }
        if (denied)
            return fail(QStringLiteral("Your AWS user may not read or create the instance profile"), text,
                        OPResultErrorCode::ACCESS_DENIED);
        // the engine's one rule for an AWS that cannot be reached
        const bool unreachable = type == QLatin1String("AWSUnreachable");
        return fail(unreachable ? QStringLiteral("Could not reach AWS to find the instance profile")
                                : QStringLiteral("Could not find the instance profile in AWS"),
                    type + ": " + text,
                    unreachable ? OPResultErrorCode::SERVICE_UNREACHABLE : OPResultErrorCode::NONE);
    }
}

}  // namespace halvoracore
