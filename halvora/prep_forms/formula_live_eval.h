#pragma once
// Runs Python work for the formula dialog off the GUI thread, one request at
// a time per evaluator: a new request replaces a pending one and stops a
// running one, and only the latest request's outcome is ever delivered (on
// the GUI thread). Requests may wait for a quiet spell first, so typing does
// not start an evaluation per keystroke.
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "halvoracore/base/err.h"

struct LiveOutcome {
    bool ok = false;
    // Stopped by the user or replaced; never delivered for a replaced request.
    bool stopped = false;
    QVariant value;
    halvoracore::ErrInfo error;
};

class LiveEvaluator : public QObject {
    Q_OBJECT
public:
    // Runs on a worker thread; takes the GIL itself.
    using Job = std::function<QVariant()>;
    using Done = std::function<void(const LiveOutcome&)>;

    LiveEvaluator(QObject* parent, int quiet_ms);
    ~LiveEvaluator() override;

    // After the quiet spell (none when quiet_ms is 0).
    void request(Job job, Done done);
    // At once, whatever the quiet spell.
    void run_now(Job job, Done done);
    // Drops what is pending and stops what runs; the running request's
    // outcome is delivered with `stopped` set.
    void stop();
    // Drops what is pending and stops what runs, delivering nothing.
    void cancel();
    bool is_running() const;
    // A request waits for its quiet spell to end.
    bool is_pending() const;

Q_SIGNALS:
    void running_changed(bool running);

private:
    struct Shared;
    void start_pending_();
    void finished_(quint64 generation, LiveOutcome outcome);

    QTimer quiet_timer_;
    Job pending_job_;
    Done pending_done_;
    Done running_done_;
    quint64 generation_ = 0;
    quint64 running_generation_ = 0;
    bool running_ = false;
    std::shared_ptr<Shared> running_shared_;
};

// Runs fn; on failure gives its description, taken (and the Python error
// dropped) with the GIL held, as errors made on worker threads must be.
std::optional<halvoracore::ErrInfo> capture_failure(const std::function<void()>& fn);
