#pragma once
// An INI parser in the manner of Python's configparser: named sections of
// key/value texts.
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "halvoracore/base/err.h"

namespace halvoracore {

// A text that is no INI: the message names the source and the line.
HLV_EXCEPTION(ParsingError)

class ConfigParser;

// config[section][key]: assigning sets the value, reading gives it (KeyError
// when absent).
class ConfigValueRef {
public:
    ConfigValueRef& operator=(const QString& value);
    ConfigValueRef& operator=(const char* value) { return *this = QString::fromUtf8(value); }
    operator QString() const { return value(); }
    QString value() const;

private:
    friend class ConfigSectionRef;
    ConfigValueRef(ConfigParser* p, QString section, QString key)
        : parser_(p), section_(std::move(section)), key_(std::move(key)) {}
    ConfigParser* parser_;
    QString section_, key_;
};

class ConfigSectionRef {
public:
    ConfigValueRef operator[](const QString& key) const { return ConfigValueRef(parser_, name_, key); }
    bool contains(const QString& key) const;
    QStringList keys() const;
    const QString& name() const { return name_; }

private:
    friend class ConfigParser;
    ConfigSectionRef(ConfigParser* p, QString name) : parser_(p), name_(std::move(name)) {}
    ConfigParser* parser_;
    QString name_;
};

// Named sections of key/value texts, in insertion order. Keys are case
// insensitive (kept in lower case), section names are not. Every operation
// takes the parser's own lock, so one thread may read while another merges.
class ConfigParser {
public:
    ConfigParser() = default;
    ConfigParser(const ConfigParser&) = delete;
    ConfigParser& operator=(const ConfigParser&) = delete;

    bool has_section(const QString& section) const;
    // ValueError when the section exists already.
    void add_section(const QString& section);
    bool remove_section(const QString& section);
    QStringList sections() const;
    // KeyError when the section is missing.
    ConfigSectionRef operator[](const QString& section);
    QStringList options(const QString& section) const;

    bool has_option(const QString& section, const QString& key) const;
    // KeyError for a missing section or key.
    QString get(const QString& section, const QString& key) const;
    std::optional<QString> find(const QString& section, const QString& key) const;
    // KeyError when the section is missing.
    void set(const QString& section, const QString& key, const QString& value);
    bool remove_option(const QString& section, const QString& key);

    // Reads one INI text over what is held: new sections and keys are added,
    // keys already held take the text's value, every other key stays. A text
    // that does not parse raises ParsingError and changes nothing.
    void read_string(const QString& text, const QString& source = QStringLiteral("<string>"));
    // The INI text of everything held.
    QString to_string() const;
    void clear();

    // Held across a read-modify-write that must not interleave with others.
    QRecursiveMutex& lock() const { return mutex_; }

private:
    friend class ConfigValueRef;
    friend class ConfigSectionRef;
    struct Section {
        QString name;
        std::vector<std::pair<QString, QString>> items;
    };
    Section* section_(const QString& name);
    const Section* section_(const QString& name) const;

    mutable QRecursiveMutex mutex_;
    std::vector<Section> sections_;
};

}  // namespace halvoracore
