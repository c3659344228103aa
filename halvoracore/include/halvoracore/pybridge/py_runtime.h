#pragma once
// The embedded Python interpreter: started once per process, GIL released for
// the life of the process; each call into Python takes the GIL for itself
// (halvoracore/py.h gives the scoped lock).
#include <QString>

namespace halvoracore {

class PyRuntime {
public:
    // Starts the interpreter (once), registers the data-frame metatype and
    // releases the GIL. Safe to call again.
    static void start();
    // Takes the GIL back and finalizes; the host program calls it last. With
    // wait_sec above 0 that wait is bounded: a thread that keeps the GIL (C
    // code called with it held) or never ends would hang the exit, so past
    // wait_sec the process ends at once with exit_code, without finalizing.
    static void stop(double wait_sec = 0, int exit_code = 0);
    static bool is_running();
    // Raises an asynchronous exception (SystemExit-like "JobCancelled") in the
    // Python thread with the given id, so a job stuck in Python unwinds.
    static bool interrupt_python_thread(unsigned long python_thread_id);
    // Id of the calling thread as Python sees it (threading.get_ident()).
    static unsigned long current_python_thread_id();
    // Every thread allocates from the one main arena: left to glibc, each
    // thread of the native kernels gets an arena of its own, whose top a
    // trim never gives back, and a closed worksheet's blocks stay resident
    // there. Set once by start() (and for the processes a program starts,
    // through the environment, malloc_env_name); a tab's clean-up then
    // trims. (A fixed mmap threshold of 1 MB gave as much back, but mapped
    // every array afresh and made the kernels up to twice as slow.)
    static constexpr int malloc_arenas = 1;
    static constexpr const char* malloc_env_name = "MALLOC_ARENA_MAX";
    static void fix_allocator();
};

}  // namespace halvoracore
