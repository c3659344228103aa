#include "halvoracore/pybridge/py_runtime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <dlfcn.h>
#include <malloc.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/pybridge/frame_release.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"

namespace halvoracore {

namespace {
std::once_flag start_once;
std::atomic<bool> running{false};
PyThreadState* main_state = nullptr;
PyObject* job_cancelled_type = nullptr;

// Packages (folders with an __init__.py) under :/halvoracore/python are served
// by a finder at the front of sys.meta_path, so the studio and the node always
// run the engine built into this library.
void collect_package(const QString& dir_path, const QString& prefix, py::dict& sources) {
    QDir dir(dir_path);
    if (!QFileInfo::exists(dir.filePath("__init__.py"))) return;
    for (const QFileInfo& fi : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                                                 QDir::Name)) {
        if (fi.isDir()) {
            collect_package(fi.filePath(), prefix + "." + fi.fileName(), sources);
            continue;
        }
        if (fi.suffix() != "py") continue;
        QFile f(fi.filePath());
        if (!f.open(QIODevice::ReadOnly)) continue;
        const bool is_pkg = fi.fileName() == "__init__.py";
        const QString name = is_pkg ? prefix : prefix + "." + fi.completeBaseName();
        sources[py::str(name.toStdString())] = py::make_tuple(
            py::str(QString::fromUtf8(f.readAll()).toStdString()), is_pkg,
            py::str(fi.filePath().toStdString()));
    }
}

const char* const resource_finder_code = R"(
import importlib.abc, importlib.util, sys

class ResourceFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def __init__(self, sources):
        self._sources = sources

    def find_spec(self, fullname, path=None, target=None):
        entry = self._sources.get(fullname)
        if entry is None:
            return None
        _src, is_pkg, origin = entry
        spec = importlib.util.spec_from_loader(fullname, self, origin=origin, is_package=is_pkg)
        if is_pkg:
            spec.submodule_search_locations = [origin.rsplit('/', 1)[0]]
        return spec

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        src, _is_pkg, origin = self._sources[module.__name__]
        module.__file__ = origin
        exec(compile(src, origin, 'exec'), module.__dict__)

    def get_source(self, fullname):
        entry = self._sources.get(fullname)
        return entry[0] if entry else None

def install(sources):
    sys.meta_path.insert(0, ResourceFinder(sources))
)";

void install_packages() {
    py::dict sources;
    QDir root(":/halvoracore/python");
    for (const QFileInfo& fi : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        collect_package(fi.filePath(), fi.fileName(), sources);
    py::dict scope;
    py::exec(resource_finder_code, scope);
    scope["install"](sources);
}

// The extension module hlv_native lives in python/ beside this library.
void add_native_module_dir() {
    QString dir;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&add_native_module_dir), &info) && info.dli_fname)
        dir = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath() + "/python";
    if (dir.isEmpty() || !QFileInfo::exists(dir)) dir = QStringLiteral(HALVORA_NATIVE_MODULE_DIR);
    py::module_::import("sys").attr("path").attr("insert")(0, dir.toStdString());
}
}  // namespace

void PyRuntime::fix_allocator() {
    // The user's own tuning of the allocator (either form of it) wins.
    if (!std::getenv(malloc_env_name) && !std::getenv("GLIBC_TUNABLES")) mallopt(M_ARENA_MAX, malloc_arenas);
}

void PyRuntime::start() {
    std::call_once(start_once, [] {
        fix_allocator();
        qRegisterMetaType<DataFrameHandle>("halvoracore::DataFrameHandle");
        qRegisterMetaType<DataFrameHandle>("DataFrameHandle");
        // The interpreter finds its library from the program it takes itself
        // for: left alone that is the first python3 on PATH, which may be
        // another installation. It is the one this build was made with.
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        config.isolated = 0;
        config.use_environment = 1;
        config.install_signal_handlers = 0;
        PyConfig_SetBytesString(&config, &config.program_name, HALVORA_PYTHON_EXECUTABLE);
        py::initialize_interpreter(&config);
        {
            py::module_ sys = py::module_::import("sys");
            if (!py::hasattr(sys, "argv")) sys.attr("argv") = py::make_tuple("halvora");
            py::dict scope;
            py::exec("class JobCancelled(BaseException):\n"
                     "    \"\"\"Raised in a job's thread when the job is killed.\"\"\"\n",
                     scope);
            py::object cls = scope["JobCancelled"];
            py::module_::import("builtins").attr("HalvoraJobCancelled") = cls;
            job_cancelled_type = cls.release().ptr();
            try {
                add_native_module_dir();
                install_packages();
            } catch (const std::exception& e) {
                log_manager_glbl.get_logger()->error(
                    QStringLiteral("Python helper modules failed to load: %1").arg(e.what()));
            }
        }
        running = true;
        main_state = PyEval_SaveThread();
    });
}

namespace {
// Ends the process when the stop it watches is not done in time.
class StopWatch {
public:
    StopWatch(double wait_sec, int exit_code) {
        if (wait_sec <= 0) return;
        thread_ = std::thread([this, wait_sec, exit_code] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (cond_.wait_for(lock, std::chrono::duration<double>(wait_sec), [this] { return done_; })) return;
            std::fprintf(stderr, "Python did not stop within %g s: exiting without finalizing it\n", wait_sec);
            std::fflush(nullptr);
            std::_Exit(exit_code);
        });
    }
    ~StopWatch() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    std::thread thread_;
};
}  // namespace

void PyRuntime::stop(double wait_sec, int exit_code) {
    if (!running.load()) return;
    StopWatch watch(wait_sec, exit_code);
    // its thread gives its Python state back while Python still runs
    FrameRelease::shut_down();
    if (!running.exchange(false)) return;
    PyEval_RestoreThread(main_state);
    // Every thread keeps its thread state until it ends, so another state means
    // a job still running (one that outlived its owner). Finalizing would make
    // Python end that thread with pthread_exit, whose unwinding through C++
    // aborts the process: leave the interpreter to the process exit instead.
    int others = 0;
    for (PyThreadState* ts = PyInterpreterState_ThreadHead(main_state->interp); ts != nullptr;
         ts = PyThreadState_Next(ts))
        if (ts != main_state) ++others;
    if (others > 0) {
        log_manager_glbl.get_logger()->warning(
            QStringLiteral("Python left running at exit: %1 thread(s) still working").arg(others));
        main_state = PyEval_SaveThread();
        return;
    }
    main_state = nullptr;
    py::finalize_interpreter();
}

bool PyRuntime::is_running() { return running.load(); }

bool PyRuntime::interrupt_python_thread(unsigned long python_thread_id) {
    if (!running || python_thread_id == 0) return false;
    Gil gil;
    return PyThreadState_SetAsyncExc(python_thread_id, job_cancelled_type) == 1;
}

unsigned long PyRuntime::current_python_thread_id() {
    if (!running) return 0;
    Gil gil;
    return PyThread_get_thread_ident();
}

namespace detail {

namespace {
// Holds one extra reference on the thread's state until the thread ends.
struct ThreadStateKeeper {
    bool held = false;
    void hold() {
        if (held || !PyRuntime::is_running()) return;
        PyGILState_STATE s = PyGILState_Ensure();
        // Keep the reference, give the GIL back.
        if (s == PyGILState_UNLOCKED) {
            held = true;
            PyEval_SaveThread();
        } else {
            // The thread already had a state of its own (the main thread).
            PyGILState_Release(s);
            held = false;
            main_thread = true;
        }
    }
    ~ThreadStateKeeper() {
        if (!held || !PyRuntime::is_running()) return;
        PyGILState_Ensure();
        PyGILState_Release(PyGILState_LOCKED);
        PyGILState_Release(PyGILState_UNLOCKED);  // drops the kept state and the GIL
    }
    bool main_thread = false;
};
thread_local ThreadStateKeeper keeper;
}  // namespace

void keep_thread_state() {
    if (!keeper.held && !keeper.main_thread) keeper.hold();
}

}  // namespace detail

// --- data-frame handle -------------------------------------------------------

DataFrameHandle DataFrameHandle::from_borrowed(_object* obj) {
    DataFrameHandle h;
    if (!obj || obj == Py_None) return h;
    Py_INCREF(obj);
    h.ref_ = std::shared_ptr<_object>(obj, [](_object* o) {
        if (!PyRuntime::is_running()) return;  // interpreter gone: nothing to release
        if (FrameRelease::hands_over_here()) {
            // the window's thread never waits for a big frame's memory
            FrameRelease::hand_over(o);
            return;
        }
        PyGILState_STATE s = PyGILState_Ensure();
        Py_DECREF(o);
        PyGILState_Release(s);
    });
    return h;
}

qint64 DataFrameHandle::row_count() const {
    if (!ref_) return 0;
    Gil gil;
    return py::len(py::handle(ref_.get()));
}

int DataFrameHandle::column_count() const {
    if (!ref_) return 0;
    Gil gil;
    return int(py::len(py::handle(ref_.get()).attr("columns")));
}

QStringList DataFrameHandle::columns() const {
    QStringList out;
    if (!ref_) return out;
    Gil gil;
    for (py::handle c : py::handle(ref_.get()).attr("columns")) out << to_qstring(c);
    return out;
}

namespace {

bool describe_python_error(std::exception_ptr e, ErrInfo& info) {
    try {
        std::rethrow_exception(e);
    } catch (py::error_already_set& pe) {
        Gil gil;
        info.type_name = to_qstring(pe.type().attr("__name__"));
        info.text = to_qstring(pe.value());
        try {
            py::object lines = py::module_::import("traceback")
                                   .attr("format_exception")(pe.type(), pe.value(), pe.trace());
            info.traceback = to_qstring(py::str("").attr("join")(lines)).trimmed();
        } catch (...) {
            info.traceback = info.type_name + ": " + info.text;
        }
        // An error in the user's own code leads with "Kind: text (function,
        // line N)", so its first "line " is the user's line, not ours.
        if (py::hasattr(pe.value(), "_hlv_user_code") && !info.traceback.startsWith(info.type_name))
            info.traceback = info.type_name + ": " + info.text + "\n\n" + info.traceback;
        return true;
    } catch (...) {
        return false;
    }
}

const bool python_describer_set = (Err::set_python_describer(&describe_python_error), true);

}  // namespace

}  // namespace halvoracore
