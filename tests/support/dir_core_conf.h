#pragma once
// The studio's settings kept in a folder of the test's own.
#include <QString>

#include "halvoracore/settings/core_conf.h"

namespace halvora_test {

class DirCoreConf : public halvoracore::CoreConf {
public:
    explicit DirCoreConf(QString dir) : dir_(std::move(dir)) {}
    QString get_config_dir() const override { return dir_; }

private:
    QString dir_;
};

}  // namespace halvora_test
