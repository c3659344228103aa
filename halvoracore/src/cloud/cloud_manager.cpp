/*
 * Keeps the list of nodes, starts, stops and terminates them, and holds one client per node for
 * talking to its service. Each operation goes to LocalProvider for this machine or to the AWS
 * functions for other regions, and a mutex per instance id keeps two operations on one node apart.
 * Local nodes are read from the settings once and written back after changes. Readiness comes from
 * status probes, whose answers are dropped when an operation touched the node in the meantime.
 * Node records are shared pointers, so changes are seen wherever a record is held.
 */
#include "halvoracore/cloud/cloud_manager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>

#include "halvoracore/base/log_manager.h"
#include "halvoracore/cloud/cloud_aws.h"
#include "halvoracore/cloud/instance_files_mgr.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/node_api/webs_client.h"
#include "halvoracore/settings/core_conf.h"

namespace halvoracore {

namespace {

// An operation on a node begins and ends an epoch: a probe that saw the
// node before or during it is stale.
struct OperationEpochs {
    // Bumps at the start, so that probes already under way become stale; the destructor bumps
    // again for those sent during the operation, also when it ends by exception.
    explicit OperationEpochs(CloudNodePtr n) : node(std::move(n)) { node->ready.bump(); }
    ~OperationEpochs() { node->ready.bump(); }
    CloudNodePtr node;
};

}  // namespace

CloudManager::CloudManager() = default;
CloudManager::~CloudManager() {
    QMutexLocker lock(&clients_mutex_);
    clients_.clear();
}

// Returns a copy of the list, so callers can loop and make slow calls without holding the lock.
// The nodes themselves are shared, not copied.
QList<CloudNodePtr> CloudManager::node_list() const {
    QReadLocker lock(&lock_);
    return nodes_;
}

void CloudManager::set_node_list(QList<CloudNodePtr> nodes) {
    // The loops over the list use each entry without a check, so nulls must not get in.
    nodes.removeAll(nullptr);
    QWriteLocker lock(&lock_);
    nodes_.swap(nodes);
    // The old list is dropped outside the lock, when `nodes` goes.
    lock.unlock();
}

// Adds a node, or replaces the record with the same uuid in its place, so the list holds no second
// entry for one node. A null node is ignored.
void CloudManager::add_node(const CloudNodePtr& node) {
    if (!node) return;
    QWriteLocker lock(&lock_);
    QList<CloudNodePtr> next = nodes_;
    for (auto& n : next)
        if (n->uuid == node->uuid) {
            n = node;
            nodes_ = next;
            return;
        }
    next << node;
    nodes_ = next;
}

CloudNodePtr CloudManager::find_node_by_instance_id(const QString& instance_id) const {
    // An empty id would otherwise match a node that has no id yet.
    if (instance_id.isEmpty()) return nullptr;
    for (const auto& n : node_list())
        if (n->instance_id == instance_id) return n;
    return nullptr;
}

CloudNodePtr CloudManager::find_node_by_uuid(const QString& uuid) const {
    if (uuid.isEmpty()) return nullptr;
    for (const auto& n : node_list())
        if (n->uuid == uuid) return n;
    return nullptr;
}

// Gives the first ready node in list order, or null. No position is kept between calls, so the
// same node is returned while it stays first.
CloudNodePtr CloudManager::get_ready_node_next_in_line() const {
    for (const auto& n : node_list())
        if (n->ready) return n;
    return nullptr;
}

// ---- this machine ----

CloudRegionDef CloudManager::local_region() { return LocalProvider::region(); }

bool CloudManager::is_local_region(const CloudRegionDef& region) { return LocalProvider::is_region(region); }

bool CloudManager::is_local_instance_id(const QString& instance_id) {
    return instance_id.startsWith(QLatin1String("local-"));
}

QString CloudManager::local_nodes_dir() { return LocalProvider::nodes_dir(); }

QString CloudManager::no_aws_account_text() {
    return QStringLiteral("No AWS account is the default. Choose or add one in Settings to use AWS regions.");
}

// Adds the nodes saved in the settings, once per manager. Text that is not a JSON array gives no
// nodes. The mutex is held throughout, so a second caller returns after the list is complete, not
// halfway.
void CloudManager::load_stored_nodes() {
    QMutexLocker lock(&stored_mutex_);
    if (stored_loaded_) return;
    stored_loaded_ = true;
    const QJsonArray arr = QJsonDocument::fromJson(core_conf_glbl.local_node_list_json().toUtf8()).array();
    for (const QJsonValue& v : arr) {
        CloudNodePtr n = LocalProvider::node_from_json(v.toObject());
        // A node already in the list keeps its live record; the stored one would lack its present
        // state.
        if (!n || find_node_by_uuid(n->uuid)) continue;
        add_node(n);
        // The process may have ended or still run since the list was saved, so its state and port
        // are looked up now.
        check_node_alive(n);
    }
}

// Rewrites the stored list from the local nodes in memory, leaving out terminated ones. `stopping`
// names a node to mark as stopped although its process may not have ended yet.
void CloudManager::save_stored_nodes(const CloudNodePtr& stopping) const {
    QJsonArray arr;
    for (const auto& n : node_list()) {
        if (!n->is_local_machine_node() || n->state.load() == NodeState::TERMINATED) continue;
        QJsonObject o = LocalProvider::node_to_json(n);
        if (n == stopping) o.insert(QStringLiteral("stopped"), true);
        arr.append(o);
    }
    core_conf_glbl.set_local_node_list_json(QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact)));
}

// Looks whether a local node's process runs and updates the record. True means that the process is
// there, not that its service answers; that is the ready flag, set by a probe. For other nodes the
// flag itself is returned.
bool CloudManager::check_node_alive(const CloudNodePtr& node) {
    if (!node) return false;
    if (!node->is_local_machine_node()) return node->ready;
    // Read before looking at the process, so an operation that begins in between makes this
    // finding stale.
    const quint64 since = node->ready.epoch();
    const NodeState st = node->state;
    if (st == NodeState::TERMINATED) return false;
    const auto run = LocalProvider::running(node);
    if (run) {
        // Returns the present flag from the function, so that finding a process leaves the
        // readiness as it was.
        node->ready.apply_if_unchanged_since(since, [&] {
            node->ws_port = run->second;
            // A process that is being stopped still runs for a moment; the record must not jump
            // back to running.
            if (st != NodeState::STOPPING && st != NodeState::SHUTTING_DOWN) node->state = NodeState::RUNNING;
            return node->ready.load();
        });
        return true;
    }
    // Gone: a fact whatever happened meanwhile.
    node->ready = false;
    node->ws_port = 0;
    node->worker_id_list = QStringList();
    node->workers_count = 0;
    // A node about to start has no process yet, which does not make it a stopped one.
    if (st != NodeState::PENDING && st != NodeState::STARTING) node->state = NodeState::STOPPED;
    return false;
}

// Gives the record of a local node or throws, so callers never get null. A node of another
// provider is refused too.
CloudNodePtr CloudManager::local_node_or_raise_(const QString& instance_id) const {
    CloudNodePtr n = find_node_by_instance_id(instance_id);
    if (!n || !n->is_local_machine_node())
        throw CloudError(QStringLiteral("No node %1 on this machine").arg(instance_id));
    return n;
}

// One mutex per instance id, made on first use. The map's own mutex is held just for the lookup,
// so a long operation on one node does not hold up others. Callers keep the shared pointer while
// they hold the lock.
std::shared_ptr<QMutex> CloudManager::op_mutex_(const QString& instance_id) {
    QMutexLocker lock(&op_mutexes_mutex_);
    std::shared_ptr<QMutex>& m = op_mutexes_[instance_id];
    if (!m) m = std::make_shared<QMutex>();
    return m;
}

void CloudManager::stop_local_process_(const CloudNodePtr& node, const std::function<void()>& meanwhile) {
    // Cleared first, so that get_ready_node_next_in_line stops offering the node before its
    // process gets the signal.
    node->ready = false;
    // The connection goes while the process ends: closing it waits for its
    // thread, which would delay the signal.
    LocalProvider::stop_process(node, [&] {
        drop_client_(node);
        if (meanwhile) meanwhile();
    });
    node->workers_count = 0;
}

// Forgets the node's client; the next request makes a new one. Someone still using the old client
// keeps it alive through their own pointer.
void CloudManager::drop_client_(const CloudNodePtr& node) {
    WebSocketClientPtr old;
    {
        QMutexLocker lock(&clients_mutex_);
        old = clients_.take(node->uuid);
    }
    // Closed outside the lock: closing waits for the client's thread.
}

// For an AWS region it launches and adds the record. For this machine it makes the record, stores
// its session if there is one, starts the process and saves the list. A local launch that fails is
// undone and the exception goes on to the caller.
CloudNodePtr CloudManager::launch_node(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                       const CloudInstanceTypeDef& instance_type_def,
                                       const CloudInstanceConfig& instance_config, const QString& username,
                                       bool wait_until_cloud_provider_ready) {
    if (!is_local_region(region)) {
        CloudNodePtr n =
            aws_launch_node(region, auth, instance_type_def, instance_config, username, wait_until_cloud_provider_ready);
        add_node(n);
        return n;
    }
    // Must come first: saving at the end rewrites the whole stored list, and nodes not yet loaded
    // would be lost from it.
    load_stored_nodes();
    CloudNodePtr n = LocalProvider::make_node(instance_type_def, instance_config);
    try {
        if (!instance_config.cert_pkg_str.isEmpty()) LocalProvider::save_session(n, instance_config.cert_pkg_str);
        add_node(n);
        // Declared before the locker, so the mutex outlives the lock on it. All three go at the
        // end of the try block, before the handler undoes the launch.
        auto op = op_mutex_(n->instance_id);
        QMutexLocker lock(op.get());
        OperationEpochs epochs(n);
        LocalProvider::start_process(n, node_list());
    } catch (...) {
        // Nothing of a node that never ran stays behind.
        QList<CloudNodePtr> rest = node_list();
        rest.removeAll(n);
        set_node_list(rest);
        // Others may have picked up the record from the list already; they see that it is
        // finished.
        n->state = NodeState::TERMINATED;
        // A folder that cannot be removed must not hide why the launch failed; the throw below
        // passes on the first exception.
        try {
            LocalProvider::remove_folder(n);
        } catch (...) {
        }
        throw;
    }
    // Saved after the process has started, so a failed launch leaves no trace in the settings.
    save_stored_nodes();
    return n;
}

// Starts a stopped node, or stops and starts it again when reboot is set. A local node that
// already runs is left alone without reboot.
void CloudManager::start_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id,
                              bool reboot) {
    // Taken before the record is looked up, so a terminate that is still running finishes first
    // and is seen by the check below.
    auto op = op_mutex_(instance_id);
    QMutexLocker lock(op.get());
    // Either sign is enough to stay local: a "local-" id counts even when an AWS region is
    // selected.
    if (!is_local_instance_id(instance_id) && !is_local_region(region))
        return aws_start_node(region, auth, instance_id, reboot);
    CloudNodePtr n = local_node_or_raise_(instance_id);
    if (n->state.load() == NodeState::TERMINATED)
        throw CloudError(QStringLiteral("The node %1 is terminated").arg(instance_id));
    OperationEpochs epochs(n);
    if (reboot) {
        // Shown while the old process ends; check_node_alive leaves this state alone even if it
        // still finds the process.
        n->state = NodeState::STOPPING;
        stop_local_process_(n);
    } else if (LocalProvider::running(n)) {
        return;
    }
    LocalProvider::start_process(n, node_list());
    save_stored_nodes();
}

// Copies the state EC2 reports into the record until it reaches `until` or TERMINATED, or about 15
// seconds pass. The caller holds the node's operation mutex, so other operations on this node wait
// that long.
void CloudManager::follow_aws_state_(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                     const QString& instance_id, NodeState until) {
    const CloudNodePtr n = find_node_by_instance_id(instance_id);
    if (!n) return;
    // EC2 takes a while to get there; the record shows each state it reports
    // on the way, for a bounded time (each call has the client's own limits).
    constexpr int kFollowMs = 15000, kPollMs = 500;
    QElapsedTimer t;
    t.start();
    try {
        for (;;) {
            const NodeState s = aws_node_state(region, auth, instance_id);
            // An unknown state says nothing new, so the last known one stays.
            if (s != NodeState::UNKNOWN) n->state = s;
            if (s == until || s == NodeState::TERMINATED || t.elapsed() >= kFollowMs) return;
            QThread::msleep(kPollMs);
        }
    } catch (const HLVException& e) {
        // The request itself was done: a state that cannot be read now is
        // read again by the next refresh.
        log_manager_glbl.get_logger()->warning(QStringLiteral("%1: %2").arg(instance_id, e.message()));
    }
}

// On AWS it sends the request and then follows the state. On this machine it ends the process
// before it returns.
void CloudManager::stop_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id) {
    auto op = op_mutex_(instance_id);
    QMutexLocker lock(op.get());
    if (!is_local_instance_id(instance_id) && !is_local_region(region)) {
        aws_stop_node(region, auth, instance_id);
        follow_aws_state_(region, auth, instance_id, NodeState::STOPPED);
        return;
    }
    CloudNodePtr n = local_node_or_raise_(instance_id);
    if (n->state.load() == NodeState::TERMINATED)
        throw CloudError(QStringLiteral("The node %1 is terminated").arg(instance_id));
    // Destroyed before the lock and after the final state is set, so a later probe starts from the
    // finished state.
    OperationEpochs epochs(n);
    n->state = NodeState::STOPPING;
    // Stored as stopped while the process ends: the settings file is written
    // to disk in about the time the process takes.
    stop_local_process_(n, [&] { save_stored_nodes(n); });
    n->state = NodeState::STOPPED;
}

// Ends a node for good. The local record stays in the list, marked TERMINATED, and start, stop and
// terminate refuse it from then on.
void CloudManager::terminate_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id) {
    auto op = op_mutex_(instance_id);
    QMutexLocker lock(op.get());
    if (!is_local_instance_id(instance_id) && !is_local_region(region)) {
        aws_terminate_node(region, auth, instance_id);
        // Reached after the request went through; had it thrown, the certificates would still be
        // there for the node.
        if (CloudNodePtr n = find_node_by_instance_id(instance_id)) InstanceFilesManager::remove_certificates(n->uuid);
        follow_aws_state_(region, auth, instance_id, NodeState::TERMINATED);
        return;
    }
    CloudNodePtr n = local_node_or_raise_(instance_id);
    if (n->state.load() == NodeState::TERMINATED)
        throw CloudError(QStringLiteral("The node %1 is terminated already").arg(instance_id));
    OperationEpochs epochs(n);
    n->state = NodeState::SHUTTING_DOWN;
    stop_local_process_(n);
    // The process must have ended by now, since it may still be using the folder.
    LocalProvider::remove_folder(n);
    InstanceFilesManager::remove_certificates(n->uuid);
    // Must be set before saving, because save_stored_nodes leaves out nodes in this state.
    n->state = NodeState::TERMINATED;
    save_stored_nodes();
}

// No region gives no templates. This machine has a single one, built here without asking anyone.
QList<InstanceTemplate> CloudManager::list_current_instance_templates(const std::optional<CloudRegionDef>& region,
                                                                      const CloudAuthPtr& auth, bool is_public) {
    if (!region) return {};
    if (!is_local_region(*region)) return aws_list_instance_templates(*region, auth, is_public);
    // This machine launches its own halvora-node build.
    const QFileInfo exe(LocalProvider::node_exe());
    InstanceTemplate t;
    t.image_id = QStringLiteral("halvora-node");
    t.friendly_name = QStringLiteral("halvora-node %1 (this machine)").arg(QStringLiteral(HALVORA_PROJECT_VERSION));
    t.is_gpu = false;
    // The build's file time stands in for a creation date; without the file the date stays null.
    t.created_date = exe.exists() ? exe.lastModified() : QDateTime();
    return {t};
}

// For an AWS region this makes one check and reports its outcome. For a local node it probes until
// the node is ready, its process is gone or the time runs out. The initial wait is not used for a
// local node.
bool CloudManager::wait_until_node_to_be_ready(const std::optional<CloudRegionDef>& region, const CloudAuthPtr& auth,
                                               const QString& instance_id, int initial_wait_secs, int timeout_secs) {
    CloudNodePtr n = find_node_by_instance_id(instance_id);
    const bool here = is_local_instance_id(instance_id) || (n && n->is_local_machine_node());
    if (!here && region && !is_local_region(*region)) {
        // The row shows what EC2 said, ready or not ("Waiting.." while running).
        NodeState seen = NodeState::UNKNOWN;
        // Needed on both ways out, since the AWS check throws for a running machine after it has
        // written the state.
        auto keep_state = [&] {
            if (n && seen != NodeState::UNKNOWN) n->state = seen;
        };
        try {
            const bool ready = aws_wait_until_node_ready(*region, auth, instance_id, initial_wait_secs, &seen);
            keep_state();
            return ready;
        } catch (...) {
            keep_state();
            throw;
        }
    }
    if (!n) return false;
    // A node that is not local, with no AWS region to ask: the flag is all there is to go by.
    if (!n->is_local_machine_node()) return n->ready;
    QElapsedTimer t;
    t.start();
    // The limit is checked between probes. One that hangs lasts up to the request time limit, so
    // the whole may overrun by that much.
    while (t.elapsed() < qint64(timeout_secs) * 1000) {
        // Without a process nothing will ever answer, so the rest of the time is not waited out.
        if (!probe_local_node_(n)) return false;
        if (n->ready) return true;
        QThread::msleep(100);
    }
    return false;
}

// A status request under way. It joins the two halves of a probe, so that many nodes can be asked
// before any answer is awaited. The epoch in `since` decides later whether the answer still
// counts.
struct CloudManager::LocalProbe {
    CloudNodePtr node;
    quint64 since = 0;
    NodeStatusRequest request;
    WebSocketClientPtr client;
    PendingAnswerPtr pending;
    QElapsedTimer sent;
    int time_limit_ms = 0;
};

// The first half of a probe: sends the request without waiting. Null means there is nobody to ask,
// as the node is terminated or its process is gone.
std::shared_ptr<CloudManager::LocalProbe> CloudManager::send_local_probe_(const CloudNodePtr& node) {
    auto probe = std::make_shared<LocalProbe>();
    probe->node = node;
    // Read before anything is looked up, so that any operation starting later makes this probe
    // stale.
    probe->since = node->ready.epoch();
    if (node->state.load() == NodeState::TERMINATED) return nullptr;
    if (!check_node_alive(node)) return nullptr;
    probe->time_limit_ms = core_conf_glbl.node__request_time_limit_sec() * 1000;
    probe->client = node_client(node);
    // Started before sending, so time spent in send() counts towards the limit.
    probe->sent.start();
    probe->pending = probe->client->send(probe->request);
    return probe;
}

// The second half: waits for the answer and sets the readiness by it. A failed or missing answer
// makes the node not ready. If the epoch has moved on, nothing is changed and the answer is
// dropped.
void CloudManager::take_local_probe_(LocalProbe& probe) {
    const CloudNodePtr& node = probe.node;
    const auto resp = std::dynamic_pointer_cast<NodeStatusResponse>(
        node_answer_(node, probe.request, probe.client, probe.pending, probe.sent, probe.time_limit_ms));
    const bool ok = resp && resp->op_result.success;
    const bool kept = node->ready.apply_if_unchanged_since(probe.since, [&] {
        if (ok) {
            // A budgeted node has no more than its memory, whatever is free.
            std::optional<qint64> free = resp->free_mem_bytes;
            // With a budget of 4 GB and 10 GiB free on the machine, the record shows 4 * 1024^3 =
            // 4294967296 bytes.
            if (free && node->budgeted && node->instance_type_def.memory_gb > 0)
                free = std::min<qint64>(*free, qint64(node->instance_type_def.memory_gb * 1024 * 1024 * 1024));
            node->free_mem_bytes = free;
            node->workers_count = resp->worker_id_list.size();
        }
        return ok;
    });
    if (!ok)
        log_manager_glbl.get_logger()->warning(
            QStringLiteral("%1 counts not ready: %2")
                .arg(node->short_desc(), resp ? resp->op_result.msg : QStringLiteral("no status answer")));
    else if (!kept)
        log_manager_glbl.get_logger()->debug(
            QStringLiteral("The status of %1 came after it was changed; dropped").arg(node->short_desc()));
}

// True means that the node was asked, not that it is ready; callers read the flag afterwards.
bool CloudManager::probe_local_node_(const CloudNodePtr& node) {
    const auto probe = send_local_probe_(node);
    if (!probe) return false;
    take_local_probe_(*probe);
    return true;
}

// Probes the local nodes, then rebuilds the list for the chosen region. Without a region it stops
// after the probes. When AWS cannot be asked it throws, but the list is already cut to the nodes
// that belong there.
void CloudManager::refresh_node_list(const std::optional<CloudRegionDef>& region, const CloudAuthPtr& auth) {
    load_stored_nodes();
    // Every node is asked before any answer is awaited: one hung node costs
    // the others nothing, and the refresh takes about one round trip.
    QList<std::shared_ptr<LocalProbe>> probes;
    for (const auto& n : node_list())
        if (n->is_local_machine_node())
            if (auto p = send_local_probe_(n)) probes << p;
    // Each limit runs from that probe's own sending, so the waits overlap rather than add up.
    for (const auto& p : probes) take_local_probe_(*p);
    if (!region) return;
    if (is_local_region(*region)) {
        // This machine lists its own nodes, not those of the AWS region before.
        QList<CloudNodePtr> here;
        for (const auto& n : node_list())
            if (n->is_local_machine_node() || n->is_local_test()) here << n;
        set_node_list(here);
        return;
    }

    // The AWS nodes of the regions listed before go: the list shows this
    // region's, under its name, even when AWS cannot say which they are.
    QList<CloudNodePtr> kept;
    for (const auto& n : node_list())
        if (n->is_local_machine_node() || n->is_local_test() || n->region == *region) kept << n;
    if (!std::dynamic_pointer_cast<AWSCloudAuth>(auth)) {
        set_node_list(kept);
        throw CloudError(no_aws_account_text());
    }
    QList<CloudNodePtr> aws;
    try {
        // A slow call made without any lock; the list stays readable meanwhile.
        aws = aws_list_nodes(*region, auth);
    } catch (...) {
        set_node_list(kept);
        throw;
    }
    // Starts again from the local nodes alone, so nodes of this region that EC2 no longer lists
    // drop out.
    QList<CloudNodePtr> next;
    for (const auto& n : kept)
        if (n->is_local_machine_node() || n->is_local_test()) next << n;
    for (const auto& a : aws) {
        // Keep the record the studio holds, so its flags stay shared.
        CloudNodePtr known = find_node_by_instance_id(a->instance_id);
        if (known) {
            // State and address come from the fresh record; workers, port and readiness stay with
            // the known one.
            known->state = a->state.load();
            known->dns_address = a->dns_address.get();
            next << known;
        } else {
            next << a;
        }
    }
    set_node_list(next);
}

// Gives the node's own client, made on first use and shared by all requests to that node. The
// empty worker id selects the node endpoint.
WebSocketClientPtr CloudManager::node_client(const CloudNodePtr& node) {
    QMutexLocker lock(&clients_mutex_);
    WebSocketClientPtr& c = clients_[node->uuid];
    if (!c) c = make_worker_client(node, QString());
    return c;
}

// Sends a request to the node's service and waits for the answer. A negative limit stands for the
// one in the settings; 0 is taken as given.
APIResponsePtr CloudManager::node_request(const CloudNodePtr& node, const APIRequest& request, int time_limit_ms) {
    if (time_limit_ms < 0) time_limit_ms = core_conf_glbl.node__request_time_limit_sec() * 1000;
    const WebSocketClientPtr client = node_client(node);
    QElapsedTimer sent;
    sent.start();
    return node_answer_(node, request, client, client->send(request), sent, time_limit_ms);
}

// Waits for an answer already requested and deals with a timeout. The time since sending is taken
// off the limit, so an answer collected late gets no extra time.
APIResponsePtr CloudManager::node_answer_(const CloudNodePtr& node, const APIRequest& request,
                                          const WebSocketClientPtr& client, const PendingAnswerPtr& pending,
                                          const QElapsedTimer& sent, int time_limit_ms) {
    // Rounded up: the wait ends no sooner than the limit after the send.
    const qint64 left_ns = qint64(time_limit_ms) * 1000000 - sent.nsecsElapsed();
    // With a limit of 5000 ms and 1200.4 ms gone, 3799.6 ms are left and 3800 are waited. Once the
    // time is used up the wait is 0, never negative.
    const int left = int(std::max<qint64>(0, (left_ns + 999999) / 1000000));
    APIResponsePtr r = client->wait(pending, left);
    // A refused connection has the same error code but fails early, so the elapsed time is checked
    // too.
    const bool timed_out = !r->op_result.success && r->op_result.error_code == OPResultErrorCode::SERVICE_UNREACHABLE &&
                           sent.elapsed() >= time_limit_ms;
    if (timed_out) {
        // Rounded up for the text, so 1500 ms reads as 2 s.
        const int secs = (time_limit_ms + 999) / 1000;
        // The boxes that show a failure's details say which call it was.
        if (r->op_result.details.isEmpty())
            r->op_result.details = QStringLiteral("%1 to %2 had no answer within %3 s")
                                       .arg(request.type_name(), node->short_desc())
                                       .arg(secs);
        log_manager_glbl.get_logger()->warning(QStringLiteral("%1: %2").arg(node->short_desc(), r->op_result.details));
        // A connection stuck on a hung node would hold the next request too.
        QMutexLocker lock(&clients_mutex_);
        // Another thread may have replaced the client already; its fresh connection must not be
        // thrown away.
        if (clients_.value(node->uuid) == client) {
            WebSocketClientPtr old = clients_.take(node->uuid);
            // Unlocked before `old` goes out of scope, since closing a client can wait for its
            // thread.
            lock.unlock();
        }
    }
    return r;
}

// Makes a client for one worker, or for the node itself when the id is empty. The client is given
// a function that works out the address, not a fixed one.
WebSocketClientPtr CloudManager::make_worker_client(const CloudNodePtr& node, const QString& worker_id) {
    // Held weakly, so that this function does not keep a removed node alive.
    std::weak_ptr<CloudNode> weak = node;
    auto endpoint = [weak, worker_id]() {
        NodeEndpoint ep;
        CloudNodePtr n = weak.lock();
        if (!n) {
            ep.error = QStringLiteral("the node is gone");
            return ep;
        }
        // Port, token and host are read at each call, so a node restarted on another port is found
        // there.
        const quint16 port = n->ws_port;
        if (port == 0 || n->token_path.isEmpty()) {
            ep.error = QStringLiteral("no worker service is reachable on %1").arg(n->short_desc());
            return ep;
        }
        QFile f(n->token_path);
        if (!f.open(QIODevice::ReadOnly)) {
            ep.error = QStringLiteral("the node's token cannot be read");
            return ep;
        }
        ep.token = f.readAll().trimmed();
        const QString dns = n->dns_address;
        // A node without an address of its own is on this machine and is reached over loopback.
        const QString host = dns.isEmpty() ? QStringLiteral("127.0.0.1") : dns;
        ep.url = QUrl(QStringLiteral("ws://%1:%2%3")
                          .arg(host)
                          .arg(port)
                          .arg(worker_id.isEmpty() ? QStringLiteral("/node") : QStringLiteral("/worker/") + worker_id));
        return ep;
    };
    return std::make_shared<WebSocketClient>(node, worker_id, endpoint);
}

// Stops the recorded workers of each ready node, one node after another. Nodes that are not ready
// are skipped, as waiting for them would just use up the time limit.
void CloudManager::clean_up_workers() {
    for (const auto& n : node_list()) {
        // A copy taken up front: just these ids are removed after success, so a worker added
        // during the request stays on record.
        const QStringList ids = n->worker_id_list;
        if (!n->ready || ids.isEmpty()) continue;
        KillWorkersRequest req;
        req.worker_id_list = ids;
        auto resp = node_request(n, req);
        if (resp && resp->op_result.success) n->worker_id_list.removeAll(ids);
    }
}

}  // namespace halvoracore
