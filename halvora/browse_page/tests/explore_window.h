#pragma once
// What the Explore tab's tests over a whole main window share: a theme that
// stays light, and a tree row as a listing gives it.
#include <memory>
#include <optional>

#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "main_frame/app_theme.h"

class PlainTheme : public AppTheme {
public:
    bool detect_dark_mode() override { return false; }
    void set_dark_theme() override {}
    void set_light_theme() override {}
};

// A listed row of the key's last part; a folder's children count as listed.
inline HLVDirectoryTreeElementPtr element(const QString& key, bool is_folder) {
    return std::make_shared<HLVDirectoryTreeElement>(key.section('/', -1), key, QString(), std::nullopt, is_folder,
                                                     std::nullopt, QList<TreeElementPtr>{}, true);
}
