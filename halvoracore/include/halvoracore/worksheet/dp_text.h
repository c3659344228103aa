#pragma once
// The ".dp" step-command text on StepList (format: halvoracore/lang/DP_FORMAT.md).
// WorksheetManager::process_dp_commands reaches process_dp_commands here
// through its set_dp_parser hook, registered when the library loads.
#include <QPair>
#include <QString>
#include <QVector>

#include "halvoracore/worksheet/steps.h"

namespace halvoracore {

struct DpCommands {
    StepList steps;
    // (line number from 1, message), one per bad line; such a line gives no step.
    QVector<QPair<int, QString>> errors;
    // "Line 3: Unknown step kind 'SORTT'", one error per line; empty when none.
    QString error_text() const;
};

// Never throws: LOAD and SAVE lines, unknown kinds or parameters, bad values
// and secrets are errors of their line.
DpCommands parse_dp_commands(const QString& text);
// The steps and the error text, as the steps dialog shows them.
QPair<StepList, QString> process_dp_commands(const QString& text);

}  // namespace halvoracore
