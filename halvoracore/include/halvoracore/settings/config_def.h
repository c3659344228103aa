#pragma once
// Kinds of configuration text and the environments a program can be.

namespace halvoracore {

// Which part an organisation configuration text is meant for.
enum class ConfType {
    APP,   // the studio's settings file
    CORE,  // the core configuration
};

enum class HLVEnvironment {
    APP,   // the desktop studio
    NODE,  // the worker service of a node
};

}  // namespace halvoracore
