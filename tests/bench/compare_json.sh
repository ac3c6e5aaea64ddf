#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Decodes the same answer bodies with Python's json.loads and with bench_json, in turns of one
# peer after the other, and prints the medians of the turns side by side (CPU time per decode).
#
#   tests/bench/compare_json.sh BENCH_JSON [TURNS]
set -euo pipefail

bench=${1:?usage: compare_json.sh BENCH_JSON [TURNS]}
turns=${2:-5}
command -v python3 >/dev/null || { echo "compare_json.sh needs python3" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --kiv_write_bodies="$work"

# The benchmarks that decode each body, and the body's name.
cases=(
  "names-10000 BM_NamesIntoVector/10000 BM_NamesIntoView/10000 BM_NamesIntoJSON/10000 BM_NamesIntoVectorReference/10000 BM_NamesCopyOfVector/10000"
  "names-1000000 BM_NamesIntoVector/1000000 BM_NamesIntoView/1000000 BM_NamesIntoJSON/1000000 BM_NamesIntoVectorReference/1000000 BM_NamesCopyOfVector/1000000"
  "objects-10000 BM_ObjectsIntoJSON/10000 BM_ObjectsIntoStructs/10000 BM_ObjectsIntoJSONReference/10000 BM_ObjectsIntoStructsReference/10000 BM_ObjectsCopyOfJSON/10000"
)
filter=$(printf '%s\n' "${cases[@]}" | cut -d' ' -f2- | tr ' ' '\n' | sed 's/$/$/' | paste -sd'|')

# One turn of Python: CPU milliseconds per json.loads of each body, as "body ms" lines. Each
# body is decoded for at least 0.3 s (and at least 3 times), as the benchmarks run.
python_turn() {
  python3 - "$work" <<'PY'
import json, sys, time
for name in ["names-10000", "names-1000000", "objects-10000"]:
    with open(f"{sys.argv[1]}/{name}.json", "rb") as f:
        body = f.read().decode()
    runs, start = 0, time.process_time()
    while runs < 3 or time.process_time() - start < 0.3:
        json.loads(body)
        runs += 1
    print(name, (time.process_time() - start) * 1000 / runs)
PY
}

# One turn of bench_json: "benchmark ms" lines, CPU time per decode.
bench_turn() {
  "$bench" --benchmark_filter="$filter" --benchmark_min_time=0.3 --benchmark_format=json \
    2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    print(b["name"], b["cpu_time"] * scale)'
}

for ((i = 1; i <= turns; i++)); do
  python_turn >>"$work/python.txt"
  bench_turn >>"$work/bench.txt"
done

python3 - "$work" "$turns" "${cases[@]}" <<'PY'
import statistics, sys
work, turns, cases = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def read(path):
    seen = {}
    for line in open(path):
        name, ms = line.split()
        seen.setdefault(name, []).append(float(ms))
    return seen
py, ours = read(f"{work}/python.txt"), read(f"{work}/bench.txt")
def show(values):
    m = statistics.median(values)
    return f"{m:10.3f} ms  ({min(values):.3f}-{max(values):.3f})"
print(f"CPU time per decode, median of {turns} alternating turns (range)")
for case in cases:
    body, *benchmarks = case.split()
    print(f"{body}")
    print(f"  {'python3 json.loads':38} {show(py[body])}")
    for b in benchmarks:
        ratio = statistics.median(ours[b]) / statistics.median(py[body])
        print(f"  {b:38} {show(ours[b])}  {ratio:5.2f}x json.loads")
PY
