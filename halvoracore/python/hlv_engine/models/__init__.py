"""Machine-learning models: their registry, builds and predictions."""
