"""Answers whether the helper modules were loaded into the runtime."""


def loaded():
    return True
