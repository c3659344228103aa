#pragma once
// What the save dialog is asked to do; the main window's four save commands
// each pass one member.
#include <QMetaType>

enum class SaveMode : int {
    SAVE = 0,
    SAVE_AS = 1,
    EXPORT_DATA = 2,
    APPLY_STEPS = 3,
};

Q_DECLARE_METATYPE(SaveMode)
