"""Metrics for Prometheus: the kernel's numbers in the text exposition format."""

from __future__ import annotations

import re
from collections.abc import Iterable

from kelvo import _native
from kelvo.fleet._capture import names_argument

__all__ = ["prometheus"]


def _pattern(pattern: str | re.Pattern[str] | None) -> re.Pattern[str] | None:
    if pattern is None or isinstance(pattern, re.Pattern):
        return pattern
    return re.compile(pattern)


def prometheus(
    names: Iterable[str] | None = None,
    *,
    include: str | re.Pattern[str] | None = None,
    exclude: str | re.Pattern[str] | None = None,
) -> str:
    """The running kernel's numeric variables in Prometheus' text exposition format,
    ready for node_exporter's textfile collector.

    Metric names are those of FreeBSD's prometheus_sysctl_exporter(8): ``sysctl``,
    then each component of the dotted name after ``_`` with every character but
    ASCII letters and digits made ``_``; a component the kernel gives a label (the
    label query) becomes a label instead, ``sysctl_dev_cpu_temperature_celsius
    {device_index="0"}``. Temperatures (format ``IK``) are converted to degrees
    Celsius and end in ``_celsius`` (a negative reading gives NaN); times
    (``S,timeval``) are seconds and end in ``_seconds``; ``vm.loadavg`` is the
    one-minute load average. Only entries holding exactly one integer, and the
    records below, are exported; entries whose description says ``(LEGACY)`` are
    left out. ``names`` limits the export to these entries and what the walk finds
    beneath them; a name the kernel does not have is ignored, as the exporter does.

    Beyond the exporter: each family has one ``# TYPE`` line (``counter`` when the
    kernel marks every entry of it as statistics, ``gauge`` otherwise) and one
    ``# HELP`` line, the first description among its entries, labels or not; the
    lines of a family are kept together; a series already given is not repeated;
    records are split into fields: ``vm.loadavg`` adds ``_5`` and ``_15`` (the 5- and
    15-minute averages), ``S,clockinfo`` gives ``_hz``, ``_tick``, ``_stathz`` and
    ``_profhz``, ``S,vmtotal`` one metric per field of FreeBSD's struct vmtotal
    (``_t_vm`` ... ``_t_free`` in pages, ``_t_rq`` ... ``_t_sw`` threads).

    ``include`` and ``exclude`` are regular expressions (Python's ``re``), searched in
    each series as the exporter matches them: the metric name with its labels,
    ``name{label="value"}``. A series is kept when it matches ``include`` (if given)
    and does not match ``exclude`` (if given). Raises ``re.error`` for a bad pattern
    and ``OSError`` when a kernel call fails (a value that cannot be read is just
    left out).
    """
    wanted = _pattern(include)
    unwanted = _pattern(exclude)
    roots, _ = names_argument(names)  # a name that is not text is one the kernel lacks
    keep = None
    if wanted is not None or unwanted is not None:

        def keep(series: str) -> bool:
            if unwanted is not None and unwanted.search(series):
                return False
            return wanted is None or wanted.search(series) is not None

    return _native.prometheus_text(roots, keep)
