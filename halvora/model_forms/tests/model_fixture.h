#pragma once
// Frames made by pandas for the model dialogs, and a worksheet manager
// holding one, without a node.
#include <QTimer>
#include <memory>

#include "frame_fixture.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"
#include "pandas_frame.h"

inline std::shared_ptr<halvoracore::WorksheetManager> wsm_of(const char* code) {
    auto wsm = std::make_shared<halvoracore::WorksheetManager>();
    wsm->ws = std::make_shared<halvoracore::Worksheet>(halvora_test::pandas_frame(code));
    return wsm;
}
