#include "model_forms/save_mode.h"

#include "halvoracore/base/err.h"

namespace {
// Registered once so that a SaveMode can ride in a QVariant or queued signal.
const int save_mode_type_id = qRegisterMetaType<SaveMode>("SaveMode");
}  // namespace

const QList<SaveMode>& save_mode_members() {
    static const QList<SaveMode> members{SaveMode::SAVE, SaveMode::SAVE_AS, SaveMode::EXPORT_DATA,
                                         SaveMode::APPLY_STEPS};
    return members;
}

SaveMode save_mode_from_value(int value) {
    for (SaveMode m : save_mode_members())
        if (m == value) return m;
    throw halvoracore::ValueError(QStringLiteral("%1 is not a valid save mode").arg(value));
}
