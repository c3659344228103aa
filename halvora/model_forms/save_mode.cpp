#include "model_forms/save_mode.h"

namespace {
// Registered once so that a SaveMode can ride in a QVariant or queued signal.
const int save_mode_type_id = qRegisterMetaType<SaveMode>("SaveMode");
}  // namespace
