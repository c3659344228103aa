#pragma once
// The main window's theme watcher: asks for the desktop theme off the GUI
// thread and hands the answer back; everything else happens on the GUI thread.
#include <QThread>

class MainWin;

// Inside a catch block: a failed theme change is told only in debug runs.
void report_dark_mode_change_failure();

class DarkModeChangeThread : public QThread {
    Q_OBJECT
public:
    // parent: the main window. The thread itself has no Qt parent.
    explicit DarkModeChangeThread(QObject* parent);

    MainWin* main_frame;

Q_SIGNALS:
    void dark_mode_detected(bool is_dark_mode);

protected:
    void run() override;
};
