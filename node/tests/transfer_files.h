#pragma once
// Files on both ends of a copy: writing a source tree, reading a target tree
// back, and the two local connections a leg starts or ends on.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include "halvoracore/sources/api_base.h"

namespace node_test {

inline void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Relative path -> bytes of every file under dir.
inline QMap<QString, QByteArray> tree_of(const QString& dir) {
    QMap<QString, QByteArray> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        QFile f(p);
        f.open(QIODevice::ReadOnly);
        out.insert(QDir(dir).relativeFilePath(p), f.readAll());
    }
    return out;
}

inline halvoracore::ConnConfPtr local_conf() { return std::make_shared<halvoracore::LocalFileConnConf>(); }
inline halvoracore::ConnConfPtr node_conf() { return std::make_shared<halvoracore::NodeFileConnConf>("/home/ubuntu"); }

}  // namespace node_test
