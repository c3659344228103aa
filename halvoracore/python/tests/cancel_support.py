"""A cancellation raised into a thread at work, as the studio raises one
(PyThreadState_SetAsyncExc), for the kernels' tests."""
import ctypes
import threading
import time


class Cancelled(BaseException):
    """Stands for the studio's cancellation."""


def cancel_midway(work, delay=0.05):
    """Runs work() on a thread of its own and raises Cancelled into it after
    delay seconds: "cancelled" when the work ended with it, "finished" when
    it ended first."""
    started, seen = threading.Event(), []

    def run():
        started.set()
        try:
            work()
            seen.append("finished")
        except Cancelled:
            seen.append("cancelled")

    worker = threading.Thread(target=run)
    worker.start()
    started.wait()
    time.sleep(delay)
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(worker.ident), ctypes.py_object(Cancelled))
    worker.join()
    return seen[0] if seen else "neither"
