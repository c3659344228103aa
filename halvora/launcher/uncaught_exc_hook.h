#pragma once
// The last handler of errors: whatever no code of the studio caught is logged
// and shown in an error box on the GUI thread.
#include <QObject>
#include <QString>
#include <exception>

namespace halvoracore {
class Logger;
}

class UncaughtExcHook : public QObject {
    Q_OBJECT
public:
    explicit UncaughtExcHook(QObject* parent = nullptr);
    ~UncaughtExcHook() override;

    static void show_exception_box(const QString& err_msg, const QString& details);
    void exception_hook(std::exception_ptr exc);

    halvoracore::Logger* logger = nullptr;

Q_SIGNALS:
    void _exception_caught(const QString& err_msg, const QString& details);
};

// Made when the launcher library is loaded; installs itself as the handler of
// uncaught exceptions.
extern UncaughtExcHook qt_exception_hook;
