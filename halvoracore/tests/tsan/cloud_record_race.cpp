// A node record written by a refresh, an operation and the user while the
// GUI thread reads it, for a ThreadSanitizer build (HALVORA_TSAN=ON): every
// data race is reported and fails the run. It also checks that a probe
// begun before the user's "not ready" never sets the node ready again.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "halvoracore/base/cloud_def.h"

using namespace halvoracore;

int main() {
    auto node = std::make_shared<CloudNode>();
    node->instance_id = QStringLiteral("local-race");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};

    std::vector<std::thread> threads;
    // Refreshes: a probe reads the epoch, then reports what it found.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const quint64 since = node->ready.epoch();
                node->ready.apply_if_unchanged_since(since, [&] {
                    node->free_mem_bytes = qint64(i) << 20;
                    node->workers_count = i % 7;
                    node->dns_address = QStringLiteral("127.0.0.1:%1").arg(40000 + t);
                    return true;
                });
                node->worker_id_list = QStringList{QString::number(i), QString::number(t)};
                node->state = i % 2 ? NodeState::RUNNING : NodeState::PENDING;
            }
        });
    // Operations and the user: out of service, an operation's epochs.
    threads.emplace_back([&] {
        while (!stop) {
            node->ready = false;
            node->ready.bump();
            node->worker_id_list.append(QStringLiteral("w"));
            node->worker_id_list.removeOne(QStringLiteral("w"));
        }
    });
    // Readers on other threads, as the table and the selector read.
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            qint64 sum = 0;
            while (!stop) {
                const CloudNodeSnapshot s = node->snapshot();
                sum += s.dns_address.size() + s.worker_id_list.size() + s.workers_count +
                       s.free_mem_bytes.value_or(0) + int(s.ready);
            }
            std::printf("%lld\n", static_cast<long long>(sum % 2));
        });

    // The rule itself, with the refreshes running: a probe that began before
    // "not ready" does not run and leaves the node not ready.
    for (int i = 0; i < 2000; ++i) {
        const quint64 since = node->ready.epoch();
        node->ready = false;
        if (node->ready.apply_if_unchanged_since(since, [] { return true; })) ++wrong;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& t : threads) t.join();
    if (wrong) std::fprintf(stderr, "%d probes begun before 'not ready' set the node ready\n", wrong.load());
    return wrong ? 1 : 0;
}
