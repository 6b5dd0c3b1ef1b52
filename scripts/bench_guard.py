#!/usr/bin/env python3
"""Guards the benchmark ratios of bench/bounds.txt.

  bench_guard.py run BOUNDS PROGRAM
      Runs PROGRAM once, briefly, on the benchmarks its rows name and checks each ratio it prints
      (the wall figure) against the row's bound. A ratio over its bound is measured once more, for
      longer, before it fails; one over its goal but within its bound is a warning. A ratio the program
      does not print fails. Exits 1 on a failure.

  bench_guard.py references BOUNDS LOG...
      Sets each row's reference to the median of the ratios the guard logs measured for it, and its
      bound to three times that, rewriting BOUNDS in place.
"""

import os
import re
import statistics
import subprocess
import sys

# Short runs: the heavy fixtures, not the timed loops, set how long a bench takes.
RUN_FLAGS = ["--benchmark_min_time=0.05", "--benchmark_repetitions=3"]
# A ratio over its bound is measured once more, longer, so that one loaded moment does not fail it.
AGAIN_FLAGS = ["--benchmark_min_time=0.2", "--benchmark_repetitions=5"]
COMMON_FLAGS = ["--benchmark_enable_random_interleaving=true", "--benchmark_color=false"]
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
RATIO = re.compile(r"^ratio (\S+) / (\S+) = (\S+) \(cpu (\S+)\)$")
MEASURED = re.compile(r"bench-guard: \w+ (\S+) (\S+) / (\S+) = (\S+) ")
BOUND_FACTOR = 3.0


class Row:
    def __init__(self, fields):
        self.program, self.ours, self.base = fields[0], fields[1], fields[2]
        self.goal = None if fields[3] == "-" else float(fields[3])
        self.reference = float(fields[4])
        self.bound = float(fields[5])

    @property
    def name(self):
        return f"{self.ours} / {self.base}"


def read_bounds(path):
    """The rows of the bounds file, with the text of the file's lines for rewriting it."""
    rows, lines = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            lines.append(line)
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) != 6:
                sys.exit(f"bench-guard: {path}: a row needs six fields: {line.strip()}")
            rows.append((len(lines) - 1, Row(fields)))
    return rows, lines


def measure(program, names, flags):
    """The wall ratios one run of the program prints, by ratio name, and its whole output."""
    pattern = "^(" + "|".join(re.escape(n) for n in sorted(names)) + ")$"
    done = subprocess.run([program, "--benchmark_filter=" + pattern, *flags, *COMMON_FLAGS], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace")
    output = ANSI.sub("", done.stdout)
    ratios = {}
    for line in output.splitlines():
        m = RATIO.match(line.strip())
        if m:
            ratios[f"{m.group(1)} / {m.group(2)}"] = float(m.group(3))
    return ratios, output, done.returncode


def report(line):
    """A line for the console, and for the run's summary where scripts/bench_guard.sh keeps one."""
    print(line)
    log = os.environ.get("MORVELLAN_BENCH_GUARD_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def describe(row, value):
    goal = "-" if row.goal is None else f"{row.goal:g}"
    return (f"{row.program} {row.name} = {value:.4g} (goal {goal}, reference {row.reference:.4g}, "
            f"bound {row.bound:.4g})")


def run(bounds, program):
    name = os.path.basename(program)
    rows = [row for _, row in read_bounds(bounds)[0] if row.program == name]
    if not rows:
        report(f"bench-guard: {name} has no rows in {bounds}")
        return 0
    names = {n for row in rows for n in (row.ours, row.base)}
    ratios, output, code = measure(program, names, RUN_FLAGS)
    over = [row for row in rows if row.name in ratios and ratios[row.name] > row.bound]
    if over:
        again, again_output, _ = measure(program, {n for row in over for n in (row.ours, row.base)}, AGAIN_FLAGS)
        output += "\n--- measured again ---\n" + again_output
        for row in over:
            if row.name in again:
                ratios[row.name] = again[row.name]
    failed = code != 0
    if code != 0:
        report(f"bench-guard: FAIL {name} exited with code {code}")
    for row in rows:
        value = ratios.get(row.name)
        if value is None:
            failed = True
            report(f"bench-guard: FAIL {row.program} {row.name} was not printed")
        elif value > row.bound:
            failed = True
            report(f"bench-guard: FAIL {describe(row, value)}: over its bound twice")
        elif row.goal is not None and value > row.goal:
            report(f"bench-guard: warn {describe(row, value)}: over its goal")
        else:
            report(f"bench-guard: ok {describe(row, value)}")
    if failed:
        print(f"--- output of {name} ---\n{output}")
    return 1 if failed else 0


def references(bounds, logs):
    measured = {}
    for log in logs:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                # ctest -V puts "<test number>: " before each line.
                m = MEASURED.search(ANSI.sub("", line.strip()))
                if m:
                    measured.setdefault((m.group(1), f"{m.group(2)} / {m.group(3)}"), []).append(float(m.group(4)))
    rows, lines = read_bounds(bounds)
    fields = {}
    for index, row in rows:
        values = measured.get((row.program, row.name))
        if values:
            row.reference = statistics.median(values)
            row.bound = row.reference * BOUND_FACTOR
        else:
            print(f"bench-guard: no measure of {row.program} {row.name}; its row is kept")
        goal = "-" if row.goal is None else f"{row.goal:g}"
        fields[index] = [row.program, row.ours, row.base, goal, f"{row.reference:.3g}", f"{row.bound:.3g}"]
    # Aligned columns, so that the file reads as a table.
    widths = [max(len(f[i]) for f in fields.values()) for i in range(6)]
    for index, f in fields.items():
        lines[index] = " ".join(text.ljust(width) for text, width in zip(f, widths)).rstrip() + "\n"
    with open(bounds, "w", encoding="utf-8") as f:
        f.writelines(lines)
    return 0


def main(argv):
    if len(argv) == 3 and argv[0] == "run":
        return run(argv[1], argv[2])
    if len(argv) >= 3 and argv[0] == "references":
        return references(argv[1], argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
