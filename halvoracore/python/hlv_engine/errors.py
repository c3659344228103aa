"""The one error the engine raises for anything a user can act on."""


class EngineError(ValueError):
    """A failure whose text reads well on its own."""
