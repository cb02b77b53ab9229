"""How numbers are written: the locale's decimal point and, with -h, its digit grouping.

sysctl(8) takes LC_NUMERIC from the environment at start, so its fractions use
the locale's decimal point, and -h groups digits as the locale says.
"""

from __future__ import annotations

# In a C grouping string, CHAR_MAX ends grouping: the remaining digits stay together.
_NO_MORE_GROUPS = 127


class NumberStyle:
    """The decimal point, the thousands separator and the grouping of one locale, and
    whether to group digits (-h)."""

    __slots__ = ("_decimal_point", "_from_environment", "_grouping", "_thousands_sep", "human")

    def __init__(
        self,
        decimal_point: str = ".",
        thousands_sep: str = "",
        grouping: tuple[int, ...] = (),
        human: bool = False,
    ) -> None:
        self._decimal_point = decimal_point
        self._thousands_sep = thousands_sep
        self._grouping = grouping
        self.human = human  # -h: group digits
        self._from_environment = False

    @classmethod
    def from_environment(cls, human: bool) -> NumberStyle:
        """The LC_NUMERIC conventions of the environment, read when a number first
        needs them (most listings never do)."""
        style = cls(human=human)
        style._from_environment = True
        return style

    def _conventions(self) -> None:
        """Reads the environment's conventions, leaving the process locale as it was."""
        if not self._from_environment:
            return
        self._from_environment = False
        import locale

        previous = locale.setlocale(locale.LC_NUMERIC)
        try:
            locale.setlocale(locale.LC_NUMERIC, "")
            conventions = locale.localeconv()
        except locale.Error:
            return  # an unknown locale leaves C's conventions, as in C
        finally:
            locale.setlocale(locale.LC_NUMERIC, previous)
        self._decimal_point = str(conventions["decimal_point"]) or "."
        self._thousands_sep = str(conventions["thousands_sep"])
        self._grouping = tuple(int(size) for size in conventions["grouping"])

    @property
    def decimal_point(self) -> str:
        self._conventions()
        return self._decimal_point

    @property
    def thousands_sep(self) -> str:
        self._conventions()
        return self._thousands_sep

    @property
    def grouping(self) -> tuple[int, ...]:
        self._conventions()
        return self._grouping

    def group(self, digits: str) -> str:
        """digits (no sign) with the locale's thousands separator, as printf's ' flag does."""
        if not self.human or not self.thousands_sep or not self.grouping:
            return digits
        groups: list[str] = []
        rest = digits
        size = 0
        sizes = iter(self.grouping)
        while rest:
            next_size = next(sizes, 0)
            if next_size == _NO_MORE_GROUPS:
                break
            if next_size > 0:
                size = next_size
            if size <= 0 or len(rest) <= size:
                break
            groups.append(rest[-size:])
            rest = rest[:-size]
        groups.append(rest)
        return self.thousands_sep.join(reversed(groups))

    def integer(self, number: int) -> str:
        sign = "-" if number < 0 else ""
        return sign + self.group(str(abs(number)))

    def fixed(self, number: float, places: int) -> str:
        """printf's %.Nf in this locale (grouped with -h)."""
        text = f"{number:.{places}f}"
        if text[-1:].isalpha():  # inf, nan
            return text
        sign = "-" if text.startswith("-") else ""
        whole, _, fraction = text.lstrip("-").partition(".")
        result = sign + self.group(whole)
        return result + self.decimal_point + fraction if fraction else result
