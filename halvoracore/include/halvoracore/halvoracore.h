#pragma once
// The core library's top level: CoreDef, core_conf_glbl, log_manager_glbl.
#include "halvoracore/core_conf.h"
#include "halvoracore/core_def.h"
#include "halvoracore/err.h"
#include "halvoracore/log_manager.h"
