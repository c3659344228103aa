/*
 * Gives typed access to single options and names the configuration file and its default directory.
 * The getters read through _get and turn any exception into a fallback, so callers need no error
 * handling. The setter runs in a fixed order: init(), the change under the config lock, then
 * _save().
 */
#include "options_store/options_store.h"

#include <dlfcn.h>

#include <QFileInfo>
#include <QMutexLocker>
#include <QUrl>

OptionsStore options_store;

OptionsStore::OptionsStore() = default;

QString OptionsStore::get_default_config_dir() const {
    // dladdr finds the loaded binary that contains options_store, so the directory is the one
    // holding that binary; if the lookup fails the result is a null string.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&options_store), &info) || !info.dli_fname) return QString();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

QString OptionsStore::get_conf_file_name() const { return QStringLiteral("app.conf"); }

bool OptionsStore::help__development_mode() const {
    try {
        return _get(QStringLiteral("help"), QStringLiteral("development_mode"), QMetaType::Bool).toBool();
    } catch (...) {
        return false;
    }
}

QString OptionsStore::help__docs_url() const {
    static const QString fallback = QStringLiteral("https://docs.halvora.io/");
    QString text;
    try {
        text = _get(QStringLiteral("help"), QStringLiteral("docs_url"), QMetaType::QString).toString().trimmed();
    } catch (...) {
        return fallback;
    }
    // The page opens in the studio's own browser: nothing but a web page or a local file.
    const QString scheme = QUrl(text).scheme().toLower();
    // Text without a scheme, including empty text, has an empty scheme and also ends in the
    // fallback.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("file"))
        return fallback;
    return text;
}

std::optional<bool> OptionsStore::display_welcome_dialog() const {
    try {
        return _get(QStringLiteral("general"), QStringLiteral("display_welcome_dialog"), QMetaType::Bool).toBool();
    } catch (...) {
        // Keeps "could not be read" apart from a stored false.
        return std::nullopt;
    }
}

void OptionsStore::set_display_welcome_dialog(bool is_default) {
    init();
    {
        // one change: nobody merges organisation texts in between
        QMutexLocker lock(&config.lock());
        if (!config.has_section(QStringLiteral("general"))) config.add_section(QStringLiteral("general"));
        config[QStringLiteral("general")][QStringLiteral("display_welcome_dialog")] =
            is_default ? QStringLiteral("True") : QStringLiteral("False");
    }
    _save();
}
