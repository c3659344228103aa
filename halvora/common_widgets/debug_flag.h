#pragma once
// Until the application definitions land: failures reported in detail only in debug builds of the app.
inline bool hlv_debug() { return false; }
