/*
 * Loads one settings file from the user's configuration folder into memory, answers typed reads
 * from it and writes it back whole. init() runs once: it reads an optional default file, then the
 * user's own, and lets the subclass amend the result in _after_read(), saving when that reports a
 * change. _get() triggers init() itself, while _save() refuses to run before it. The path and the
 * initialized and unreadable flags are shared under init_mutex_.
 */
#include "halvoracore/settings/conf_base.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace halvoracore {

ConfBase::ConfBase() : logger(log_manager_glbl.get_logger()) {}
ConfBase::~ConfBase() = default;

QString ConfBase::get_config_dir() const { return QDir::homePath() + QStringLiteral("/.halvora"); }

bool ConfBase::is_initialized() const {
    QMutexLocker lock(&init_mutex_);
    return initialized_;
}

QString ConfBase::conf_file_path() const {
    QMutexLocker lock(&init_mutex_);
    return initialized_ ? path_ : get_config_dir() + '/' + get_conf_file_name();
}

void ConfBase::init() {
    QMutexLocker lock(&init_mutex_);
    if (initialized_) return;
    // Set before any reading, because _after_read() and _save() come back to init() and
    // is_initialized() on this same thread: the nested init() returns at once and _save() passes
    // its check. It also means that init_mutex_ must be lockable again by its holder.
    initialized_ = true;
    path_ = get_config_dir() + '/' + get_conf_file_name();
    auto read_file = [this](const QString& path) {
        QFile f(path);
        // A missing file counts as read, so a first run is not marked unreadable and can create
        // the file.
        if (!f.exists()) return true;
        try {
            if (!f.open(QIODevice::ReadOnly))
                throw RuntimeError(QStringLiteral("Could not open %1: %2").arg(path, f.errorString()));
            config.read_string(QString::fromUtf8(f.readAll()), path);
            return true;
        } catch (...) {
            logger->error(QStringLiteral("Could not read settings file %1").arg(path), true);
            return false;
        }
    };
    const QString default_dir = get_default_config_dir();
    if (!default_dir.isEmpty()) {
        const QString default_path = default_dir + '/' + get_conf_file_name();
        if (QFileInfo(default_path).absoluteFilePath() != QFileInfo(path_).absoluteFilePath())
            read_file(default_path);
    }
    // Only the user's own file sets the flag; a default file that fails is logged and passed over.
    unreadable_ = !read_file(path_);
    // _after_read() stands first in the test so that its changes reach memory even when the file
    // was unreadable; only the save is then held back.
    if (!_after_read() || unreadable_) return;
    try {
        _save();
    } catch (...) {
        // What was added stays in memory; the next save tries again.
        logger->error(QStringLiteral("Could not save settings file %1").arg(path_), true);
    }
}

// Text is trimmed for every type but QString, which comes back as stored. For example " On " reads
// as true, "2" as a boolean throws ValueError, and "3000000000" is too large for Int and throws
// but reads as LongLong.
QVariant ConfBase::_get(const QString& section, const QString& key, int type) const {
    const_cast<ConfBase*>(this)->init();
    const QString text = config.get(section, key);
    const QString t = text.trimmed();
    bool ok = false;
    switch (type) {
        case QMetaType::Bool: {
            const QString l = t.toLower();
            if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
            if (l == "0" || l == "no" || l == "false" || l == "off") return false;
            throw ValueError(QStringLiteral("Not a boolean: %1").arg(text));
        }
        case QMetaType::Int: {
            const int v = t.toInt(&ok);
            if (!ok) throw ValueError(QStringLiteral("invalid literal for int(): '%1'").arg(text));
            return v;
        }
        case QMetaType::LongLong: {
            const qlonglong v = t.toLongLong(&ok);
            if (!ok) throw ValueError(QStringLiteral("invalid literal for int(): '%1'").arg(text));
            return v;
        }
        case QMetaType::Double: {
            const double v = t.toDouble(&ok);
            if (!ok) throw ValueError(QStringLiteral("could not convert string to float: '%1'").arg(text));
            return v;
        }
        case QMetaType::QString: return text;
        default: break;
    }
    throw TypeError(QStringLiteral("Settings values cannot be read as %1")
                        .arg(QString::fromLatin1(QMetaType::typeName(type))));
}

void ConfBase::_save() {
    // Saving what was never read would overwrite the file with a part of it.
    if (!is_initialized())
        throw RuntimeError(QStringLiteral("Settings file %1 saved before it was read").arg(conf_file_path()));
    const QString path = conf_file_path();
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) throw RuntimeError(QStringLiteral("Could not create folder %1").arg(dir));
    // QSaveFile writes to a temporary file until commit(), so a throw before that leaves the
    // user's file as it was.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    // Set before the content is written, so the secrets go into a file already closed to other
    // users.
    if (holds_secrets()) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray data = config.to_string().toUtf8();
    if (f.write(data) != data.size())
        throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    {
        // What could not be read is the user's (cloud accounts, say): keep it
        // rather than replace it with what was understood of it.
        QMutexLocker lock(&init_mutex_);
        if (unreadable_) {
            const QString kept = path + QStringLiteral(".unreadable");
            // QFile::rename() does not overwrite, so an earlier kept copy has to go first.
            QFile::remove(kept);
            if (!QFile::rename(path, kept))
                throw RuntimeError(QStringLiteral("Could not keep the unreadable settings file %1 as %2")
                                       .arg(path, kept));
            // Cleared so that later saves do not move a good file over the kept copy.
            unreadable_ = false;
            logger->warning(QStringLiteral("The unreadable settings file was kept as %1").arg(kept));
        }
    }
    if (!f.commit()) throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    if (holds_secrets()) QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace halvoracore
