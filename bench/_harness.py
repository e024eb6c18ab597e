"""Ratios against a baseline measured in the same run; never absolute times."""
import timeit


def best(fn, number, repeat=7):
    """Best per-call time of ``fn`` over ``repeat`` runs of ``number`` calls."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def ratio(native, baseline, number=10000, repeat=7):
    # interleave the two so drift of the machine hits both alike
    n = b = float("inf")
    for _ in range(repeat):
        n = min(n, best(native, number, 1))
        b = min(b, best(baseline, number, 1))
    return n / b


class Row:
    def __init__(self, label, value, limit, unit="x"):
        self.label, self.value, self.limit, self.unit = label, value, limit, unit

    @property
    def ok(self):
        return self.value <= self.limit

    def __str__(self):
        mark = "ok  " if self.ok else "MISS"
        return f"{mark} {self.label:<72} {self.value:8.3f}{self.unit} (goal <= {self.limit}{self.unit})"


class Info(Row):
    """A measure shown beside the rows, with no goal to miss."""

    def __init__(self, label, value, unit="x"):
        super().__init__(label, value, float("inf"), unit)

    def __str__(self):
        return f"info {self.label:<72} {self.value:8.3f}{self.unit}"
