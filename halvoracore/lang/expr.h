#pragma once
// The filter and formula languages: one hand-written parser producing a small
// tree that the engine evaluates column-wise. No text is ever executed, so
// quotes, brackets and names in the data cannot change what runs.
#include <stdexcept>
#include <string>
#include <vector>

namespace halvoracore::lang {

// What went wrong and where; position counts code points from 0.
class ParseError : public std::runtime_error {
public:
    ParseError(const std::string& message, int position)
        : std::runtime_error(message), position(position) {}
    int position;
};

struct Node {
    enum class Kind { Or, And, Not, Cmp, Arith, Neg, Col, Method, Num, Str, Bool, Blank, List, Call };

    Kind kind = Kind::Blank;
    // Cmp/Arith operator, method name, call name.
    std::string op;
    // Str: the value (UTF-8). Num: the literal, normalised ("-12", "0.5").
    std::string text;
    bool is_int = false;  // Num written without "." or exponent
    double num = 0;       // Num as a double (ints too)
    bool flag = false;    // Bool
    int index = -1;       // Col: position in the column list
    int position = 0;     // where the node starts in the text
    int depth = 1;
    std::vector<Node> kids;
};

// Column texts are matched verbatim inside col[...], longest first.
// Both throw ParseError.
Node parse_filter(const std::string& text, const std::vector<std::string>& columns);
Node parse_formula(const std::string& text, const std::vector<std::string>& columns);

// Deepest tree either parser builds; deeper input fails instead of
// overflowing a stack here or in the evaluator.
constexpr int max_tree_depth = 200;

}  // namespace halvoracore::lang
