import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def df():
    return pd.DataFrame({
        "n": [3.0, 1.0, np.nan, 2.0, 1.0],
        "t": ["b", "a", None, "a", "c"],
        "i": [10, 20, 30, 40, 50],
        "f": [True, False, True, True, False],
    }, index=[4, 3, 2, 1, 0])

