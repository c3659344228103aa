/*
 * Checks how deleting a tab stops the threads kept in its slots, and that a thread slow to stop
 * can outlive its tab. The workers add their names to a shared list under a mutex, so the list
 * shows the order in which they stopped. List and mutex live on the test's stack, so a test has to
 * wait for its workers before it returns.
 */
#include <QMutex>
#include <QMutexLocker>

#include "tab/tests/tab_fixture.h"
#include "test_support.h"

namespace {

// Runs until asked to stop (or for `ignore_ms` regardless), then notes its
// name in `stopped`.
class Worker : public QThread {
public:
    Worker(QString name, QStringList* stopped, QMutex* mutex, QObject* parent = nullptr, int ignore_ms = 0)
        : QThread(parent), name_(std::move(name)), stopped_(stopped), mutex_(mutex), ignore_ms_(ignore_ms) {}

protected:
    void run() override {
        if (ignore_ms_ > 0)
            msleep(ignore_ms_);
        // A request made during the sleep above stays set, so it is noticed as soon as the loop is
        // reached.
        while (!isInterruptionRequested())
            msleep(2);
        QMutexLocker lock(mutex_);
        *stopped_ << name_;
    }

private:
    QString name_;
    QStringList* stopped_;
    QMutex* mutex_;
    int ignore_ms_;
};

}  // namespace

TEST_F(TabTest, DeleteStopsSlotThreadsInNameOrder) {
    auto tab = make_tab(20);
    QStringList stopped;
    QMutex mutex;
    auto* b = new Worker("b", &stopped, &mutex, tab->tab_widget);
    auto* a = new Worker("a", &stopped, &mutex, tab->tab_widget);
    tab->b_thread = b;
    tab->a_thread = a;
    tab->c_thread = nullptr;  // an empty slot is passed over
    b->start();
    a->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return a->isRunning() && b->isRunning(); }));

    tab->delete_tab();
    ASSERT_TRUE(halvora_test::wait_until([&] { return a->isFinished() && b->isFinished(); }));
    // "b" was created, stored and started first, so this order can come only from the slot names.
    EXPECT_EQ(stopped, (QStringList{"a", "b"}));

    // A finished thread in a slot goes through the kill again without harm.
    tab->delete_tab();
}

TEST_F(TabTest, ThreadOutlivingItsDeletedTabEndsOnItsOwn) {
    auto tab = make_tab(21);
    QStringList stopped;
    QMutex mutex;
    QPointer<QThread> slow = new Worker("slow", &stopped, &mutex, tab->tab_widget, 300);
    tab->a_thread = slow;
    slow->start();
    tab->delete_tab();
    EXPECT_TRUE(slow->isRunning());
    tab.reset();
    // The QPointer turns null once the thread object is deleted, which shows that the thread was
    // cleaned up and not merely finished.
    EXPECT_TRUE(halvora_test::wait_until([&] { return slow.isNull(); }, 5000));
    EXPECT_EQ(stopped, QStringList{"slow"});
}

TEST_F(TabTest, ThreadSlotNamesMustEndWithThread) {
    auto tab = make_tab(22);
    EXPECT_THROW(tab->add_named_slot("worker"), AssertionError);
    EXPECT_NO_THROW(tab->add_named_slot("extra_thread"));
}
