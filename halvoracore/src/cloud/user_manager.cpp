/*
 * Asks AWS about accounts, profiles and the instance profile by calling the Python engine. The two
 * account calls share account_call, which holds the GIL and turns the engine's AccountError into a
 * failed OPResult, while other Python errors are thrown. The instance profile look-up instead
 * reports each Python error as a result and logs it. Empty credential settings go to Python as
 * None.
 */
#include "halvoracore/cloud/user_manager.h"

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"

namespace halvoracore {

UserManager::UserManager() = default;

QString HLVUser::to_string() const {
    return QStringLiteral("HLVUser(account_id=%1, username=%2, arn=%3)").arg(account_id, username, arn);
}

namespace {

// A null auth fails the cast as well and is reported as "none".
std::shared_ptr<AWSCloudAuth> aws_auth_of(const CloudAuthPtr& auth) {
    auto aws = std::dynamic_pointer_cast<AWSCloudAuth>(auth);
    if (!aws) throw ValueError(QStringLiteral("AWS credentials are needed, not %1")
                                   .arg(auth ? auth->to_string() : QStringLiteral("none")));
    return aws;
}

// One account call of the engine; its AccountError becomes the result, any
// other Python error a C++ one (the GIL is held until it is converted).
template <class Call>
std::pair<HLVUserPtr, OPResult> account_call(Call&& call) {
    // Declared before the Python objects, so it is released after they are gone.
    Gil gil;
    try {
        // A key missing from the reply raises a Python KeyError, which is no AccountError and so
        // leaves as a RuntimeError.
        const py::dict d = call(py::module_::import("hlv_engine.api"));
        auto user = std::make_shared<HLVUser>();
        user->account_id = to_qstring(d["account_id"]);
        user->username = to_qstring(d["username"]);
        user->arn = to_qstring(d["arn"]);
        return {user, OPResult::make_success()};
    } catch (py::error_already_set& e) {
        const py::object v = e.value();
        // the engine's AccountError (named so: only its api is imported here)
        const QString type = to_qstring(e.type().attr("__name__"));
        if (type != QLatin1String("AccountError")) throw RuntimeError(type + ": " + to_qstring(py::str(v)));
        // The user is null exactly when the result is an error, so check the result first. The
        // engine's code arrives as a name and is mapped to the enum.
        return {nullptr, OPResult::make_error(to_qstring(v.attr("msg")), to_qstring(v.attr("details")),
                                              error_code_from_name(to_qstring(v.attr("code"))))};
    }
}

py::object opt_text(const QString& s) { return s.isEmpty() ? py::object(py::none()) : py::object(to_py(s)); }

}  // namespace

std::pair<HLVUserPtr, OPResult> UserManager::who_am_i(const CloudRegionDef& region, const CloudAuthPtr& auth) {
    // Wrong credentials throw a ValueError here, before Python is touched.
    const auto aws = aws_auth_of(auth);
    // The lambda runs inside account_call, so its arguments are built under the GIL and errors
    // from them are converted too.
    return account_call([&](const py::module_& api) {
        return api.attr("aws_who_am_i")(to_py(region.name), opt_text(aws->aws_profile),
                                        opt_text(aws->aws_access_key_id), opt_text(aws->aws_secret_access_key));
    });
}

std::pair<HLVUserPtr, OPResult> UserManager::create_hlv_user(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                                             const QString& username, const QString& email,
                                                             bool is_hlv_admin) {
    const auto aws = aws_auth_of(auth);
    return account_call([&](const py::module_& api) {
        return api.attr("aws_create_user")(to_py(region.name), opt_text(aws->aws_profile),
                                           opt_text(aws->aws_access_key_id), opt_text(aws->aws_secret_access_key),
                                           to_py(username), to_py(email), py::bool_(is_hlv_admin));
    });
}

QStringList UserManager::available_profiles() {
    Gil gil;
    QStringList out;
    try {
        // The loop sits inside the try because stepping through a Python iterable can raise as
        // well as the call.
        for (const py::handle& name : py::module_::import("hlv_engine.api").attr("aws_available_profiles")())
            out << to_qstring(name);
    } catch (py::error_already_set& e) {
        throw ValueError(to_qstring(py::str(e.value())));  // botocore's text names the file
    }
    return out;
}

// An empty name means either a failure or that the engine found none; only result tells them
// apart. With a null result the failure shows only in the log.
QString UserManager::get_my_instance_profile(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                             OPResult* result) {
    // Logs, fills result if there is one, and returns the empty name, so each error path is a
    // single return.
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
        // Lives inside the try, so unwinding has released it before the catch block runs.
        Gil gil;
        py::object name = py::module_::import("hlv_engine.api").attr("aws_get_my_instance_profile")(
            to_py(region.name), opt(aws->aws_profile), opt(aws->aws_access_key_id),
            opt(aws->aws_secret_access_key), to_py(INSTANCE_PROFILE_NAME), to_py(INSTANCE_ROLE_NAME));
        if (result) *result = OPResult::make_success();
        // None from the engine is a success with an empty name.
        return name.is_none() ? QString() : to_qstring(name);
    } catch (py::error_already_set& e) {
        QString type, text;
        bool denied = false;
        {
            // Reading the exception needs the GIL again. The texts are copied out so that logging
            // runs without it.
            Gil gil;
            type = to_qstring(e.type().attr("__name__"));
            text = to_qstring(py::str(e.value()));
            // A denial is recognised by its code inside the message, so "(AccessDenied)" and
            // "AccessDeniedException" both match. It is tested before the exception type.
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
