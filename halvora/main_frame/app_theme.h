#pragma once
// What the main window asks of the object that started it: the desktop theme
// again, and the look that goes with it.
class AppTheme {
public:
    virtual ~AppTheme() = default;
    virtual bool detect_dark_mode() = 0;
    virtual void set_dark_theme() = 0;
    virtual void set_light_theme() = 0;
};
