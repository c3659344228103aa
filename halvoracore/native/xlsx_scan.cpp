// A worksheet's XML read as it streams past, fed in blocks of any size, to
// find the extent of its cells before any reader builds them: the last row
// and column, counted the way openpyxl numbers them (rows and cells without
// a reference follow the one before), over every cell present and over the
// cells holding a value. Prefixes, attribute order, comments and CDATA are
// understood; what this scan cannot settle exactly (a DTD, entities in a
// reference, another encoding, numbers too long) makes it give up with a
// reason, and the caller reads the sheet with a full XML parser instead.
// Memory stays bounded whatever the input: a byte per open element, a
// reference of at most 64 bytes, the first 512 bytes of the sheet.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "native/native.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

// A running bounding box. The two maxima are kept apart, so cells A9 and D2 give rows 9 and cols
// 4, though no cell sits at D9. A position added twice counts twice in cells.
struct Extent {
    int64_t rows = 0, cols = 0, cells = 0;
    void add(int64_t row, int64_t col) {
        ++cells;
        if (row > rows) rows = row;
        if (col > cols) cols = col;
    }
};

// These tests compare bytes directly and take an unsigned char, so the process locale has no say
// and bytes from 0x80 up are never a space, digit or letter.
bool is_space(unsigned char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }
bool is_digit(unsigned char ch) { return ch >= '0' && ch <= '9'; }
bool is_alpha(unsigned char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

// Digits as a number, or -1 past 15 of them (the scan then gives up).
int64_t number_of(const std::string& s, size_t from) {
    // Leading zeros are skipped before the length is judged, so "007" gives 7. Fifteen digits stay
    // far below the int64_t limit, so the loop cannot overflow. The caller must have checked that
    // everything from `from` on is a digit.
    size_t i = from;
    while (i < s.size() && s[i] == '0') ++i;
    if (s.size() - i > 15) return -1;
    int64_t n = 0;
    for (; i < s.size(); ++i) n = n * 10 + (s[i] - '0');
    return n;
}

// Bytes go from feed through the start check into scan, which hands each tag to whole_tag or,
// failing that, byte by byte to step. Both end in open_element and close_element, the places where
// positions and counts change. All parse state lives in members, so a block may end anywhere, even
// inside a name or a reference.
class SheetScan {
public:
    explicit SheetScan(int64_t row_limit) : row_limit_(row_limit) {}

    // True while more input is wanted.
    bool feed(const char* data, size_t n) {
        // Once done, further blocks are ignored, whether the scan gave up, passed the row limit or
        // was finished. The caller tells giving up from the rest by whether unsure is empty.
        if (done_) return false;
        if (deciding_) {
            // the start is judged whole, wherever the first blocks end
            const size_t take = std::min(n, kHead - head_.size());
            head_.append(data, take);
            data += take;
            n -= take;
            if (!start_known(head_.size() == kHead)) return true;
            // Runs the held-back head through the scanner first; what remains of this block must
            // follow it, or the markup would be read out of order.
            end_start();
        }
        if (n) scan(data, n);
        return !done_;
    }

    // The input ended: whatever was counted before a cut stands.
    void finish() {
        // A sheet may end while its start is still undecided, for example inside a short XML
        // declaration. The head is then judged as all there is and scanned here, or its cells
        // would be missed.
        if (deciding_) {
            start_known(true);
            end_start();
        }
        done_ = true;
    }

    const std::string& unsure() const { return unsure_; }
    const Extent& present() const { return present_; }
    const Extent& valued() const { return valued_; }

private:
    enum class State {
        text, lt, bang, comment, cdata, pi, start_name, in_tag, tag_slash, attr_name, attr_eq, attr_quote,
        attr_value, end_name, end_rest
    };
    // One byte of these is kept on stack_ for each open element. has_value can be set on any
    // element, but close_element looks at it only when is_cell is set too.
    enum Flags : uint8_t { is_cell = 1, has_value = 2 };
    enum class Kind { other, row, cell };

    void give_up(std::string why) {
        // The first reason is kept; a later call cannot replace it.
        if (unsure_.empty()) unsure_ = std::move(why);
        done_ = true;
    }

    void end_start() {
        deciding_ = false;
        // start_known may have given up just before, in which case the head is dropped unread.
        if (!done_) scan(head_.data(), head_.size());
        // Swapping with an empty string releases the buffer, where clear() would normally keep its
        // capacity.
        std::string().swap(head_);
    }

    // Whether the start of the sheet (head_, whole: all there is) tells that
    // its markup is ASCII as read here, or made the scan give up.
    bool start_known(bool whole) {
        const auto* u = reinterpret_cast<const unsigned char*>(head_.data());
        const size_t n = head_.size();
        // The zero-byte test below looks at four bytes, so fewer than that decide nothing unless
        // the input has ended.
        if (n < 4 && !whole) return false;
        if (n >= 2 && ((u[0] == 0xFE && u[1] == 0xFF) || (u[0] == 0xFF && u[1] == 0xFE))) {
            give_up("the sheet is not in an 8-bit encoding");
            return true;
        }
        // Markup in 16- or 32-bit units without a byte order mark shows itself by a zero byte
        // among its first four, as "<" then takes two or four bytes.
        if (std::memchr(u, '\0', n < 4 ? n : 4)) {
            give_up("the sheet is not in an 8-bit encoding");
            return true;
        }
        // A UTF-8 byte order mark is stepped over only for this check. It stays in head_, where
        // scan passes it as text before the first "<".
        const size_t at = (n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) ? 3 : 0;
        // Too few bytes to tell whether "<?xml" is there: wait for more, or accept the sheet if
        // this is all of it. The subtraction cannot wrap, since at is 3 only when n is at least 3.
        if (n - at < 5) return whole;
        if (std::memcmp(head_.data() + at, "<?xml", 5) != 0) return true;
        const size_t close = head_.find("?>", at);
        if (close == std::string::npos) {
            if (whole) give_up("the XML declaration is cut or too long");
            return whole;
        }
        const std::string decl = head_.substr(at, close - at);
        const size_t e = decl.find("encoding");
        if (e == std::string::npos) return true;
        const size_t q = decl.find_first_of("\"'", e);
        // Looks for the same quote character that opened the value, so either style works. Without
        // an opening quote q2 becomes npos as well, and one test covers both cases.
        const size_t q2 = q == std::string::npos ? q : decl.find(decl[q], q + 1);
        if (q2 == std::string::npos) {
            give_up("the XML declaration is malformed");
            return true;
        }
        std::string enc = decl.substr(q + 1, q2 - q - 1);
        for (auto& ch : enc) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // In each of these encodings the bytes below 0x80 mean ASCII and no other character
        // contains one, so searching for "<", quotes and ">" byte by byte is exact. Add a name
        // here only if its encoding has that property.
        for (const char* ok : {"utf-8", "utf8", "us-ascii", "ascii", "iso-8859-1", "latin-1", "latin1",
                               "windows-1252", "cp1252"})
            if (enc == ok) return true;
        give_up("the sheet's encoding is " + enc);
        return true;
    }

    void scan(const char* data, size_t n) {
        const char* p = data;
        const char* end = data + n;
        while (p < end && !done_) {
            if (state_ == State::text) {
                // Text content is never looked at, so memchr jumps over it; a cell's value is
                // recognised by its child element instead.
                const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
                if (!lt) return;
                p = static_cast<const char*>(lt) + 1;
                state_ = State::lt;
                continue;
            }
            if (state_ == State::attr_value && !keep_value_) {
                // a value nobody reads: straight to its closing quote
                const void* q = std::memchr(p, quote_, static_cast<size_t>(end - p));
                if (!q) return;
                p = static_cast<const char*>(q) + 1;
                state_ = State::in_tag;
                continue;
            }
            // whole_tag is tried only right after a "<", which may have been the last byte of the
            // block before. When it returns true it has moved p past the tag; when false, p and
            // all members are as they were and step takes the next byte.
            if (state_ == State::lt && whole_tag(p, end)) continue;
            step(static_cast<unsigned char>(*p++));
        }
    }

    void step(unsigned char ch) {
        switch (state_) {
        case State::text:
            if (ch == '<') state_ = State::lt;
            break;
        case State::lt:
            if (ch == '/') {
                name_.clear();
                state_ = State::end_name;
            } else if (ch == '!') {
                name_.clear();
                state_ = State::bang;
            } else if (ch == '?') {
                // run_ starts at zero on entering each of these states, so the opening characters
                // cannot serve as part of the closing ones: "<?>" does not end an instruction, nor
                // "<!-->" a comment.
                run_ = 0;
                state_ = State::pi;
            } else {
                name_.assign(1, static_cast<char>(ch));
                state_ = State::start_name;
            }
            break;
        case State::bang:
            // name_ gathers the bytes after "<!" until they spell one of the two known openings. A
            // lone "-" or any beginning of "[CDATA[" waits for more; the "D" of a DOCTYPE fits
            // neither and gives up at once.
            name_.push_back(static_cast<char>(ch));
            if (name_ == "--") {
                run_ = 0;
                state_ = State::comment;
            } else if (name_ == "[CDATA[") {
                run_ = 0;
                state_ = State::cdata;
            } else if (std::string("[CDATA[").compare(0, name_.size(), name_) != 0 && name_ != "-") {
                give_up("the sheet has a document type or declaration");
            }
            break;
        case State::comment:
            // run_ counts the dashes directly before this byte. Two or more close the comment, so
            // "--->" ends it as "-->" does, while the ">" in "->" is passed over. CDATA works the
            // same way with "]".
            if (ch == '>' && run_ >= 2) state_ = State::text;
            run_ = ch == '-' ? run_ + 1 : 0;
            break;
        case State::cdata:
            if (ch == '>' && run_ >= 2) state_ = State::text;
            run_ = ch == ']' ? run_ + 1 : 0;
            break;
        case State::pi:
            if (ch == '>' && run_) state_ = State::text;
            run_ = ch == '?';
            break;
        case State::start_name:
            if (is_space(ch) || ch == '/' || ch == '>') {
                // The byte that ends the name also means something inside the tag, so it is passed
                // on to in_tag: for "<c>" the ">" must still open the element.
                begin_element();
                state_ = State::in_tag;
                step(ch);
            } else {
                push_name(ch);
            }
            break;
        case State::in_tag:
            if (ch == '>') {
                open_element();
                state_ = State::text;
            } else if (ch == '/') {
                state_ = State::tag_slash;
            } else if (!is_space(ch)) {
                attr_.assign(1, static_cast<char>(ch));
                state_ = State::attr_name;
            }
            break;
        case State::tag_slash:
            // "<c/>": opened and closed at once
            open_element();
            if (!done_) close_element();
            state_ = State::text;
            if (ch != '>') step(ch);
            break;
        case State::attr_name:
            if (ch == '=') {
                state_ = State::attr_quote;
            } else if (is_space(ch)) {
                state_ = State::attr_eq;
            } else if (attr_.size() < 2) {
                attr_.push_back(static_cast<char>(ch));
            } else {
                attr_ = "..";  // longer than "r": never the one read
            }
            break;
        case State::attr_eq:
            if (ch == '=') state_ = State::attr_quote;
            break;
        case State::attr_quote:
            if (ch == '"' || ch == '\'') {
                quote_ = static_cast<char>(ch);
                value_.clear();
                // Settled once per attribute. When it is false, scan jumps to the closing quote
                // without storing anything, however long the value.
                keep_value_ = kind_ != Kind::other && attr_ == "r";
                state_ = State::attr_value;
            }
            break;
        case State::attr_value:
            if (ch == static_cast<unsigned char>(quote_)) {
                if (keep_value_) {
                    // If the attribute is repeated, the last one wins, as it does in whole_tag.
                    ref_ = value_;
                    has_ref_ = true;
                }
                state_ = State::in_tag;
            } else if (keep_value_) {
                if (ch == '&') return give_up("a reference holds an entity");
                // Sixty-four bytes are accepted and the next one gives up; whole_tag leaves longer
                // references to this path so that the reason is set in one place.
                if (value_.size() >= 64) return give_up("a reference is too long");
                value_.push_back(static_cast<char>(ch));
            }
            break;
        case State::end_name:
            // The end tag's name is not compared with the start tag's. Nesting rests on stack_
            // alone, here and in whole_tag.
            if (ch == '>') {
                close_element();
                state_ = State::text;
            } else if (is_space(ch)) {
                state_ = State::end_rest;
            }
            break;
        case State::end_rest:
            if (ch == '>') {
                close_element();
                state_ = State::text;
            }
            break;
        }
    }

    // A start or end tag read at once when it lies whole in the block and
    // holds nothing unusual; else false, nothing taken, and the byte steps
    // read it. p is just past its "<".
    bool whole_tag(const char*& p, const char* end) {
        // Works on a local q and local results until the whole tag is known to be good. Returning
        // false after changing a member would make the byte steps read the tag a second time from
        // a wrong state.
        const char* q = p;
        if (q == end) return false;
        if (*q == '/') {
            const void* gt = std::memchr(q, '>', static_cast<size_t>(end - q));
            if (!gt) return false;
            close_element();
            p = static_cast<const char*>(gt) + 1;
            state_ = State::text;
            return true;
        }
        if (*q == '!' || *q == '?') return false;
        const char* local = q;
        while (q < end && !is_space(*q) && *q != '/' && *q != '>') {
            // Restarts the local name after each colon, so "x:row" is measured as "row".
            if (*q == ':') local = q + 1;
            ++q;
        }
        if (q == end) return false;
        const size_t len = static_cast<size_t>(q - local);
        const Kind kind = len == 1 && *local == 'c'                          ? Kind::cell
                          : len == 3 && std::memcmp(local, "row", 3) == 0 ? Kind::row
                                                                            : Kind::other;
        const char* ref = nullptr;
        size_t ref_len = 0;
        for (;;) {
            while (q < end && is_space(*q)) ++q;
            if (q == end) return false;
            if (*q == '>' || *q == '/') break;
            const char* attr = q;
            while (q < end && *q != '=' && !is_space(*q) && *q != '>' && *q != '/') ++q;
            // A space before "=", as in r ="A1", is legal XML but rare, and is left to the byte
            // steps.
            if (q == end || *q != '=') return false;
            const bool is_r = q - attr == 1 && *attr == 'r';
            ++q;
            if (q == end || (*q != '"' && *q != '\'')) return false;
            const char* value = q + 1;
            // Searching for the matching quote lets a value contain ">" or "/" without ending the
            // tag early.
            const void* close = std::memchr(value, *q, static_cast<size_t>(end - value));
            if (!close) return false;
            q = static_cast<const char*>(close) + 1;
            if (is_r && kind != Kind::other) {
                ref = value;
                ref_len = static_cast<size_t>(q - 1 - value);
                if (ref_len > 64 || std::memchr(value, '&', ref_len)) return false;
            }
        }
        if (*q == '/' && (q + 1 == end || q[1] != '>')) return false;
        // From here on the tag is accepted. kind_, has_ref_ and ref_ must all be set before
        // open_element, which reads them.
        kind_ = kind;
        has_ref_ = ref != nullptr;
        if (ref) ref_.assign(ref, ref_len);
        open_element();
        if (*q == '/') {
            // open_element may have given up or passed the row limit; a cell or row that ended the
            // scan is not closed.
            if (!done_) close_element();
            ++q;
        }
        p = q + 1;
        state_ = State::text;
        return true;
    }

    void push_name(unsigned char ch) {
        // only the local name matters, and only whether it is "c" or "row"
        if (ch == ':') {
            // Dropping the prefix here and holding at most four characters bounds name_ however
            // long the name is. Four are enough: "rows" differs from "row", and so does anything
            // longer.
            name_.clear();
        } else if (name_.size() < 4) {
            name_.push_back(static_cast<char>(ch));
        }
    }

    void begin_element() {
        const auto colon = name_.rfind(':');
        // push_name has already removed prefixes; a colon can remain only if it was the very first
        // character, which step stored directly.
        const std::string local = colon == std::string::npos ? name_ : name_.substr(colon + 1);
        kind_ = local == "c" ? Kind::cell : local == "row" ? Kind::row : Kind::other;
        has_ref_ = false;
    }

    void open_element() {
        // A child that is neither a cell nor a row marks its direct parent as holding a value,
        // even when the child is empty, as in "<c><v/></c>". This must come before the push, while
        // the parent is still on top.
        if (!stack_.empty() && kind_ == Kind::other) stack_.back() |= has_value;
        stack_.push_back(kind_ == Kind::cell ? is_cell : 0);
        if (kind_ == Kind::row) {
            // An empty or non-numeric ASCII reference is treated like a missing one, and the row
            // takes the number after the last.
            if (has_ref_ && !ref_.empty() && all_digits(ref_)) {
                row_ = number_of(ref_, 0);
                if (row_ < 0) return give_up("a row number is too long");
            } else if (has_ref_ && non_ascii(ref_)) {
                return give_up("a row number is not ASCII");
            } else {
                ++row_;
            }
            // Columns start afresh in each row. In one row, a cell without a reference, then D5,
            // then another without, get columns 1, 4 and 5.
            col_ = 0;
            // The first row element past the limit ends the scan, so the rest of the sheet is not
            // read. The reason stays empty, because the counts are complete for this purpose.
            if (row_limit_ >= 0 && row_ > row_limit_) done_ = true;
        } else if (kind_ == Kind::cell) {
            int64_t col = 0, row = 0;
            if (has_ref_ && parse_ref(ref_, col, row)) {
                col_ = col;
                // A cell's own reference overrides the enclosing row's number, and later cells and
                // rows without a reference continue from it.
                row_ = row;
            } else if (done_) {
                // parse_ref returns false both for text that is no reference and after giving up;
                // only the first may fall through to the next column.
                return;
            } else {
                ++col_;
            }
            // The position is held until the end tag, because whether the cell has a value is
            // known only once its children have passed. A cell cut off before its end tag is
            // therefore not counted.
            at_row_ = row_;
            at_col_ = col_;
            at_ = true;
        }
    }

    void close_element() {
        // An end tag with nothing open is ignored.
        if (stack_.empty()) return;
        const uint8_t flags = stack_.back();
        stack_.pop_back();
        if (!(flags & is_cell)) return;
        // The limit is tested again here because a cell's reference can name a row past it inside
        // a row element that is within it.
        if (at_ && (row_limit_ < 0 || at_row_ <= row_limit_)) {
            present_.add(at_row_, at_col_);
            if (flags & has_value) valued_.add(at_row_, at_col_);
        }
        at_ = false;
    }

    static bool all_digits(const std::string& s) {
        for (unsigned char ch : s)
            if (!is_digit(ch)) return false;
        return true;
    }

    static bool non_ascii(const std::string& s) {
        for (unsigned char ch : s)
            if (ch >= 0x80) return true;
        return false;
    }

    // "$AB$12" as openpyxl reads it; false when it is no reference.
    bool parse_ref(const std::string& s, int64_t& col, int64_t& row) {
        size_t i = 0;
        if (i < s.size() && s[i] == '$') ++i;
        const size_t letters = i;
        while (i < s.size() && is_alpha(static_cast<unsigned char>(s[i])) && i - letters < 4) ++i;
        // The loop above takes up to four letters so that a fourth is noticed here: "ABCD1" is no
        // reference, rather than ABC followed by something odd.
        if (i == letters || i - letters > 3) return false;
        int64_t c = 0;
        // Base 26 with digits 1 to 26 and no zero: "AB" is 1 * 26 + 2 = 28, and "XFD" is 24 * 676
        // + 6 * 26 + 4 = 16384.
        for (size_t k = letters; k < i; ++k) c = c * 26 + (std::toupper(static_cast<unsigned char>(s[k])) - 'A' + 1);
        if (i < s.size() && s[i] == '$') ++i;
        const size_t digits = i;
        while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) ++i;
        // Digits must be present and run to the end, so "AB" and "A1:B2" are both refused. col and
        // row are written only on success.
        if (i == digits || i != s.size()) return false;
        const int64_t r = number_of(s, digits);
        if (r < 0) {
            give_up("a row number is too long");
            return false;
        }
        col = c;
        row = r;
        return true;
    }

    static constexpr size_t kHead = 512;
    // Negative means no limit; otherwise the last row that counts, numbered from 1.
    int64_t row_limit_;
    bool deciding_ = true, done_ = false;
    std::string head_;
    std::string unsure_;
    State state_ = State::text;
    std::string name_, attr_, value_, ref_;
    char quote_ = '"';
    bool keep_value_ = false, has_ref_ = false;
    int run_ = 0;
    Kind kind_ = Kind::other;
    std::vector<uint8_t> stack_;
    // row_ and col_ are the last numbers given out, from which the next row or cell without a
    // reference counts on. at_row_ and at_col_ belong to the open cell and mean something only
    // while at_ is true.
    int64_t row_ = 0, col_ = 0, at_row_ = 0, at_col_ = 0;
    bool at_ = false;
    Extent present_, valued_;
};

py::tuple as_tuple(const Extent& e) { return py::make_tuple(e.rows, e.cols, e.cells); }

}  // namespace

void register_xlsx_scan(py::module_& m) {
    py::class_<SheetScan>(m, "SheetScan",
                          "A worksheet's cells counted as its XML streams past; row_limit < 0: every row.")
        .def(py::init<int64_t>(), py::arg("row_limit") = -1)
        .def(
            "feed",
            [](SheetScan& s, const py::bytes& block) {
                char* data = nullptr;
                Py_ssize_t n = 0;
                // data points into the bytes object itself, with no copy. The caller's argument
                // keeps that object alive for the call, and its contents are immutable.
                PyBytes_AsStringAndSize(block.ptr(), &data, &n);
                // Other Python threads run while the block is read, so feed and everything it
                // calls must not touch Python objects or raise Python errors; give_up records
                // plain text for that reason to be fetched later.
                py::gil_scoped_release unlocked;
                return s.feed(data, static_cast<size_t>(n));
            },
            "Reads the next block; False once nothing more is needed.")
        .def("finish", &SheetScan::finish)
        .def_property_readonly("unsure", &SheetScan::unsure,
                               "Why the scan gave up (the sheet needs a full parser), or empty.")
        .def_property_readonly("present", [](const SheetScan& s) { return as_tuple(s.present()); },
                               "(last row, last column, cells) over every cell present")
        .def_property_readonly("valued", [](const SheetScan& s) { return as_tuple(s.valued()); },
                               "the same over the cells holding a value");
}

}  // namespace hlv_native
