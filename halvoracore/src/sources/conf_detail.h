#pragma once
// Helpers the configuration sources share.
#include <QString>

#include "halvoracore/sources/api_base.h"

namespace halvoracore::conf_detail {

// The last part of a path. Node paths are always "/"-separated, local ones may not be.
inline QString file_name_of(const QString& file_path) {
    QString p = file_path;
    p.replace('\\', '/');
    while (p.endsWith('/')) p.chop(1);
    const QString name = p.section('/', -1);
    return name.isEmpty() ? file_path : name;
}

}  // namespace halvoracore::conf_detail
