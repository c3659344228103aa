#pragma once
// The studio's settings file "app.conf": whether the welcome step is offered
// at start, where help finds the documentation, and whether it uses the
// development documentation server.
//
// The installed copy beside this library is the default; the user's own copy
// under ~/.halvora/ is read over it and is the one written, so a read-only
// installation folder never makes a save fail. The file is read on first use.
#include <optional>

#include "halvoracore/settings/core_conf.h"

class OptionsStore : public halvoracore::ConfBase {
public:
    OptionsStore();

    // Folder of this library's own file, where the default copy lies.
    QString get_default_config_dir() const override;
    QString get_conf_file_name() const override;

    // false when the value cannot be read.
    bool help__development_mode() const;
    // The documentation's address; the product site when it is not set or
    // is no http, https or file address.
    QString help__docs_url() const;
    // Absent when the value cannot be read.
    std::optional<bool> display_welcome_dialog() const;
    // Writes "True" or "False" under "general" and saves at once; a failed
    // save keeps the value in memory and reaches the caller.
    void set_display_welcome_dialog(bool is_default);
};

extern OptionsStore options_store;
