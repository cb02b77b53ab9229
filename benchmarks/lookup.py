"""What finding one entry by name and decoding it cost, as ratios.

- kelvo.lookup(name) against filter(name) for a leaf (the same three kernel calls;
  expected about 1) and for a node (lookup makes three calls, filter walks the whole
  subtree);
- kelvo.lookup() of a name the kernel does not have: its kernel calls (expected 1);
- kelvo.decode() of a cached value against reading the cached value (the price of
  decoding by format text, per format).

Run: python benchmarks/lookup.py
"""

from __future__ import annotations

import timeit

import kelvo
import kelvo.sim as sim

REPEATS = 7


def best(action, number: int) -> float:
    """Best mean seconds per call of `action` over REPEATS runs of `number` calls."""
    return min(timeit.repeat(action, number=number, repeat=REPEATS)) / number


def calls_of(action) -> int:
    before = sim.calls()
    action()
    after = sim.calls()
    return sum(after[op] - before[op] for op in after)


def compare_lookup() -> None:
    for name, number in (("kern.maxfiles", 5000), ("kern.ipc", 200), ("net.inet.tcp", 20)):
        looked_up = best(lambda: kelvo.lookup(name), number)
        listed = best(lambda: kelvo.filter(name), number)
        print(
            f"{name:>14}: lookup {looked_up * 1e6:8.2f} us, {calls_of(lambda: kelvo.lookup(name))} "
            f"calls; filter {listed * 1e6:9.2f} us, {calls_of(lambda: kelvo.filter(name))} calls; "
            f"filter/lookup {listed / looked_up:7.2f}"
        )
    missing = calls_of(lambda: kelvo.lookup("no.such.name"))
    print(f"kernel calls for an unknown name: {missing} (expected 1)")


def compare_decode() -> None:
    for name in (
        "kern.maxfiles",
        "kern.ostype",
        "dev.cpu.0.temperature",
        "kern.boottime",
        "vm.loadavg",
        "vm.vmtotal",
        "hw.pagesizes",
        "kern.ipc.tls.enable",
    ):
        obj = kelvo.lookup(name)
        obj.value  # fetched once; both sides below read the cache
        plain = best(lambda: obj.value, 20000)
        decoded = best(lambda: kelvo.decode(obj), 20000)
        print(
            f"{name:>22}: decode {decoded * 1e6:6.2f} us, cached value {plain * 1e6:6.3f} us, "
            f"decode/value {decoded / plain:6.1f}"
        )


def main() -> None:
    sim.reset()
    compare_lookup()
    compare_decode()
    sim.reset()


if __name__ == "__main__":
    main()
