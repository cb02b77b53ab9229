"""How numbers are written: the locale's decimal point and, with -h, its digit grouping.

sysctl(8) takes LC_NUMERIC from the environment at start, so its fractions use the
locale's decimal point, and -h groups the digits of the numbers it prints with
printf's ``'`` flag (not those of temperatures, which it prints without the flag).
The default style is C's: a ``.`` and no grouping, what ``str()`` of a decoded value
gives.
"""

from __future__ import annotations

# In a C grouping string, CHAR_MAX ends grouping: the remaining digits stay together.
_NO_MORE_GROUPS = 127


class NumberStyle:
    """A locale's conventions for numbers, and whether to group digits (-h)."""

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
        self.human = human
        self._from_environment = False

    @classmethod
    def from_environment(cls, human: bool) -> NumberStyle:
        """The LC_NUMERIC conventions of the environment, read when a number first
        needs them: most commands never do, and the locale module is slow to load."""
        style = cls(human=human)
        style._from_environment = True
        return style

    def _conventions(self) -> None:
        """Reads the environment's conventions once, leaving the process locale as it
        was; an unknown locale leaves C's conventions, as in C."""
        if not self._from_environment:
            return
        self._from_environment = False
        import locale

        previous = locale.setlocale(locale.LC_NUMERIC)
        try:
            locale.setlocale(locale.LC_NUMERIC, "")
            conventions = locale.localeconv()
        except locale.Error:
            return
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
        """printf's %'d: grouped with -h."""
        sign = "-" if number < 0 else ""
        return sign + self.group(str(abs(number)))

    def fixed(self, number: float, places: int) -> str:
        """printf's %'.Nf in this locale: grouped with -h."""
        return self._fixed(number, places, grouped=True)

    def decimal(self, number: float, places: int) -> str:
        """printf's %.Nf in this locale: the locale's decimal point, never grouped."""
        return self._fixed(number, places, grouped=False)

    def _fixed(self, number: float, places: int, *, grouped: bool) -> str:
        text = f"{number:.{places}f}"
        if text[-1:].isalpha():  # inf, nan
            return text
        sign = "-" if text.startswith("-") else ""
        whole, _, fraction = text.lstrip("-").partition(".")
        result = sign + (self.group(whole) if grouped else whole)
        return result + self.decimal_point + fraction if fraction else result
