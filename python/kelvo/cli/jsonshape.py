"""Decoded values as JSON data.

- integers, strings: as they are; arrays: lists;
- temperatures: ``{"raw": 3231, "precision": 1, "kelvin": 323.1, "celsius": 49.95}``
  (a negative reading, which drivers use for "none", stays a plain number);
- the clock record: ``{"hz", "tick", "profhz", "stathz"}``;
- ``S,timeval``: ``{"sec", "usec"}``; ``S,loadavg``: ``{"one", "five", "fifteen"}``;
  ``S,vmtotal``: the ``t_`` fields of ``struct vmtotal`` (pages and thread counts);
- ``S,pagesizes``: a list of sizes;
- any other bytes: a hex string.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import kelvo


def _temperature(reading: kelvo.Temperature) -> dict[str, Any]:
    places = max(reading.precision, 2)  # enough for the exact difference to 273.15
    return {
        "raw": reading.raw,
        "precision": reading.precision,
        "kelvin": reading.kelvin,
        "celsius": round(reading.celsius, places),
    }


def json_value(value: Any) -> Any:
    if isinstance(value, kelvo.Temperature):
        return _temperature(value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: json_value(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    if isinstance(value, dict):
        return {key: json_value(item) for key, item in value.items()}
    return value
