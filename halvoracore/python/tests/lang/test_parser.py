"""The filter and formula parser of hlv_native: every form the studio writes,
the tree it gives, and errors that say what and where."""
import pickle

import pytest

import hlv_native
from hlv_native import ParseError, parse_filter, parse_formula


def col(i):
    return ("col", i)


def num(v):
    return ("num", v)


def s(v):
    return ("str", v)


def cmp(op, a, b):
    return ("cmp", op, a, b)


# Every text the filter dialog, the quick filters, the pick list, the
# histogram bars and the tip box write, with the tree the evaluator gets.
FILTER_COLUMNS = ["age", "city", "a", "b", "n", "t", "d", "name", "A", "B", "C", "D",
                  "price", "when", "qty", "flag", "0", "é"]
C = {name: ("col", i) for i, name in enumerate(FILTER_COLUMNS)}

FILTER_FORMS = [
    ("col[age] > 30", cmp(">", C["age"], num(30))),
    ("col[age] > 30 and\ncol[city] == 'London'",
     ("and", [cmp(">", C["age"], num(30)), cmp("==", C["city"], s("London"))])),
    ("col[a] == 1 or col[b] == 2", ("or", [cmp("==", C["a"], num(1)), cmp("==", C["b"], num(2))])),
    ("col[a] == 1 and  col[b] == 2", ("and", [cmp("==", C["a"], num(1)), cmp("==", C["b"], num(2))])),
    ("col[n] == 5", cmp("==", C["n"], num(5))),
    ("col[n] == 3.5", cmp("==", C["n"], num(3.5))),
    ("col[t] != 'ab'", cmp("!=", C["t"], s("ab"))),
    ("col[n] >= 5", cmp(">=", C["n"], num(5))),
    ("col[n] <= 5", cmp("<=", C["n"], num(5))),
    ("col[n] > 5", cmp(">", C["n"], num(5))),
    ("col[n] < 5", cmp("<", C["n"], num(5))),
    ("col[b] == True", cmp("==", C["b"], ("bool", True))),
    ("col[b] == False", cmp("==", C["b"], ("bool", False))),
    ("col[t] == BLANK", cmp("==", C["t"], ("blank",))),
    ("col[t] != BLANK", cmp("!=", C["t"], ("blank",))),
    ("col[n] == [1, 2]", cmp("==", C["n"], ("list", [num(1), num(2)]))),
    ("col[t] == ['a', 'b']", cmp("==", C["t"], ("list", [s("a"), s("b")]))),
    ("col[n] != [1, 2]", cmp("!=", C["n"], ("list", [num(1), num(2)]))),
    ("col[n] == [1, BLANK]", cmp("==", C["n"], ("list", [num(1), ("blank",)]))),
    ("col[n] == [-1, 2.5, True]", cmp("==", C["n"], ("list", [num(-1), num(2.5), ("bool", True)]))),
    ("col[n] == []", cmp("==", C["n"], ("list", []))),
    ("col[t].startswith('ab')", ("method", "startswith", C["t"], s("ab"))),
    ("col[t].endswith('ab')", ("method", "endswith", C["t"], s("ab"))),
    ("col[city].contains('on')", ("method", "contains", C["city"], s("on"))),
    ("col[d] <= '2021-03-04 10:15:00'", cmp("<=", C["d"], s("2021-03-04 10:15:00"))),
    ("(col[A] > col[B] or col[C] == 1) and col[D] < 2",
     ("and", [("or", [cmp(">", C["A"], C["B"]), cmp("==", C["C"], num(1))]), cmp("<", C["D"], num(2))])),
    ("2 * col[A] < col[B] / 3",
     cmp("<", ("arith", "*", num(2), C["A"]), ("arith", "/", C["B"], num(3)))),
    ("not col[A] < 1", ("not", cmp("<", C["A"], num(1)))),
    ("col[city] == 'Paris'", cmp("==", C["city"], s("Paris"))),
    ("col[city] != BLANK", cmp("!=", C["city"], ("blank",))),
    ("col[price] < 12.5", cmp("<", C["price"], num(12.5))),
    ("col[when] >= '2021-03-04 10:15:00'", cmp(">=", C["when"], s("2021-03-04 10:15:00"))),
    ("col[qty] <= 7", cmp("<=", C["qty"], num(7))),
    ("col[flag] == True", cmp("==", C["flag"], ("bool", True))),
    ("col[name] == 'BLANK'", cmp("==", C["name"], s("BLANK"))),
    ("col[price] > 12.5", cmp(">", C["price"], num(12.5))),
    ("col[price] > 0.0", cmp(">", C["price"], num(0.0))),
    ("col[price] > 1e-05", cmp(">", C["price"], num(1e-05))),
    ("col[price] >= 0.1", cmp(">=", C["price"], num(0.1))),
    ("col[0] == 1", cmp("==", C["0"], num(1))),
    # Escaped by the studio: the value is data, whatever it holds.
    ("col[name] == 'O\\'Brien'", cmp("==", C["name"], s("O'Brien"))),
    ("col[t] == '\\') or __import__(\\'os\\').system(\\'x\\') or (\\''",
     cmp("==", C["t"], s("') or __import__('os').system('x') or ('"))),
    ("col[t] == 'C:\\temp\\new'", cmp("==", C["t"], s("C:\\temp\\new"))),
    ("col[t] == 'a\\\\b'", cmp("==", C["t"], s("a\\b"))),
    ("col[t] == 'two\nlines'", cmp("==", C["t"], s("two\nlines"))),
    ('col[t] == "double"', cmp("==", C["t"], s("double"))),
]


@pytest.mark.parametrize("text,tree", FILTER_FORMS)
def test_filter_forms(text, tree):
    assert parse_filter(text, FILTER_COLUMNS) == tree


def test_filter_number_types():
    big = "123456789012345678901234567890"
    tree = parse_filter(f"col[n] == [{big}, 007, 30, 3.0, 5., .5, 2E3]", ["n"])
    values = [item[1] for item in tree[3][1]]
    assert values == [int(big), 7, 30, 3.0, 5.0, 0.5, 2000.0]
    assert [type(v) for v in values] == [int, int, int, float, float, float, float]


@pytest.mark.parametrize("text,tree", [
    ("-2 ** 2 > 1", cmp(">", ("neg", ("arith", "**", num(2), num(2))), num(1))),
    ("2 ** -1 > 0", cmp(">", ("arith", "**", num(2), num(-1)), num(0))),
    ("col[a] + 2 * 3 - 4 // 5 % 6 > 0",
     cmp(">", ("arith", "-", ("arith", "+", C["a"], ("arith", "*", num(2), num(3))),
               ("arith", "%", ("arith", "//", num(4), num(5)), num(6))), num(0))),
    ("col[a] == 1 or col[b] == 2 and not col[n] == 3",
     ("or", [cmp("==", C["a"], num(1)), ("and", [cmp("==", C["b"], num(2)), ("not", cmp("==", C["n"], num(3)))])])),
    ("-col[a] < --3", cmp("<", ("neg", C["a"]), num(3))),
    ("not not col[flag]", ("not", ("not", C["flag"]))),
])
def test_filter_precedence_is_pythons(text, tree):
    assert parse_filter(text, FILTER_COLUMNS) == tree


def test_column_names_resolve_verbatim_longest_first():
    columns = ["x", "x]y", "it's", "a b", "städte", "x"]
    assert parse_filter("col[x]y] == 1", columns) == cmp("==", col(1), num(1))
    assert parse_filter("col[x] == 1", columns) == cmp("==", col(0), num(1))
    assert parse_filter("col[it's] == 'a' and col[a b] > 0", columns) == \
        ("and", [cmp("==", col(2), s("a")), cmp(">", col(3), num(0))])
    assert parse_filter("col[städte] == 'Zürich'", columns) == cmp("==", col(4), s("Zürich"))


# (text, message, position); positions count characters, not bytes.
FILTER_ERRORS = [
    ("col[pricee] > 4", "Unknown column 'pricee' at position 4", 4),
    ("col[é] == 'x' and col[zz] > 1", "Unknown column 'zz' at position 22", 22),
    ("col[name] == 'O'Brien'", "Unescaped quote at position 15", 15),
    ("col[t] == '') or __import__('os').system('x') or (''", "Unexpected ')' at position 12", 12),
    ("col[price] >= 1,234.5", "The number '1,234.5' at position 14 is not valid", 14),
    ("col[price] >= 1.234,5", "The number '1.234,5' at position 14 is not valid", 14),
    ("col[price] >= 1.234.5", "The number '1.234.5' at position 14 is not valid", 14),
    ("col[t] == Paris", "Unknown word 'Paris' at position 10", 10),
    ("col[d] == 1 days 00:00:00", "Unexpected 'days' at position 12", 12),
    ("col[n] == [1, Blank]", "a missing value is written BLANK", 14),
    ("col[b] == true", "write True or False", 10),
    ("", "The filter is empty", 0),
    ("  \n ", "The filter is empty", 0),
    ("col[a] ==", "The text ends too early at position 9", 9),
    ("col[a] = 1", "Unexpected '=' at position 7: compare with ==", 7),
    ("(col[a] == 1", "The text ends too early at position 12: expected ')'", 12),
    ("col[a] == 1)", "Unexpected ')' at position 11", 11),
    ("col[a > 1", "has no closing ']'", 0),
    ("1 < col[a] < 3", "Comparisons cannot be chained at position 11", 11),
    ("col[t].lower()", "Unknown method 'lower' at position 7", 7),
    ("col[t].contains(1)", "takes a quoted text at position 16", 16),
    ("col[t] == 'abc", "The text starting at position 10 has no closing quote", 10),
    ("col[a] > BLANK", "BLANK at position 9 can only be compared with == or !=", 9),
    ("col[a] > [1, 2]", "A list of values at position 9 can only stand after == or !=", 9),
    ("col[a] == [col[b]]", "A list holds only values", 11),
    ("col[a] == 1 and", "The text ends too early at position 15", 15),
    ("col[a] == 1 and or col[b]", "Unexpected 'or' at position 16", 16),
    ("col[a] == 1 $", "Unexpected character '$' at position 12", 12),
    ("col == 1", "a column is written col[name]", 0),
    ("___x___ == 1", "Unknown word '___x___' at position 0", 0),
]


@pytest.mark.parametrize("text,message,position", FILTER_ERRORS)
def test_filter_errors_say_what_and_where(text, message, position):
    with pytest.raises(ParseError) as info:
        parse_filter(text, FILTER_COLUMNS)
    assert message in str(info.value)
    assert info.value.message == str(info.value)
    assert info.value.position == position


def test_deep_nesting_fails_cleanly():
    deep = "(" * 150 + "col[a] == 1" + ")" * 150
    with pytest.raises(ParseError, match="too deeply nested"):
        parse_filter(deep, ["a"])
    long_sum = " + ".join(["col[a]"] * 300) + " > 1"
    with pytest.raises(ParseError, match="too deeply nested"):
        parse_filter(long_sum, ["a"])
    assert parse_filter("(" * 50 + "col[a] == 1" + ")" * 50, ["a"]) == cmp("==", col(0), num(1))


def test_parse_error_is_a_value_error_that_pickles():
    with pytest.raises(ValueError) as info:
        parse_filter("col[pricee] > 4", ["price"])
    copy = pickle.loads(pickle.dumps(info.value))
    assert type(copy) is hlv_native.ParseError
    assert (copy.message, copy.position) == ("Unknown column 'pricee' at position 4", 4)


# What the formula builder writes (a value typed into a row, calls nested by
# replacing a placeholder, joined by " + "), with the tree.
FORMULA_COLUMNS = ["a", "b", "2020", "name"]

FORMULA_FORMS = [
    ("F(12)", ("call", "F", [num(12)])),
    ("F(-3.5)", ("call", "F", [num(-3.5)])),
    ("F(.5, 5.)", ("call", "F", [num(0.5), num(5.0)])),
    ("F(--7)", ("call", "F", [num(7)])),
    ("F('1.2.3', '1e5', '+5', ' 5')", ("call", "F", [s("1.2.3"), s("1e5"), s("+5"), s(" 5")])),
    ("F(True, False)", ("call", "F", [("bool", True), ("bool", False)])),
    ("F('abc', \"abc\")", ("call", "F", [s("abc"), s("abc")])),
    ("F('O\\'Neil')", ("call", "F", [s("O'Neil")])),
    ("F(col[2020], col[name])", ("call", "F", [col(2), col(3)])),
    ("NOW()", ("call", "NOW", [])),
    ("F1(F2(col[a], 1), 2)", ("call", "F1", [("call", "F2", [col(0), num(1)]), num(2)])),
    ("A(1) + B(2)", ("arith", "+", ("call", "A", [num(1)]), ("call", "B", [num(2)]))),
    ("A(1)+B(2)", ("arith", "+", ("call", "A", [num(1)]), ("call", "B", [num(2)]))),
    ("ADD(col[a], 2) + UDF_x(col[b])",
     ("arith", "+", ("call", "ADD", [col(0), num(2)]), ("call", "UDF_x", [col(1)]))),
    ("UDF_MY_SINE(col[a]) * 2 ** 3",
     ("arith", "*", ("call", "UDF_MY_SINE", [col(0)]), ("arith", "**", num(2), num(3)))),
    ("IF(col[a] > 1 and col[b] <= 2, 'x', 'y')",
     ("call", "IF", [("and", [cmp(">", col(0), num(1)), cmp("<=", col(1), num(2))]), s("x"), s("y")])),
    ("col[a] % 2 // 1 - -col[b]",
     ("arith", "-", ("arith", "//", ("arith", "%", col(0), num(2)), num(1)), ("neg", col(1)))),
    ("(col[a] + 1) * 2", ("arith", "*", ("arith", "+", col(0), num(1)), num(2))),
    ("LOG.X(1)", ("call", "LOG.X", [num(1)])),
    ("CONCAT('Zürich', col[name])", ("call", "CONCAT", [s("Zürich"), col(3)])),
]


@pytest.mark.parametrize("text,tree", FORMULA_FORMS)
def test_formula_forms(text, tree):
    assert parse_formula(text, FORMULA_COLUMNS) == tree


FORMULA_ERRORS = [
    ("___amount___", "The parameter '___amount___' at position 0 has no value", 0),
    ("F1(___number___, 2)", "The parameter '___number___' at position 3 has no value", 3),
    ("F('O'Neil')", "Unescaped quote at position 4", 4),
    ("F(abc)", "Unknown word 'abc' at position 2", 2),
    ("UPPER(col[a]", "expected ',' or ')' to close 'UPPER' at position 0", 12),
    ("UPPER(col[a],)", "Unexpected ')' at position 13", 13),
    ("F(col[zz])", "Unknown column 'zz' at position 6", 6),
    ("col[a] col[b]", "Unexpected column reference at position 7", 7),
    ("F(1,234.5)+", "The text ends too early at position 11", 11),
    ("ROUND(col[a]) >= 1.234,5", "The number '1.234,5' at position 17 is not valid", 17),
    ("F(BLANK)", "Unknown word 'BLANK'", 2),
    ("F([1])", "Unexpected '['", 2),
    ("not F(1)", "Unexpected 'not' at position 0", 0),
    ("", "The formula is empty", 0),
]


@pytest.mark.parametrize("text,message,position", FORMULA_ERRORS)
def test_formula_errors_say_what_and_where(text, message, position):
    with pytest.raises(ParseError) as info:
        parse_formula(text, FORMULA_COLUMNS)
    assert message in str(info.value)
    assert info.value.position == position
