/*
 * Holds INI settings as an ordered list of sections, each with ordered pairs of option and value,
 * guarded by mutex_. Option names are lowered when stored and when looked up, while section names
 * keep their case. read_string parses a text apart and then merges it in, and to_string writes the
 * sections out in the same syntax. The section and value references store names rather than
 * entries, so each use goes back to the parser and sees its present state.
 */
#include "halvoracore/settings/ini_parser.h"

namespace halvoracore {

namespace {

QString section_missing(const QString& s) { return QStringLiteral("No section: '%1'").arg(s); }

}  // namespace

// The caller holds mutex_. The pointer leads into sections_, so it must not be used after a
// section is added or removed.
ConfigParser::Section* ConfigParser::section_(const QString& name) {
    for (auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

const ConfigParser::Section* ConfigParser::section_(const QString& name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

bool ConfigParser::has_section(const QString& section) const {
    QMutexLocker lock(&mutex_);
    return section_(section) != nullptr;
}

void ConfigParser::add_section(const QString& section) {
    QMutexLocker lock(&mutex_);
    if (section_(section)) throw ValueError(QStringLiteral("Section '%1' already exists").arg(section));
    if (section.isEmpty() || section.contains('[') || section.contains(']') || section.contains('\n'))
        throw ValueError(QStringLiteral("Invalid section name: '%1'").arg(section));
    sections_.push_back(Section{section, {}});
}

bool ConfigParser::remove_section(const QString& section) {
    QMutexLocker lock(&mutex_);
    for (auto it = sections_.begin(); it != sections_.end(); ++it)
        if (it->name == section) {
            sections_.erase(it);
            return true;
        }
    return false;
}

QStringList ConfigParser::sections() const {
    QMutexLocker lock(&mutex_);
    QStringList out;
    for (const auto& s : sections_) out << s.name;
    return out;
}

// The check releases the lock before the reference is made, so the section may be gone by the time
// it is used; keys then throws KeyError. The parser has to outlive the reference.
ConfigSectionRef ConfigParser::operator[](const QString& section) {
    if (!has_section(section)) throw KeyError(QStringLiteral("'%1'").arg(section));
    return ConfigSectionRef(this, section);
}

QStringList ConfigParser::options(const QString& section) const {
    QMutexLocker lock(&mutex_);
    const Section* s = section_(section);
    if (!s) throw KeyError(section_missing(section));
    QStringList out;
    for (const auto& kv : s->items) out << kv.first;
    return out;
}

bool ConfigParser::has_option(const QString& section, const QString& key) const {
    return find(section, key).has_value();
}

std::optional<QString> ConfigParser::find(const QString& section, const QString& key) const {
    QMutexLocker lock(&mutex_);
    const Section* s = section_(section);
    if (!s) return std::nullopt;
    const QString k = key.toLower();
    for (const auto& kv : s->items)
        if (kv.first == k) return kv.second;
    return std::nullopt;
}

QString ConfigParser::get(const QString& section, const QString& key) const {
    QMutexLocker lock(&mutex_);
    if (!section_(section)) throw KeyError(section_missing(section));
    // find locks mutex_ again while it is held here, so the mutex has to be a recursive one.
    const auto v = find(section, key);
    if (!v) throw KeyError(QStringLiteral("No option '%1' in section: '%2'").arg(key.toLower(), section));
    return *v;
}

void ConfigParser::set(const QString& section, const QString& key, const QString& value) {
    QMutexLocker lock(&mutex_);
    Section* s = section_(section);
    if (!s) throw KeyError(section_missing(section));
    const QString k = key.toLower().trimmed();
    // These names would not survive a round trip: "a=b" set to "c" is written as "a=b = c" and
    // read back as option "a" with value "b = c". A leading bracket could turn the line into a
    // section header.
    if (k.isEmpty() || k.contains('=') || k.contains(':') || k.contains('\n') || k.startsWith('['))
        throw ValueError(QStringLiteral("Invalid option name: '%1'").arg(key));
    for (auto& kv : s->items)
        if (kv.first == k) {
            kv.second = value;
            return;
        }
    s->items.emplace_back(k, value);
}

bool ConfigParser::remove_option(const QString& section, const QString& key) {
    QMutexLocker lock(&mutex_);
    Section* s = section_(section);
    if (!s) throw KeyError(section_missing(section));
    const QString k = key.toLower();
    for (auto it = s->items.begin(); it != s->items.end(); ++it)
        if (it->first == k) {
            s->items.erase(it);
            return true;
        }
    return false;
}

void ConfigParser::read_string(const QString& text, const QString& source) {
    // Parse the whole text first, so a bad text changes nothing.
    std::vector<Section> parsed;
    Section* cur = nullptr;
    QString* cur_value = nullptr;
    int cur_indent = 0;
    const QStringList lines = text.split('\n');
    // Throws, so the code after a call can rely on the condition it tested, such as cur not being
    // null.
    auto fail = [&](int lineno, const QString& why) {
        throw ParsingError(QStringLiteral("Source contains parsing errors: '%1'\n\t[line %2]: %3")
                               .arg(source)
                               .arg(lineno)
                               .arg(why));
    };
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        const QString stripped = line.trimmed();
        if (stripped.isEmpty() || stripped.startsWith('#') || stripped.startsWith(';')) {
            // A blank line ends a value, while a comment line between its continuation lines does
            // not.
            if (stripped.isEmpty()) cur_value = nullptr;
            continue;
        }
        int indent = 0;
        while (indent < line.size() && line[indent].isSpace()) ++indent;
        // A line indented deeper than its option continues the value: "k = a" followed by a tab
        // and "b" gives "a\nb". This comes before the header test, so an indented "[x]" here is
        // value text.
        if (cur_value && indent > cur_indent) {
            *cur_value += '\n' + stripped;
            continue;
        }
        cur_value = nullptr;
        if (stripped.startsWith('[') && stripped.endsWith(']') && stripped.size() > 2) {
            const QString name = stripped.mid(1, stripped.size() - 2);
            for (const auto& s : parsed)
                if (s.name == name) fail(i + 1, QStringLiteral("section '%1' already exists").arg(name));
            parsed.push_back(Section{name, {}});
            // Taken anew for each section, because push_back may move the earlier ones.
            cur = &parsed.back();
            continue;
        }
        if (!cur) fail(i + 1, QStringLiteral("file contains no section headers: %1").arg(stripped));
        const int eq = stripped.indexOf('='), colon = stripped.indexOf(':');
        // The first of the two signs splits the line: "url: a=b" has the colon at 3 and the equals
        // sign at 6, giving "url" and "a=b". With neither, pos is -1 and the line is refused.
        int pos = eq < 0 ? colon : (colon < 0 ? eq : qMin(eq, colon));
        if (pos <= 0) fail(i + 1, QStringLiteral("no value for %1").arg(stripped));
        const QString key = stripped.left(pos).trimmed().toLower();
        if (key.isEmpty()) fail(i + 1, QStringLiteral("empty option name"));
        for (const auto& kv : cur->items)
            if (kv.first == key)
                fail(i + 1, QStringLiteral("option '%1' in section '%2' already exists").arg(key, cur->name));
        cur->items.emplace_back(key, stripped.mid(pos + 1).trimmed());
        cur_value = &cur->items.back().second;
        cur_indent = indent;
    }

    QMutexLocker lock(&mutex_);
    for (const auto& ps : parsed) {
        Section* s = section_(ps.name);
        if (!s) {
            sections_.push_back(ps);
            continue;
        }
        // Merges without removing: x=1, y=2 merged with x=5, z=3 becomes x=5, y=2, z=3, with the
        // old order kept.
        for (const auto& kv : ps.items) {
            bool found = false;
            for (auto& own : s->items)
                if (own.first == kv.first) {
                    own.second = kv.second;
                    found = true;
                    break;
                }
            if (!found) s->items.push_back(kv);
        }
    }
}

QString ConfigParser::to_string() const {
    QMutexLocker lock(&mutex_);
    QString out;
    for (const auto& s : sections_) {
        out += '[' + s.name + "]\n";
        for (const auto& kv : s.items) {
            QString v = kv.second;
            // The tab makes the further lines of a value deeper than their option, which starts in
            // the first column, so read_string joins them again.
            v.replace('\n', QStringLiteral("\n\t"));
            out += kv.first + " = " + v + '\n';
        }
        out += '\n';
    }
    return out;
}

void ConfigParser::clear() {
    QMutexLocker lock(&mutex_);
    sections_.clear();
}

// Creates the option if needed, but the section must exist, or set throws KeyError.
ConfigValueRef& ConfigValueRef::operator=(const QString& value) {
    parser_->set(section_, key_, value);
    return *this;
}

QString ConfigValueRef::value() const {
    const auto v = parser_->find(section_, key_);
    if (!v) throw KeyError(QStringLiteral("'%1'").arg(key_.toLower()));
    return *v;
}

// Gives false when the section is gone, where keys throws.
bool ConfigSectionRef::contains(const QString& key) const { return parser_->has_option(name_, key); }

QStringList ConfigSectionRef::keys() const { return parser_->options(name_); }

}  // namespace halvoracore
