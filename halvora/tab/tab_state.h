#pragma once

// Life state of a tab; subclasses move it on as their work proceeds.
enum class TabState : int {
    UNKNOWN = 0,
    LOADING = 1,
    READY = 2,
    PROCESSING = 3,
    ERROR = 4,
    DELETED = 5,
};
