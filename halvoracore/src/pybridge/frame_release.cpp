/*
 * Drops Python references to data frames on a background thread, so the thread that lets go of a
 * frame need not wait for its memory. FrameRelease forwards to a single Releaser, which queues
 * frames, starts its thread on first use and frees them in order. A requested trim waits until the
 * queue has gone quiet, then collects garbage and returns heap memory to the system. Shutting down
 * finishes what is queued; after that, callers do the work on their own thread.
 */
#include "halvoracore/pybridge/frame_release.h"

#include <QCoreApplication>
#include <QThread>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "halvoracore/pybridge/py.h"

namespace halvoracore {

namespace {

struct Task {
    // An owned reference: whoever queues it gives it up, and free_in_pieces drops it.
    PyObject* frame = nullptr;
};

class Releaser {
public:
    void add(Task t) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_) {
            lock.unlock();
            run(t);  // no thread any more: freed here
            return;
        }
        queue_.push_back(t);
        ++pending_;
        start_locked_();
        wake_.notify_one();
    }

    // Once the frames stop coming for a moment: a closing tab lets go of its
    // frames over some time (the worksheet first, the tab's jobs and grid
    // later), and a trim before the last of them would leave it resident.
    void trim_later() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_) {
            lock.unlock();
            trim();
            return;
        }
        // Requests made before the trim begins share one trim and count once: two frames and two
        // requests make pending_ 3, not 4.
        if (!trim_wanted_) {
            trim_wanted_ = true;
            ++pending_;
        }
        start_locked_();
        wake_.notify_one();
    }

    bool wait_idle(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return pending_ == 0; });
    }

    void shut_down() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            // Taken out under the lock but joined after it, since loop() needs mutex_ to finish. A
            // second call finds no thread to join.
            t.swap(thread_);
        }
        wake_.notify_all();
        if (t.joinable()) t.join();
    }

private:
    void start_locked_() {
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }

    void loop() {
        for (;;) {
            Task t;
            bool trimming = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                for (;;) {
                    if (!queue_.empty()) {
                        t = queue_.front();
                        queue_.pop_front();
                        break;
                    }
                    if (trim_wanted_) {
                        // A frame arriving during the wait is freed first while trim_wanted_ stays
                        // set, so the full 200 ms starts again after it. Ending cuts the wait
                        // short and trims at once.
                        const bool more = wake_.wait_for(lock, std::chrono::milliseconds(kQuietMs),
                                                         [this] { return ended_ || !queue_.empty(); });
                        if (more && !queue_.empty()) continue;
                        trim_wanted_ = false;
                        trimming = true;
                        break;
                    }
                    // Reached only with the queue empty and no trim due, so ending does not drop
                    // queued work.
                    if (ended_) return;
                    wake_.wait(lock, [this] { return ended_ || !queue_.empty() || trim_wanted_; });
                }
            }
            if (trimming)
                trim();
            else
                run(t);
            // Counted down after the work, not when it leaves the queue, so wait_idle cannot
            // return true while a frame is still being freed.
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0) idle_.notify_all();
        }
    }

    static constexpr int kQuietMs = 200;

    static void trim() {
        if (!PyRuntime::is_running()) return;
        {
            // Collecting first breaks reference cycles, so malloc_trim has their memory to return.
            // The trim itself runs outside this block and does not hold up Python threads.
            Gil gil;
            PyObject* gc = PyImport_ImportModule("gc");
            PyObject* r = gc ? PyObject_CallMethod(gc, "collect", nullptr) : nullptr;
            Py_XDECREF(r);
            Py_XDECREF(gc);
            PyErr_Clear();
        }
        malloc_trim(0);
    }

    static void run(const Task& t) {
        if (PyRuntime::is_running() && t.frame) free_in_pieces(t.frame);
    }

    // The engine's pieces(frame), one next() per interpreter lock.
    static void free_in_pieces(PyObject* frame) {
        PyObject* pieces = nullptr;
        {
            Gil gil;
            PyObject* api = PyImport_ImportModule("hlv_engine.api");
            PyObject* fn = api ? PyObject_GetAttrString(api, "release_pieces") : nullptr;
            pieces = fn ? PyObject_CallOneArg(fn, frame) : nullptr;
            Py_XDECREF(fn);
            Py_XDECREF(api);
            PyErr_Clear();
            // the pieces hold the frame now; without them it is freed here, at once
            Py_DECREF(frame);
        }
        if (!pieces) return;
        for (bool more = true; more;) {
            // Locked anew for each piece, so other Python threads can run in between.
            Gil gil;
            PyObject* r = PyIter_Next(pieces);
            // Null means the end or an error; both stop the loop and drop the iterator under this
            // same lock.
            more = r != nullptr;
            Py_XDECREF(r);
            if (!more) {
                PyErr_Clear();
                Py_DECREF(pieces);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Task> queue_;
    int pending_ = 0;
    bool trim_wanted_ = false;
    bool ended_ = false;
    std::thread thread_;
};

Releaser& releaser() {
    static Releaser* r = new Releaser;  // never destroyed: its thread may outlive main's statics
    return *r;
}

}  // namespace

bool FrameRelease::hands_over_here() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void FrameRelease::hand_over(_object* frame) {
    if (frame) releaser().add(Task{frame});
}

void FrameRelease::give_memory_back() { releaser().trim_later(); }

bool FrameRelease::wait_idle(int timeout_ms) { return releaser().wait_idle(timeout_ms); }

void FrameRelease::shut_down() { releaser().shut_down(); }

}  // namespace halvoracore
