#pragma once
// The core library's top level.
#include "halvoracore/core_conf.h"
#include "halvoracore/err.h"
#include "halvoracore/log_manager.h"
