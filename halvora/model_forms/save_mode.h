#pragma once
// What the save dialog is asked to do; the main window's four save commands
// each pass one member. Values run from 0 without gaps: the dialog's
// operation list uses a member's value as its row.
#include <QList>
#include <QMetaType>
#include <QString>

enum class SaveMode : int {
    SAVE = 0,
    SAVE_AS = 1,
    EXPORT_DATA = 2,
    APPLY_STEPS = 3,
};

// Every member, in declaration order.
const QList<SaveMode>& save_mode_members();
inline int save_mode_value(SaveMode m) { return static_cast<int>(m); }
// ValueError "<value> is not a valid save mode" when no member has that value.
SaveMode save_mode_from_value(int value);
inline SaveMode save_mode_from_value(SaveMode m) { return m; }
inline bool operator==(SaveMode m, int v) { return static_cast<int>(m) == v; }
inline bool operator==(int v, SaveMode m) { return static_cast<int>(m) == v; }

Q_DECLARE_METATYPE(SaveMode)
