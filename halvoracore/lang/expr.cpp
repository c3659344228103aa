/*
 * Turns the text of a filter or a formula into a Node tree by recursive descent with one token of
 * lookahead. The text is decoded to code points first, so token and error positions are code-point
 * offsets. Tokens are read on demand: advance() lexes the next one into cur_ and keeps the former
 * in prev_, while each parse method consumes what it recognises and leaves cur_ on the first token
 * it does not. Precedence is the call order, from or through and, not, comparison, sums, products
 * and signs to ** and single values. One flag separates the dialects: filters have not, BLANK,
 * lists and text methods, formulas have function calls and dotted names.
 */
#include "lang/expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "lang/text_util.h"

namespace halvoracore::lang {
namespace {

// Brackets, calls and unary chains deeper than this fail before the C++
// stack is at risk.
constexpr int max_nesting = 100;

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Beyond ASCII every code point counts as a letter, so Größe is one word without Unicode tables.
// The exceptions are the no-break space, the byte order mark and the line and paragraph
// separators; is_space does not skip them either, so outside quotes and column names lex_op
// rejects them.
bool is_word_start(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (c >= 0x80 && c != 0xA0 && c != 0xFEFF && c != 0x2028 && c != 0x2029);
}
bool is_word_char(char32_t c) { return is_word_start(c) || is_digit(c); }

// At most 60 code points stand between the quotes: a name of 61 becomes its first 57 and three
// dots.
std::string quote(const std::u32string& s) {
    // Long names and values are cut in messages; the position says where.
    std::u32string t = s.size() > 60 ? s.substr(0, 57) + U"..." : s;
    return "'" + utf8_encode(t) + "'";
}

std::string at(int pos) { return " at position " + std::to_string(pos); }

// Col is a whole col[name] reference taken as one token, so operators or brackets in a column name
// never reach the parser.
enum class Tok { End, Num, Str, Word, Col, Op };

// pos and end are a half-open range in the source. For a Str, text has lost its quotes and
// escapes, so its size need not match that range; for a Col, col is the index in the caller's
// column list.
struct Token {
    Tok t = Tok::End;
    int pos = 0;
    int end = 0;
    std::u32string text;  // word, operator, text value, number literal
    int col = -1;
};

class Parser {
public:
    Parser(const std::string& text, const std::vector<std::string>& columns, bool formula)
        : src_(utf8_decode(text)), formula_(formula) {
        cols_.reserve(columns.size());
        // The index is stored before the sort, so Node::index still refers to the caller's order.
        for (size_t i = 0; i < columns.size(); ++i) cols_.push_back({utf8_decode(columns[i]), int(i)});
        // Longest first; among equal names the first column wins.
        std::stable_sort(cols_.begin(), cols_.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    }

    // Serves one parse per Parser, as pos_ is not set back.
    Node run() {
        advance();
        if (cur_.t == Tok::End)
            throw ParseError(formula_ ? "The formula is empty" + at(0) : "The filter is empty" + at(0), 0);
        Node root = parse_or();
        // parse_or stops quietly at a token it cannot use, so leftovers such as the second number
        // in "1 2" are caught here.
        if (cur_.t != Tok::End) unexpected("an operator or the end of the text");
        // The parse methods accept BLANK wherever a value fits, so its place is judged on the
        // finished tree. A formula needs no check because parse_word makes no Blank there and
        // lists are not parsed.
        if (!formula_) check_placement(root, false, false);
        return root;
    }

private:
    // ---- tokens -------------------------------------------------------
    char32_t ch(size_t i) const { return i < src_.size() ? src_[i] : 0; }

    // At the end of the text, further calls keep giving End.
    void advance() {
        prev_ = cur_;
        size_t i = pos_;
        while (i < src_.size() && is_space(src_[i])) ++i;
        cur_ = Token{};
        cur_.pos = int(i);
        if (i >= src_.size()) {
            cur_.t = Tok::End;
            cur_.end = int(i);
            pos_ = i;
            return;
        }
        const char32_t c = src_[i];
        // A dot starts a number only before a digit; otherwise it goes to lex_op, which
        // col[a].contains relies on.
        if (is_digit(c) || (c == '.' && is_digit(ch(i + 1)))) {
            lex_number(i);
        } else if (c == '\'' || c == '"') {
            lex_text(i);
        } else if (is_word_start(c)) {
            lex_word(i);
        } else {
            lex_op(i);
        }
        pos_ = size_t(cur_.end);
    }

    // Takes no sign: "-3" is an operator and a number, joined in parse_factor. "1.2.3" reads as
    // 1.2 and then .3, two touching numbers that unexpected() reports as one.
    void lex_number(size_t i) {
        const size_t start = i;
        while (is_digit(ch(i))) ++i;
        if (ch(i) == '.') {
            ++i;
            while (is_digit(ch(i))) ++i;
        }
        // The e belongs to the number only when digits follow, so "12e" is 12 and then the word e.
        // Skipping two passes the e and either the sign or the first digit.
        if ((ch(i) == 'e' || ch(i) == 'E') &&
            (is_digit(ch(i + 1)) || ((ch(i + 1) == '+' || ch(i + 1) == '-') && is_digit(ch(i + 2))))) {
            i += 2;
            while (is_digit(ch(i))) ++i;
        }
        cur_.t = Tok::Num;
        cur_.end = int(i);
        cur_.text = src_.substr(start, i - start);
    }

    // A text may span line breaks. One that ends in a backslash needs it doubled: in 'C:\' the
    // last quote is escaped and the text has no end.
    void lex_text(size_t i) {
        const char32_t q = src_[i];
        const size_t start = i++;
        std::u32string value;
        for (;;) {
            if (i >= src_.size())
                throw ParseError("The text starting" + at(int(start)) + " has no closing quote", int(start));
            const char32_t c = src_[i];
            // Only a backslash before a backslash or the quote escapes; any
            // other backslash is the character itself (paths, regexes).
            if (c == '\\' && (ch(i + 1) == '\\' || ch(i + 1) == q)) {
                value.push_back(src_[i + 1]);
                i += 2;
                continue;
            }
            if (c == q) break;
            value.push_back(c);
            ++i;
        }
        // Doubling a quote is no escape: 'a''b' closes at its second quote and fails there because
        // a third follows. A word also needs a space after a text, so 'a'or fails.
        const size_t close = i++;
        // 'O'Brien': the quote that closed the text is followed by more text.
        if (is_word_char(ch(i)) || ch(i) == '\'' || ch(i) == '"')
            throw ParseError("Unescaped quote" + at(int(close)) +
                                 " inside a text: write a quote in a text as \\" + std::string(1, char(q)),
                             int(close));
        cur_.t = Tok::Str;
        cur_.end = int(i);
        cur_.text = std::move(value);
    }

    // In a formula a dot between word characters is part of the word, so A.B is one name; in a
    // filter it stays an operator for the method calls.
    void lex_word(size_t i) {
        const size_t start = i;
        if (formula_ && src_.compare(i, 3, U"___") == 0) {
            // A parameter the builder left unfilled: ___name___.
            size_t j = i + 3;
            // Spaces are allowed inside the marks, as in ___start date___. If any other character
            // comes first, this is no placeholder and the text is read as an ordinary word.
            while (j < src_.size() && (is_word_char(src_[j]) || src_[j] == ' ') &&
                   src_.compare(j, 3, U"___") != 0)
                ++j;
            // j may equal the size of the text here; compare accepts that and finds no match.
            if (src_.compare(j, 3, U"___") == 0) {
                size_t k = j + 3;
                while (ch(k) == '_') ++k;
                const std::u32string ph = src_.substr(start, k - start);
                throw ParseError("The parameter " + quote(ph) + at(int(start)) +
                                     " has no value: replace it with a value or a column",
                                 int(start));
            }
        }
        while (is_word_char(ch(i)) || (formula_ && ch(i) == '.' && is_word_char(ch(i + 1)))) ++i;
        cur_.text = src_.substr(start, i - start);
        cur_.end = int(i);
        cur_.t = Tok::Word;
        // The bracket must follow directly: "col [a]" stays a plain word and gets the hint in
        // bare_word_message.
        if (cur_.text == U"col" && ch(i) == '[') lex_column(start, i + 1);
    }

    // A name matches only if ']' comes right after it, and spaces count. With columns "a" and
    // "a]b", col[a]b] finds the second because longer names are tried first; the other order would
    // take "a" and leave "b]" behind.
    void lex_column(size_t start, size_t name_at) {
        for (const auto& [name, index] : cols_) {
            const size_t e = name_at + name.size();
            if (e < src_.size() && src_[e] == ']' && src_.compare(name_at, name.size(), name) == 0) {
                cur_.t = Tok::Col;
                cur_.col = index;
                cur_.end = int(e + 1);
                return;
            }
        }
        // From here on only the message is made. The name shown ends at the first ']', as no known
        // column tells where it really ends.
        const size_t close = src_.find(U']', name_at);
        if (close == std::u32string::npos)
            throw ParseError("The column reference" + at(int(start)) + " has no closing ']'", int(start));
        throw ParseError("Unknown column " + quote(src_.substr(name_at, close - name_at)) + at(int(name_at)),
                         int(name_at));
    }

    void lex_op(size_t i) {
        // Longer operators must stand before their own first character, or "<=" would be read as
        // "<" followed by a stray "=".
        static const char32_t* const ops[] = {U"==", U"!=", U"<=", U">=", U"**", U"//", U"<", U">",
                                              U"*",  U"/",  U"%",  U"+",  U"-",  U"(",  U")", U"[",
                                              U"]",  U",",  U"."};
        for (const char32_t* op : ops) {
            const std::u32string o(op);
            if (src_.compare(i, o.size(), o) == 0) {
                cur_.t = Tok::Op;
                cur_.text = o;
                cur_.end = int(i + o.size());
                return;
            }
        }
        if (src_[i] == '=')
            throw ParseError("Unexpected '='" + at(int(i)) + ": compare with ==", int(i));
        throw ParseError("Unexpected character " + quote(std::u32string(1, src_[i])) + at(int(i)), int(i));
    }

    bool is_op(const char32_t* o) const { return cur_.t == Tok::Op && cur_.text == o; }
    bool is_word(const char32_t* w) const { return cur_.t == Tok::Word && cur_.text == w; }

    void expect_op(const char32_t* o, const std::string& what) {
        if (!is_op(o)) unexpected(what);
        advance();
    }

    std::string describe(const Token& t) const {
        switch (t.t) {
        case Tok::End: return "end of the text";
        case Tok::Num: return "number " + quote(t.text);
        case Tok::Str: return "text " + quote(t.text);
        case Tok::Col: return "column reference";
        default: return quote(t.text);
        }
    }

    // In "1,234.5" the parser holds the number 1 and stops at a comma that touches it and a digit,
    // so the whole run is quoted. Where a comma is allowed, as in NAME(1,234), it separates two
    // arguments and this is not reached.
    [[noreturn]] void unexpected(const std::string& expected) {
        // 1,234.5 or 1.234,5: a number written with grouping or a decimal comma.
        if (prev_.t == Tok::Num && cur_.pos == prev_.end &&
            ((cur_.t == Tok::Op && cur_.text == U"," && is_digit(ch(size_t(cur_.end)))) || cur_.t == Tok::Num)) {
            size_t e = size_t(prev_.end);
            while (is_digit(ch(e)) || ch(e) == ',' || ch(e) == '.') ++e;
            throw ParseError("The number " + quote(src_.substr(size_t(prev_.pos), e - size_t(prev_.pos))) +
                                 at(prev_.pos) +
                                 " is not valid: write numbers with digits, one '.' before the decimals "
                                 "and no grouping, e.g. 1234.5",
                             prev_.pos);
        }
        if (cur_.t == Tok::End)
            throw ParseError("The text ends too early" + at(cur_.pos) + ": expected " + expected, cur_.pos);
        throw ParseError("Unexpected " + describe(cur_) + at(cur_.pos) + ": expected " + expected, cur_.pos);
    }

    // ---- tree ---------------------------------------------------------
    static Node make(Node::Kind k, int pos) {
        Node n;
        n.kind = k;
        n.position = pos;
        return n;
    }

    // Call it once all kids are in place, since depth is one more than the deepest kid and leaves
    // keep 1. This also bounds chains that grow leftwards without recursion: a sum of 200 numbers
    // has depth 200 and passes, one of 201 fails.
    Node finish(Node n) {
        int d = 0;
        for (const Node& k : n.kids) d = std::max(d, k.depth);
        n.depth = d + 1;
        if (n.depth > max_tree_depth)
            throw ParseError("The expression is too deeply nested" + at(n.position), n.position);
        return n;
    }

    // Counts open brackets, calls, lists, nots and signs while they are being parsed; finish()
    // runs only after the kids are done, and round brackets leave no node to count. If the
    // constructor throws, the count is not taken back, which is harmless as the error ends the
    // parse.
    struct Nest {
        Nest(Parser& p, int pos) : p(p) {
            if (++p.nest_ > max_nesting)
                throw ParseError("The expression is too deeply nested" + at(pos), pos);
        }
        ~Nest() { --p.nest_; }
        Parser& p;
    };

    // A single operand is returned unwrapped, so an Or node has at least two kids. "a or b or c"
    // is one flat node with three kids, not a nested pair; parse_and works the same way.
    Node parse_or() {
        Node first = parse_and();
        if (!is_word(U"or")) return first;
        Node n = make(Node::Kind::Or, first.position);
        n.kids.push_back(std::move(first));
        while (is_word(U"or")) {
            advance();
            n.kids.push_back(parse_and());
        }
        return finish(std::move(n));
    }

    Node parse_and() {
        Node first = parse_not();
        if (!is_word(U"and")) return first;
        Node n = make(Node::Kind::And, first.position);
        n.kids.push_back(std::move(first));
        while (is_word(U"and")) {
            advance();
            n.kids.push_back(parse_not());
        }
        return finish(std::move(n));
    }

    // Binds looser than a comparison, so "not col[a] == 1" negates the whole comparison. In a
    // formula the word falls through to parse_word, where not(...) becomes an ordinary call.
    Node parse_not() {
        if (!formula_ && is_word(U"not")) {
            const int pos = cur_.pos;
            Nest guard(*this, pos);
            advance();
            Node n = make(Node::Kind::Not, pos);
            n.kids.push_back(parse_not());
            return finish(std::move(n));
        }
        return parse_comparison();
    }

    bool at_comparison() const {
        return cur_.t == Tok::Op && (cur_.text == U"==" || cur_.text == U"!=" || cur_.text == U"<" ||
                                     cur_.text == U"<=" || cur_.text == U">" || cur_.text == U">=");
    }

    // Takes at most one comparison operator, so "1 < col[a] < 5" fails at the second "<". A
    // comparison in brackets may still be an operand.
    Node parse_comparison() {
        Node left = parse_arith();
        if (!at_comparison()) return left;
        Node n = make(Node::Kind::Cmp, left.position);
        n.op = utf8_encode(cur_.text);
        const bool equality = n.op == "==" || n.op == "!=";
        advance();
        n.kids.push_back(std::move(left));
        // A '[' after any other operator goes on to parse_primary, which explains where lists may
        // stand.
        if (!formula_ && equality && is_op(U"["))
            n.kids.push_back(parse_list());
        else
            n.kids.push_back(parse_arith());
        if (at_comparison())
            throw ParseError("Comparisons cannot be chained" + at(cur_.pos) +
                                 ": join them with 'and'",
                             cur_.pos);
        return finish(std::move(n));
    }

    // The tree so far becomes the left kid of each new node, so 10 - 4 - 3 is (10 - 4) - 3 = 3.
    Node parse_arith() {
        Node left = parse_term();
        while (is_op(U"+") || is_op(U"-")) {
            Node n = make(Node::Kind::Arith, left.position);
            n.op = utf8_encode(cur_.text);
            advance();
            n.kids.push_back(std::move(left));
            n.kids.push_back(parse_term());
            left = finish(std::move(n));
        }
        return left;
    }

    Node parse_term() {
        Node left = parse_factor();
        while (is_op(U"*") || is_op(U"/") || is_op(U"//") || is_op(U"%")) {
            Node n = make(Node::Kind::Arith, left.position);
            n.op = utf8_encode(cur_.text);
            advance();
            n.kids.push_back(std::move(left));
            n.kids.push_back(parse_factor());
            left = finish(std::move(n));
        }
        return left;
    }

    // A sign binds looser than **, so -2**2 is the negation of 2**2. A plus leaves no trace in the
    // tree.
    Node parse_factor() {
        if (is_op(U"-") || is_op(U"+")) {
            const bool minus = is_op(U"-");
            const int pos = cur_.pos;
            Nest guard(*this, pos);
            advance();
            Node operand = parse_factor();
            if (!minus) return operand;
            if (operand.kind == Node::Kind::Num) {
                // A signed literal stays a literal: list items and code
                // export want -3.5, not an operation.
                operand.num = -operand.num;
                // A second minus takes the first away, so --3 has the text "3". An integer zero
                // gets no sign in its text, whereas 0.0 becomes "-0.0".
                if (!operand.text.empty() && operand.text[0] == '-')
                    operand.text.erase(0, 1);
                else if (!(operand.is_int && operand.text == "0"))
                    operand.text.insert(0, "-");
                operand.position = pos;
                return operand;
            }
            Node n = make(Node::Kind::Neg, pos);
            n.kids.push_back(std::move(operand));
            return finish(std::move(n));
        }
        return parse_power();
    }

    Node parse_power() {
        Node base = parse_primary();
        if (!is_op(U"**")) return base;
        Node n = make(Node::Kind::Arith, base.position);
        n.op = "**";
        advance();
        n.kids.push_back(std::move(base));
        // Going back to parse_factor groups to the right and allows a sign: 2**3**2 is 2**9 = 512,
        // and 2**-1 parses.
        n.kids.push_back(parse_factor());
        return finish(std::move(n));
    }

    // Integers lose leading zeros, so 007 has the text "7" and 000 has "0". Literals with a dot or
    // exponent keep their spelling, and 1e3 does not count as an integer.
    Node number_node(const Token& t) {
        Node n = make(Node::Kind::Num, t.pos);
        const std::string lit = utf8_encode(t.text);
        n.is_int = lit.find_first_of(".eE") == std::string::npos;
        if (n.is_int) {
            const size_t nz = lit.find_first_not_of('0');
            n.text = nz == std::string::npos ? "0" : lit.substr(nz);
        } else {
            n.text = lit;
        }
        double v = 0;
        const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        // This result covers both too large and too small, and v is left unset; a negative
        // exponent tells them apart. So 1e-400 becomes 0 and 1e400 fails, while an integer of 400
        // digits gets an infinite num and keeps its exact digits in text.
        if (r.ec == std::errc::result_out_of_range) {
            const size_t e = lit.find_first_of("eE");
            const bool tiny = e != std::string::npos && lit.compare(e + 1, 1, "-") == 0;
            if (!tiny && !n.is_int)
                throw ParseError("The number " + quote(t.text) + at(t.pos) + " is too large", t.pos);
            v = tiny ? 0.0 : HUGE_VAL;
        } else if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
            throw ParseError("The number " + quote(t.text) + at(t.pos) + " is not valid", t.pos);
        }
        n.num = v;
        return n;
    }

    Node parse_primary() {
        // A copy, because advance() overwrites cur_.
        const Token t = cur_;
        switch (t.t) {
        case Tok::Num:
            advance();
            return number_node(t);
        case Tok::Str: {
            advance();
            Node n = make(Node::Kind::Str, t.pos);
            n.text = utf8_encode(t.text);
            return n;
        }
        case Tok::Col: {
            advance();
            Node n = make(Node::Kind::Col, t.pos);
            n.index = t.col;
            // Only a dot right after the column starts a method; after a bracketed column it is an
            // unexpected token.
            if (!formula_ && is_op(U".")) return parse_method(std::move(n));
            return n;
        }
        case Tok::Word: return parse_word();
        case Tok::Op:
            if (t.text == U"(") {
                Nest guard(*this, t.pos);
                advance();
                Node inner = parse_or();
                expect_op(U")", "')' to close the '('" + at(t.pos));
                // Round brackets give no node of their own: the inner node comes back with its own
                // position.
                return inner;
            }
            if (t.text == U"[" && !formula_)
                throw ParseError("A list of values" + at(t.pos) + " can only stand after == or !=", t.pos);
            [[fallthrough]];
        default: unexpected(formula_ ? "a value, a column or a function" : "a value or a column");
        }
    }

    // Builds a Method node with the column as the first kid and the text as the second. The
    // argument must be one quoted literal, not an expression.
    Node parse_method(Node subject) {
        advance();  // "."
        if (cur_.t != Tok::Word) unexpected("startswith, endswith or contains");
        const Token name = cur_;
        if (name.text != U"startswith" && name.text != U"endswith" && name.text != U"contains")
            throw ParseError("Unknown method " + quote(name.text) + at(name.pos) +
                                 ": use startswith, endswith or contains",
                             name.pos);
        advance();
        expect_op(U"(", "'(' after " + quote(name.text));
        if (cur_.t != Tok::Str)
            throw ParseError("The method " + quote(name.text) + " takes a quoted text" + at(cur_.pos), cur_.pos);
        Node arg = make(Node::Kind::Str, cur_.pos);
        arg.text = utf8_encode(cur_.text);
        advance();
        expect_op(U")", "')' after the text");
        Node n = make(Node::Kind::Method, subject.position);
        n.op = utf8_encode(name.text);
        n.kids.push_back(std::move(subject));
        n.kids.push_back(std::move(arg));
        return finish(std::move(n));
    }

    // Words are case-sensitive, so TRUE is not a truth value. In a formula the word is consumed
    // before the '(' can be seen, and the copy in t keeps its position for the error.
    Node parse_word() {
        const Token t = cur_;
        if (t.text == U"True" || t.text == U"False") {
            advance();
            Node n = make(Node::Kind::Bool, t.pos);
            n.flag = t.text == U"True";
            return n;
        }
        if (!formula_ && t.text == U"BLANK") {
            advance();
            return make(Node::Kind::Blank, t.pos);
        }
        if (formula_) {
            advance();
            if (is_op(U"(")) return parse_call(t);
        }
        throw ParseError(bare_word_message(t), t.pos);
    }

    // The order matters: the specific hints come before the general one, which would otherwise
    // advise putting "true" or "col" in quotes.
    std::string bare_word_message(const Token& t) const {
        std::u32string lower;
        for (char32_t c : t.text) lower.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::string msg = "Unknown word " + quote(t.text) + at(t.pos);
        if (lower == U"true" || lower == U"false")
            return msg + ": write True or False";
        if (!formula_ && lower == U"blank") return msg + ": a missing value is written BLANK";
        if (t.text == U"and" || t.text == U"or" || t.text == U"not")
            return "Unexpected " + quote(t.text) + at(t.pos) + ": a value or a column is missing before it";
        if (t.text == U"col") return msg + ": a column is written col[name]";
        return msg + (formula_ ? ": write a text in quotes, a column as col[name] or a function as NAME(...)"
                               : ": write a text in quotes, e.g. " + quote(t.text));
    }

    // The name is not checked against a list of functions; any other word before '(' becomes a
    // Call. NAME() has no kids, and NAME(1,) fails because a value must follow the comma. The name
    // must not refer to cur_, which advance() replaces.
    Node parse_call(const Token& name) {
        Nest guard(*this, name.pos);
        advance();  // "("
        Node n = make(Node::Kind::Call, name.pos);
        n.op = utf8_encode(name.text);
        if (!is_op(U")")) {
            for (;;) {
                n.kids.push_back(parse_or());
                if (!is_op(U",")) break;
                advance();
            }
        }
        expect_op(U")", "',' or ')' to close " + quote(name.text) + at(name.pos));
        return finish(std::move(n));
    }

    Node parse_list() {
        const int pos = cur_.pos;
        Nest guard(*this, pos);
        advance();  // "["
        Node n = make(Node::Kind::List, pos);
        if (!is_op(U"]")) {
            for (;;) {
                // parse_factor folds the sign into the literal, so -1 arrives as a Num and is
                // accepted, while 2**3 arrives as Arith and is refused. An empty list is allowed.
                Node item = parse_factor();
                if (item.kind != Node::Kind::Num && item.kind != Node::Kind::Str && item.kind != Node::Kind::Bool &&
                    item.kind != Node::Kind::Blank)
                    throw ParseError("A list holds only values (texts, numbers, True, False, BLANK)" +
                                         at(item.position),
                                     item.position);
                n.kids.push_back(std::move(item));
                if (!is_op(U",")) break;
                advance();
            }
        }
        expect_op(U"]", "',' or ']' to close the list" + at(pos));
        return finish(std::move(n));
    }

    // BLANK means "missing": it only makes sense in == / != and in lists.
    void check_placement(const Node& n, bool blank_ok, bool list_ok) {
        // The two flags describe the slot that the parent gives this node. The root gets neither,
        // so a filter that is just BLANK fails, as does BLANK + 1 == 2, where the parent is the
        // sum.
        if (n.kind == Node::Kind::Blank && !blank_ok)
            throw ParseError("BLANK" + at(n.position) + " can only be compared with == or !=", n.position);
        if (n.kind == Node::Kind::List && !list_ok)
            throw ParseError("A list of values" + at(n.position) + " can only stand after == or !=",
                             n.position);
        const bool equality = n.kind == Node::Kind::Cmp && (n.op == "==" || n.op == "!=");
        for (size_t i = 0; i < n.kids.size(); ++i) {
            const bool item = n.kind == Node::Kind::List;
            // BLANK may stand on either side of == or !=, a list only on the right, and a list
            // inside a list nowhere.
            check_placement(n.kids[i], equality || item, equality && i == 1);
        }
    }

    std::u32string src_;
    bool formula_;
    // Decoded name and index in the caller's list, longest name first; lex_column depends on this
    // order.
    std::vector<std::pair<std::u32string, int>> cols_;
    // Where the search for the next token starts; after advance() it equals cur_.end.
    size_t pos_ = 0;
    // The lookahead: already lexed, not yet consumed.
    Token cur_;
    // Kept so that unexpected() can recognise a badly written number.
    Token prev_;
    // How many Nest guards are alive.
    int nest_ = 0;
};

}  // namespace

// The tree holds its own strings and indexes, so it may outlive both arguments, but its column
// indexes fit only this order of columns.
Node parse_filter(const std::string& text, const std::vector<std::string>& columns) {
    return Parser(text, columns, false).run();
}

Node parse_formula(const std::string& text, const std::vector<std::string>& columns) {
    return Parser(text, columns, true).run();
}

}  // namespace halvoracore::lang
