"""A formula function's entry: its name, category, parameters with their
types, its help (whose last line is an example the tests run) and its
vectorised implementation."""


class Fn:
    __slots__ = ("name", "category", "description", "return_type", "arr_param", "impl",
                 "window_arg", "whole_column", "help_url")

    def __init__(self, name, category, description, return_type, arr_param, impl,
                 window_arg=None, whole_column=False):
        self.name = name
        self.category = category
        self.description = description
        self.return_type = return_type
        self.arr_param = arr_param
        self.impl = impl
        # instant_eval reads the rows a window needs, or the whole column
        self.window_arg = window_arg
        self.whole_column = whole_column
        self.help_url = ""

    @property
    def example(self):
        return self.description.rsplit("\n", 1)[-1]

    def as_dict(self):
        return {"name": self.name, "category": self.category, "description": self.description,
                "return_type": self.return_type, "help_url": self.help_url,
                "arr_param": [list(p) for p in self.arr_param]}


# parameter and return types as the formula builder shows them
D, I, T, B, DT, A = "Decimal", "Integer", "Text", "Boolean", "DateTime", "Any"
N = "Integer, Decimal"


def entry(name, cat, desc, ret, params, impl, **kw):
    return Fn(name, cat, desc, ret, [tuple(p) for p in params], impl, **kw)

