#pragma once
// Core configuration. The log manager is reached from here too.
#include "halvoracore/log_manager.h"
