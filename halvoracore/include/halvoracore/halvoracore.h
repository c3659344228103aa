#pragma once
// The core library's top level: CoreDef, core_conf_glbl, log_manager_glbl.
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
