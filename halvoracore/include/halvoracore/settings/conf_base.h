#pragma once
// The base class of every settings file.
#include <QMutex>
#include <QString>
#include <QVariant>

#include "halvoracore/base/log_manager.h"
#include "halvoracore/settings/ini_parser.h"

namespace halvoracore {

// Base of a settings file. Two-phase: the constructor only sets fields, init()
// asks the hooks where the file is and reads it. Use create<T>(), or call
// init() last in the constructor of a final class.
class ConfBase {
public:
    virtual ~ConfBase();
    ConfBase(const ConfBase&) = delete;
    ConfBase& operator=(const ConfBase&) = delete;

    template <class T, class... A>
    static std::unique_ptr<T> create(A&&... args) {
        std::unique_ptr<T> p(new T(std::forward<A>(args)...));
        p->init();
        return p;
    }

    // Reads a default copy from get_default_config_dir() (when there is one)
    // and then the user's file over it. Runs once; later calls do nothing. A
    // user's file that cannot be read is logged; the next save keeps it as
    // "<name>.unreadable" before writing the new one.
    void init();
    bool is_initialized() const;

    // Folder holding a default copy of the file; empty when there is none.
    virtual QString get_default_config_dir() const = 0;
    virtual QString get_conf_file_name() const = 0;
    // Folder of the user's own file: ~/.halvora.
    virtual QString get_config_dir() const;

    QString conf_file_path() const;

    ConfigParser config;

protected:
    ConfBase();
    // A file holding secrets is written with mode 0600.
    virtual bool holds_secrets() const { return false; }
    // Runs once, at the end of init(), with what was read in config; true
    // when it changed something that belongs in the file at once. An
    // unreadable file is never saved from here.
    virtual bool _after_read() { return false; }

    // Reads section/key as a value of the given type (QMetaType::Bool, Int,
    // LongLong, Double, QString); reads the file first if init() has not run. KeyError when missing, ValueError when the
    // text is no such value. Booleans read like configparser's: 1/yes/true/on
    // and 0/no/false/off, in any case.
    QVariant _get(const QString& section, const QString& key, int type) const;
    template <class T>
    T _get(const QString& section, const QString& key) const {
        return _get(section, key, qMetaTypeId<T>()).template value<T>();
    }
    // Writes config to the file atomically (a crash leaves the old file).
    // RuntimeError before init().
    void _save();

    Logger* logger;

private:
    mutable QRecursiveMutex init_mutex_;
    bool initialized_ = false;
    bool unreadable_ = false;
    QString path_;
};

}  // namespace halvoracore
