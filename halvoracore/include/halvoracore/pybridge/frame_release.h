#pragma once
// Frames let go on the application's main thread (the window's) are freed
// on a thread of their own, a piece at a time, with the interpreter lock let
// go between pieces: a big frame's text takes seconds to free, and a window
// waiting for the lock that long freezes. DataFrameHandle hands its last
// reference over; everything else here is for those who wait for the memory.
struct _object;

namespace halvoracore {

class FrameRelease {
public:
    // Whether a frame let go by the calling thread is handed over.
    static bool hands_over_here();
    // Takes over one reference to frame; freed in the order handed over.
    // Any thread, with or without the GIL.
    static void hand_over(_object* frame);
    // Once frames stop being handed over for a moment (a closing tab lets
    // go of its frames over some time): reference cycles collected and the
    // heaps trimmed, on the release thread.
    static void give_memory_back();
    // Waits until all handed over or asked for so far is done; false after timeout_ms.
    static bool wait_idle(int timeout_ms);
    // Frees what is left and ends the thread: before the interpreter stops.
    // Later frames are freed by whoever lets them go.
    static void shut_down();
};

}  // namespace halvoracore
