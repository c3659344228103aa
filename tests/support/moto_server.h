#pragma once
// A stand-in of AWS for the tests: moto_server as its own process on a free
// port of 127.0.0.1, found as HALVORA_MOTO_SERVER, then moto_server on PATH,
// then the moto.server module of the first python3 on PATH that imports moto.
// The core reaches it through HALVORA_AWS_ENDPOINT_URL, set for the life of
// the object (in the interpreter's os.environ too). A test without one skips, saying why (GTEST_SKIP).
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

#include "leftovers.h"

namespace halvora_test {

// Points the core's AWS calls at `url` for the life of the object (the
// process's environment and the interpreter's os.environ).
class ScopedAwsEndpoint {
public:
    explicit ScopedAwsEndpoint(const QString& url);
    ~ScopedAwsEndpoint();
    ScopedAwsEndpoint(const ScopedAwsEndpoint&) = delete;
    ScopedAwsEndpoint& operator=(const ScopedAwsEndpoint&) = delete;

private:
    QByteArray old_;
    bool had_ = false;
};

class MotoServer {
public:
    // `env` gives moto's own settings: MANAGED_POLICIES lets IAM know AWS's
    // managed policies (AdministratorAccess; a reset then takes a second or
    // two); with INITIAL_NO_AUTH_ACTION_COUNT the server serves one test,
    // which counts its requests, so it gets no warm-up requests.
    explicit MotoServer(const QStringList& env = {});
    static inline const QString MANAGED_POLICIES = QStringLiteral("MOTO_IAM_LOAD_MANAGED_POLICIES=true");
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    // Empty once it listens; else why there is none.
    QString failure() const { return failure_; }
    bool running() const { return failure_.isEmpty(); }
    QString url() const { return url_; }
    // Forgets every instance, role and profile made so far.
    bool reset() const;

    // The command that starts one, empty when none is found.
    static QStringList command();
    static QString not_found_text();

private:
    std::unique_ptr<QProcess> proc_;
    LeftoverRecord record_;
    QString url_;
    QString failure_;
    std::unique_ptr<ScopedAwsEndpoint> endpoint_;
};

}  // namespace halvora_test
