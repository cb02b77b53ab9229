"""Where the command writes: lines and raw bytes on standard output, messages on
standard error, and the JSON array collected until the end."""

from __future__ import annotations

import json
from typing import IO, Any

PROG = "kelvo"


class Output:
    def __init__(self, out: IO[str], err: IO[str], *, newlines: bool = True) -> None:
        self.out = out
        self.err = err
        self.newlines = newlines  # -b leaves every value unterminated
        self.records: list[dict[str, Any]] = []

    def write(self, fragment: str | bytes) -> None:
        if isinstance(fragment, str):
            self.out.write(fragment)
            return
        self.out.flush()
        binary = getattr(self.out, "buffer", None)
        if binary is None:  # a text-only stream: keep every byte, undecodable ones escaped
            self.out.write(fragment.decode("utf-8", "surrogateescape"))
        else:
            binary.write(fragment)
            binary.flush()

    def end_line(self) -> None:
        if self.newlines:
            self.out.write("\n")

    def line(self, fragment: str | bytes) -> None:
        self.write(fragment)
        self.end_line()

    def warn(self, message: str) -> None:
        # Standard output first, so that a terminal shows both in the order written.
        self.out.flush()
        # Text from the command line may carry undecodable bytes as lone surrogates.
        printable = message.encode("utf-8", "backslashreplace").decode("utf-8")
        print(f"{PROG}: {printable}", file=self.err, flush=True)

    def record(self, record: dict[str, Any]) -> None:
        self.records.append(record)

    def flush_json(self) -> None:
        # One variable per line: valid JSON for parsers, still easy to grep.
        lines = ",\n".join(json.dumps(record) for record in self.records)
        self.out.write(f"[\n{lines}\n]\n" if lines else "[]\n")
