import json
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
VECTORS = os.path.join(HERE, "..", "..", "..", "tests", "fixtures", "usbproto",
                       "vectors.json")


def load_vectors():
    with open(VECTORS) as f:
        return json.load(f)


def unhex(text):
    return bytes.fromhex(text.replace(" ", ""))


@pytest.fixture(scope="session")
def vectors():
    return load_vectors()
