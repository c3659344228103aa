#include "lang/dp_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "lang/calendar.h"
#include "lang/text_util.h"

namespace halvoracore::lang {

bool DpValue::operator==(const DpValue& o) const {
    if (type != o.type) return false;
    switch (type) {
    case Type::Null: return true;
    case Type::Bool: return flag == o.flag;
    case Type::Int: return text == o.text;
    case Type::Float: return real == o.real || (std::isnan(real) && std::isnan(o.real));
    case Type::Str: return text == o.text;
    case Type::List: return items == o.items;
    case Type::Dict: return entries == o.entries;
    case Type::Timestamp: return ns == o.ns && text == o.text;
    case Type::Timedelta: return ns == o.ns;
    }
    return false;
}

namespace {

using Params = std::vector<std::pair<std::string, DpValue>>;

// Which parameters each step kind takes; "!" marks the ones it needs.
struct KindSpec {
    const char* kind;
    std::vector<const char*> params;
};

const std::vector<KindSpec>& kind_specs() {
    static const std::vector<KindSpec> specs = {
        {"SORT", {"!COLUMN_LIST", "!ASCENDING_LIST"}},
        {"RUN_FILTER", {"!FILTER_EXPRESSION"}},
        {"RUN_FORMULA", {"!NEW_COLUMN_NAME", "!FORMULA_EXPRESSION", "UDF_DEF_CODE_LIST"}},
        {"RUN_CODE", {"!CODE_BLOCK", "!CODE_BLOCK_IS_ENCODED"}},
        {"UPDATE_COLUMN", {"!COLUMN_NAME", "!OLD_VALUE", "!NEW_VALUE"}},
        {"HANDLE_MISSING", {"!HANDLE_MISSING_TECHNIQUE", "!COLUMN_LIST", "HANDLE_MISSING_CUSTOM_VALUE"}},
        {"CHANGE_COLUMN_TYPE", {"!COLUMN_NAME", "!COLUMN_TYPE"}},
        {"SPLIT_COLUMN", {"!COLUMN_NAME", "!SPLIT_USING", "NUMBER_OF_SPLITS"}},
        {"ONE_HOT", {"!COLUMN_NAME", "COLUMN_PREFIX"}},
        {"CATEGORICAL_MAP", {"!COLUMN_NAME", "COLUMN_SUFFIX"}},
        {"GROUP_BY", {"!COLUMN_LIST", "!GROUP_BY_AGG_DICT"}},
        {"RENAME_COLUMN", {"!FROM_COLUMN_NAME", "!TO_COLUMN_NAME"}},
        {"DELETE_COLUMNS", {"!COLUMN_LIST"}},
        {"JOIN",
         {"!CONN_CONF", "!RIGHT_WS_UUID", "!LEFT_KEY_COLUMN_NAME", "!RIGHT_KEY_COLUMN_NAME", "!JOIN_TECHNIQUE",
          "JOIN_SUFFIX_FOR_OVERLAP", "JOIN_SUMMARY_COLUMN"}},
        {"NODE_PREDICT",
         {"NEW_COLUMN_NAME", "COLUMN_LIST", "NODE_MODEL_MLFLOW_TRACKING_URI", "NODE_MODEL_MLFLOW_MODEL_URI",
          "NODE_MODEL_CONF_PATH"}},
    };
    return specs;
}

const KindSpec* find_kind(const std::string& kind) {
    for (const KindSpec& k : kind_specs())
        if (kind == k.kind) return &k;
    return nullptr;
}

// Every kind may carry the engine it ran on.
bool kind_takes(const KindSpec& k, const std::string& param) {
    if (param == "NODE_ENG_CONF") return true;
    for (const char* p : k.params)
        if (param == (p[0] == '!' ? p + 1 : p)) return true;
    return false;
}

const DpValue* find_param(const Params& params, const std::string& name) {
    for (const auto& [k, v] : params)
        if (k == name) return &v;
    return nullptr;
}

// ---- Base64 (standard alphabet, "=" padding) --------------------------------

int b64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool b64_decode(const std::string& in, std::string& out) {
    if (in.size() % 4 != 0) return false;
    out.clear();
    for (size_t i = 0; i < in.size(); i += 4) {
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = in[i + k];
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                d[k] = 0;
                ++pad;
            } else if (pad > 0 || (d[k] = b64_digit(c)) < 0) {
                return false;
            }
        }
        const unsigned v = (unsigned(d[0]) << 18) | (unsigned(d[1]) << 12) | (unsigned(d[2]) << 6) | unsigned(d[3]);
        out.push_back(char(v >> 16));
        if (pad < 2) out.push_back(char((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(char(v & 0xFF));
    }
    return true;
}

bool valid_utf8(const std::string& s) {
    const std::u32string d = utf8_decode(s);
    return utf8_encode(d) == s;
}

// ---- time values ---------------------------------------------------------

constexpr int64_t ns_per_s = 1000000000;
constexpr int64_t s_per_day = 86400;

std::string two(unsigned v) {
    char b[3] = {char('0' + v / 10 % 10), char('0' + v % 10), 0};
    return b;
}

std::string fraction(int64_t nanos) {
    if (nanos == 0) return "";
    std::string f = std::to_string(nanos);
    f.insert(0, 9 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    return "." + f;
}

std::string format_timestamp(int64_t ns, bool utc) {
    const int64_t secs = floor_div(ns, ns_per_s);
    const int64_t nanos = ns - secs * ns_per_s;
    const int64_t days = floor_div(secs, s_per_day);
    const int64_t sod = secs - days * s_per_day;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string ys = std::to_string(y);
    if (ys.size() < 4) ys.insert(0, 4 - ys.size(), '0');
    return ys + "-" + two(m) + "-" + two(d) + "T" + two(unsigned(sod / 3600)) + ":" + two(unsigned(sod / 60 % 60)) +
           ":" + two(unsigned(sod % 60)) + fraction(nanos) + (utc ? "Z" : "");
}

std::string format_timedelta(int64_t ns) {
    // Magnitude first: the sign applies to the whole duration.
    const bool neg = ns < 0;
    const uint64_t a = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    const uint64_t secs = a / ns_per_s;
    const uint64_t days = secs / s_per_day;
    const uint64_t sod = secs % s_per_day;
    return std::string(neg ? "-" : "") + std::to_string(days) + " days " + two(unsigned(sod / 3600)) + ":" +
           two(unsigned(sod / 60 % 60)) + ":" + two(unsigned(sod % 60)) + fraction(int64_t(a % ns_per_s));
}

// Reads digits at i (exactly n when n > 0, else one or more).
bool read_digits(const std::string& s, size_t& i, int n, int64_t& v) {
    const size_t start = i;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && (n == 0 || int(i - start) < n)) {
        if (v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (s[i++] - '0');
    }
    return n == 0 ? i > start : int(i - start) == n;
}

bool read_fraction(const std::string& s, size_t& i, int64_t& nanos) {
    nanos = 0;
    if (i >= s.size() || s[i] != '.') return true;
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (++n > 9) return false;
        nanos = nanos * 10 + (s[i++] - '0');
    }
    if (n == 0) return false;
    for (; n < 9; ++n) nanos *= 10;
    return true;
}

bool mul_add(int64_t a, int64_t b, int64_t c, int64_t& out) {
    int64_t p;
    if (__builtin_mul_overflow(a, b, &p)) return false;
    return !__builtin_add_overflow(p, c, &out);
}

bool parse_timestamp(const std::string& s, int64_t& ns, bool& utc) {
    size_t i = 0;
    int64_t y, mo, d, h, mi, se, nanos;
    if (!read_digits(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !read_digits(s, i, 2, mo) ||
        i >= s.size() || s[i++] != '-' || !read_digits(s, i, 2, d))
        return false;
    if (i >= s.size() || (s[i] != 'T' && s[i] != ' ')) return false;
    ++i;
    if (!read_digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, mi) ||
        i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, se) || !read_fraction(s, i, nanos))
        return false;
    utc = i < s.size() && s[i] == 'Z';
    if (utc) ++i;
    if (i != s.size()) return false;
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return false;
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
    const int64_t secs = days_from_civil(y, unsigned(mo), unsigned(d)) * s_per_day + h * 3600 + mi * 60 + se;
    return mul_add(secs, ns_per_s, nanos, ns);
}

bool parse_timedelta(const std::string& s, int64_t& ns) {
    size_t i = 0;
    const bool neg = !s.empty() && s[0] == '-';
    if (neg) ++i;
    int64_t days, h, mi, se, nanos;
    if (!read_digits(s, i, 0, days) || s.compare(i, 6, " days ") != 0) return false;
    i += 6;
    if (!read_digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, mi) ||
        i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, se) || !read_fraction(s, i, nanos) ||
        i != s.size())
        return false;
    if (h > 23 || mi > 59 || se > 59) return false;
    int64_t secs;
    if (!mul_add(days, s_per_day, h * 3600 + mi * 60 + se, secs) || !mul_add(secs, ns_per_s, nanos, ns))
        return false;
    if (neg) ns = -ns;
    return true;
}

// ---- writing -------------------------------------------------------------

void write_string(std::string& out, const std::string& utf8) {
    out.push_back('"');
    static const char* hex = "0123456789abcdef";
    for (char32_t c : utf8_decode(utf8)) {
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        // Controls and the characters some readers take for a line end
        // are escaped, so one step stays one line.
        if (c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(c >> sh) & 0xF]);
        } else {
            utf8_append(out, c);
        }
    }
    out.push_back('"');
}

bool is_secret_key(const std::string& key) {
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return k == "aws_access_key_id" || k.find("secret") != std::string::npos ||
           k.find("password") != std::string::npos;
}

bool is_configuration(const DpValue& v) {
    if (v.type != DpValue::Type::Dict) return false;
    for (const auto& [k, _] : v.entries)
        if (k == "conn_conf_type" || k == "eng_conf_type") return true;
    return false;
}

// A configuration carries secrets only as a credential reference.
std::string secret_in(const DpValue& v) {
    if (is_configuration(v)) {
        for (const auto& [k, e] : v.entries)
            if (is_secret_key(k) && !(e.type == DpValue::Type::Null || (e.type == DpValue::Type::Str && e.text.empty())))
                return k;
    }
    for (const auto& it : v.items)
        if (auto s = secret_in(it); !s.empty()) return s;
    for (const auto& [_, e] : v.entries)
        if (auto s = secret_in(e); !s.empty()) return s;
    return {};
}

void write_value(std::string& out, const DpValue& v) {
    using T = DpValue::Type;
    switch (v.type) {
    case T::Null: out += "null"; return;
    case T::Bool: out += v.flag ? "true" : "false"; return;
    case T::Int: out += v.text; return;
    case T::Float: {
        if (std::isnan(v.real)) { out += "NaN"; return; }
        if (std::isinf(v.real)) { out += v.real > 0 ? "Infinity" : "-Infinity"; return; }
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.real);
        std::string t(buf, r.ptr);
        if (t.find_first_of(".e") == std::string::npos) t += ".0";
        out += t;
        return;
    }
    case T::Str: write_string(out, v.text); return;
    case T::List:
        out.push_back('[');
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (i) out += ", ";
            write_value(out, v.items[i]);
        }
        out.push_back(']');
        return;
    case T::Dict:
        out.push_back('{');
        for (size_t i = 0; i < v.entries.size(); ++i) {
            if (i) out += ", ";
            write_string(out, v.entries[i].first);
            out += ": ";
            write_value(out, v.entries[i].second);
        }
        out.push_back('}');
        return;
    case T::Timestamp:
        out += "Timestamp(";
        write_string(out, format_timestamp(v.ns, !v.text.empty()));
        if (!v.text.empty() && v.text != "UTC") {
            out += ", ";
            write_string(out, v.text);
        }
        out += ")";
        return;
    case T::Timedelta:
        out += "Timedelta(";
        write_string(out, format_timedelta(v.ns));
        out += ")";
        return;
    }
}

// ---- reading -------------------------------------------------------------

struct LineError {
    std::string message;
};

class LineParser {
public:
    explicit LineParser(const std::string& line) : s_(line) {}

    DpStep parse() {
        skip_ws();
        DpStep step;
        step.step_type = read_name();
        if (step.step_type.empty()) fail("Expected a step kind such as SORT");
        const KindSpec* spec = find_kind(step.step_type);
        if (step.step_type == "LOAD" || step.step_type == "SAVE")
            throw LineError{step.step_type + " steps cannot be given as commands"};
        if (!spec) throw LineError{"Unknown step kind '" + step.step_type + "'"};
        if (i_ < s_.size() && !is_ws(s_[i_])) fail("Expected a blank after the step kind");
        skip_ws();
        while (i_ < s_.size()) {
            const size_t at = i_;
            std::string name = read_name();
            if (name.empty()) fail("Expected a parameter name");
            if (!kind_takes(*spec, name)) fail(step.step_type + " takes no parameter " + name, at);
            if (find_param(step.params, name)) fail("Parameter " + name + " is given twice", at);
            skip_ws();
            if (!eat('=')) fail("Expected '=' after " + name);
            skip_ws();
            step.params.emplace_back(name, read_value(0));
            skip_ws();
            if (i_ >= s_.size()) break;
            if (!eat(';')) fail("Expected ';' between parameters");
            skip_ws();
        }
        for (const char* p : spec->params)
            if (p[0] == '!' && !find_param(step.params, p + 1))
                throw LineError{step.step_type + " needs the parameter " + std::string(p + 1)};
        check_step(step);
        return step;
    }

private:
    static bool is_ws(char c) { return c == ' ' || c == '\t'; }
    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    [[noreturn]] void fail(const std::string& what, size_t at = std::string::npos) const {
        const size_t pos = at == std::string::npos ? i_ : at;
        const size_t column = utf8_decode(s_.substr(0, std::min(pos, s_.size()))).size() + 1;
        throw LineError{what + " at column " + std::to_string(column)};
    }

    std::string read_name() {
        const size_t start = i_;
        while (i_ < s_.size() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z') ||
                                  (s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '_'))
            ++i_;
        return s_.substr(start, i_ - start);
    }

    DpValue read_value(int depth) {
        if (depth > 64) fail("Values are nested too deeply");
        skip_ws();
        if (i_ >= s_.size()) fail("Expected a value");
        const char c = s_[i_];
        DpValue v;
        if (c == '"') {
            v.type = DpValue::Type::Str;
            v.text = read_string();
        } else if (c == '[') {
            ++i_;
            v.type = DpValue::Type::List;
            skip_ws();
            if (!eat(']')) {
                for (;;) {
                    v.items.push_back(read_value(depth + 1));
                    skip_ws();
                    if (eat(']')) break;
                    if (!eat(',')) fail("Expected ',' or ']' in the list");
                }
            }
        } else if (c == '{') {
            ++i_;
            v.type = DpValue::Type::Dict;
            skip_ws();
            if (!eat('}')) {
                for (;;) {
                    skip_ws();
                    const size_t at = i_;
                    if (i_ >= s_.size() || s_[i_] != '"') fail("Expected a quoted key");
                    std::string key = read_string();
                    for (const auto& e : v.entries)
                        if (e.first == key) fail("The key \"" + key + "\" is given twice", at);
                    skip_ws();
                    if (!eat(':')) fail("Expected ':' after the key");
                    v.entries.emplace_back(std::move(key), read_value(depth + 1));
                    skip_ws();
                    if (eat('}')) break;
                    if (!eat(',')) fail("Expected ',' or '}' in the mapping");
                }
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v = read_number();
        } else {
            const size_t at = i_;
            const std::string word = read_name();
            if (word == "true" || word == "True") {
                v.type = DpValue::Type::Bool;
                v.flag = true;
            } else if (word == "false" || word == "False") {
                v.type = DpValue::Type::Bool;
            } else if (word == "null" || word == "None") {
                v.type = DpValue::Type::Null;
            } else if (word == "NaN" || word == "Infinity") {
                v.type = DpValue::Type::Float;
                v.real = word == "NaN" ? NAN : HUGE_VAL;
            } else if (word == "Timestamp" || word == "Timedelta") {
                v = read_time(word, at);
            } else {
                fail(word.empty() ? "Expected a value" : "Unknown value '" + word + "': texts are written in \"quotes\"",
                     at);
            }
        }
        return v;
    }

    DpValue read_time(const std::string& word, size_t at) {
        skip_ws();
        if (!eat('(')) fail("Expected '(' after " + word);
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '"') fail(word + " takes a quoted text");
        const std::string t = read_string();
        DpValue v;
        skip_ws();
        if (word == "Timedelta") {
            v.type = DpValue::Type::Timedelta;
            if (!parse_timedelta(t, v.ns)) fail("Timedelta expects \"D days HH:MM:SS[.fraction]\"", at);
        } else {
            v.type = DpValue::Type::Timestamp;
            bool utc = false;
            if (!parse_timestamp(t, v.ns, utc))
                fail("Timestamp expects \"YYYY-MM-DDTHH:MM:SS[.fraction][Z]\"", at);
            if (utc) v.text = "UTC";
            if (eat(',')) {
                skip_ws();
                if (i_ >= s_.size() || s_[i_] != '"') fail("Timestamp takes the zone as a quoted text");
                v.text = read_string();
                if (!utc || v.text.empty()) fail("A Timestamp with a zone is written in UTC, ending in Z", at);
                skip_ws();
            }
        }
        if (!eat(')')) fail("Expected ')' after the " + word);
        return v;
    }

    DpValue read_number() {
        const size_t start = i_;
        if (s_.compare(i_, 9, "-Infinity") == 0) {
            i_ += 9;
            DpValue v;
            v.type = DpValue::Type::Float;
            v.real = -HUGE_VAL;
            return v;
        }
        eat('-');
        const size_t digits = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        if (i_ == digits) fail("Expected digits", start);
        if (s_[digits] == '0' && i_ - digits > 1) fail("A number does not start with 0", start);
        bool is_int = true;
        if (eat('.')) {
            is_int = false;
            const size_t f = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            if (i_ == f) fail("Expected digits after '.'", start);
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_int = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            const size_t e = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            if (i_ == e) fail("Expected digits in the exponent", start);
        }
        const std::string lit = s_.substr(start, i_ - start);
        DpValue v;
        if (is_int) {
            v.type = DpValue::Type::Int;
            v.text = lit == "-0" ? "0" : lit;
            return v;
        }
        v.type = DpValue::Type::Float;
        const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v.real);
        if (r.ec == std::errc::result_out_of_range) {
            const size_t e = lit.find_first_of("eE");
            const bool tiny = e != std::string::npos && lit[e + 1] == '-';
            if (!tiny) fail("The number is too large", start);
            v.real = lit[0] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
            fail("The number is not valid", start);
        }
        return v;
    }

    unsigned read_hex4() {
        if (i_ + 4 > s_.size()) fail("Expected four hex digits after \\u");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else fail("Expected four hex digits after \\u");
        }
        return v;
    }

    std::string read_string() {
        const size_t start = i_++;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail("The text has no closing quote", start);
            const unsigned char c = s_[i_];
            if (c == '"') {
                ++i_;
                break;
            }
            if (c < 0x20) fail("A control character in a text is written with an escape (\\n, \\t, \\u0000)");
            if (c != '\\') {
                out.push_back(char(c));
                ++i_;
                continue;
            }
            if (++i_ >= s_.size()) fail("The text has no closing quote", start);
            const char e = s_[i_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                char32_t cp = read_hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s_.compare(i_, 2, "\\u") != 0) fail("A lone surrogate in \\u escapes");
                    i_ += 2;
                    const unsigned lo = read_hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) fail("A lone surrogate in \\u escapes");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail("A lone surrogate in \\u escapes");
                }
                utf8_append(out, cp);
                break;
            }
            default: fail(std::string("Unknown escape \\") + e + " in a text", i_ - 2);
            }
        }
        if (!valid_utf8(out)) fail("The text is not valid UTF-8", start);
        return out;
    }

    void check_step(const DpStep& step) const {
        for (const auto& [name, v] : step.params)
            if (auto key = secret_in(v); !key.empty())
                throw LineError{"Parameter " + name + " holds a secret (" + key +
                                "): steps name secrets only by \"credential_ref\""};
        if (step.step_type == "RUN_CODE") {
            const DpValue* code = find_param(step.params, "CODE_BLOCK");
            const DpValue* enc = find_param(step.params, "CODE_BLOCK_IS_ENCODED");
            if (code->type != DpValue::Type::Str) throw LineError{"CODE_BLOCK must be a text"};
            if (enc->type != DpValue::Type::Bool) throw LineError{"CODE_BLOCK_IS_ENCODED must be true or false"};
            std::string decoded;
            if (enc->flag && (!b64_decode(code->text, decoded) || !valid_utf8(decoded)))
                throw LineError{"CODE_BLOCK is not the Base64 form of a UTF-8 text"};
        }
    }

    const std::string& s_;
    size_t i_ = 0;
};

}  // namespace

bool dp_step_runs_code(const DpStep& step) {
    if (step.step_type == "RUN_CODE") return true;
    if (step.step_type != "RUN_FORMULA") return false;
    const DpValue* udf = find_param(step.params, "UDF_DEF_CODE_LIST");
    return udf && !(udf->type == DpValue::Type::Null || (udf->type == DpValue::Type::List && udf->items.empty()));
}

DpParseResult parse_dp(const std::string& text) {
    DpParseResult result;
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    int line_no = 0;
    while (at <= text.size()) {
        // Universal newlines: \n, \r\n and \r each end a line.
        size_t end = text.find_first_of("\r\n", at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        ++line_no;
        if (end == std::string::npos) at = text.size() + 1;
        else at = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        try {
            result.steps.push_back(LineParser(line).parse());
            result.steps.back().line = line_no;
        } catch (const LineError& e) {
            result.errors.push_back({line_no, e.message});
        }
    }
    return result;
}

std::string write_dp(const std::vector<DpStep>& steps) {
    std::string out;
    for (const DpStep& step : steps) {
        if (step.step_type == "LOAD" || step.step_type == "SAVE")
            throw std::invalid_argument(step.step_type + " steps are not written as commands");
        const KindSpec* spec = find_kind(step.step_type);
        if (!spec) throw std::invalid_argument("Unknown step kind '" + step.step_type + "'");
        for (const char* p : spec->params)
            if (p[0] == '!' && !find_param(step.params, p + 1))
                throw std::invalid_argument(step.step_type + " needs the parameter " + std::string(p + 1));
        for (const auto& [name, v] : step.params) {
            if (!kind_takes(*spec, name))
                throw std::invalid_argument(step.step_type + " takes no parameter " + name);
            if (auto key = secret_in(v); !key.empty())
                throw std::invalid_argument("Parameter " + name + " of " + step.step_type + " holds a secret (" +
                                            key + "); steps name secrets only by \"credential_ref\"");
        }
        if (dp_step_runs_code(step)) out += "# Runs your own Python code: review it before running\n";
        out += step.step_type;
        for (size_t i = 0; i < step.params.size(); ++i) {
            out += i ? "; " : " ";
            out += step.params[i].first;
            out += "=";
            write_value(out, step.params[i].second);
        }
        out += "\n";
    }
    return out;
}

}  // namespace halvoracore::lang
