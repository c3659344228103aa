#pragma once
// Waits without freezing the interface: keeps handing control to the event
// loop until the time has passed or a fixed number of passes is used up.
class DelayUITool {
public:
    DelayUITool() = delete;
    // GUI thread only; handlers of processed events run inside the call.
    static void delay_ui(double secs) noexcept;
};
