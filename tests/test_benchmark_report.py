"""The benchmark report (benchmarks/report.py): it runs, it reports. Nothing here is timed."""

import importlib.util
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

BENCHMARKS = Path(__file__).resolve().parents[1] / "benchmarks"
REPORT = BENCHMARKS / "report.py"
ROW_FIELDS = {"benchmark", "ours", "anchor", "theirs", "speedup", "goal", "extra"}


def run_report(cwd, *args):
    return subprocess.run([sys.executable, str(REPORT), *map(str, args)], capture_output=True,
                          text=True, cwd=cwd, timeout=600)


def strict_json(path):
    """The file as JSON, refusing the NaN and Infinity that Python would write and accept."""
    def refuse(constant):
        raise ValueError(f"not JSON: {constant}")
    return json.loads(Path(path).read_text(), parse_constant=refuse)


def test_quick_report_runs_every_benchmark(tmp_path):
    result = run_report(tmp_path, "--quick", "--json", tmp_path / "report.json")
    assert result.returncode == 0, result.stdout + result.stderr
    report = strict_json(tmp_path / "report.json")

    modules = sorted(p.stem for p in BENCHMARKS.glob("bench_*.py"))
    assert report["modules_ran"] == modules and report["failures"] == {}
    assert report["quick"] is True
    assert sorted({row["module"] for row in report["rows"]}) == modules
    for row in report["rows"]:
        assert ROW_FIELDS <= row.keys(), row
        assert row["ours"] > 0, row
        if row["skipped"]:  # an anchor that does not install here
            assert row["theirs"] is None and row["speedup"] is None, row
        else:
            assert row["theirs"] > 0, row
            assert row["speedup"] == pytest.approx(row["theirs"] / row["ours"])
        assert row["benchmark"] in result.stdout
    machine = report["machine"]
    for key in ("cpu_count", "load_average", "numpy", "python", "date"):
        assert machine[key], key


def write_benchmarks(folder, **sources):
    folder.mkdir()
    for name, source in sources.items():
        (folder / f"bench_{name}.py").write_text(textwrap.dedent(source))
    return folder


def test_a_failing_module_is_reported_and_the_others_still_run(tmp_path):
    folder = write_benchmarks(
        tmp_path / "benchmarks",
        broken="""
            def run(quick=False):
                raise RuntimeError("broken on purpose")
            """,
        no_rows="""
            def run(quick=False):
                return [("not", "a", "Result")]
            """,
        ok="""
            from common import Result

            def run(quick=False):
                return [Result("steady", 0.001, "anchor", 0.004, ">= 10x faster"),
                        Result("instant", 0.0, "anchor", 0.004)]
            """)
    result = run_report(tmp_path, "--dir", folder, "--json", tmp_path / "report.json")
    assert result.returncode == 1, result.stdout + result.stderr
    report = strict_json(tmp_path / "report.json")

    assert report["modules_ran"] == ["bench_ok"]
    assert "RuntimeError: broken on purpose" in report["failures"]["bench_broken"]
    assert "not a Result row" in report["failures"]["bench_no_rows"]
    steady, instant = report["rows"]
    assert steady["speedup"] == pytest.approx(4.0) and steady["goal_speedup"] == 10.0
    assert instant["speedup"] is None  # our time 0: no finite ratio
    assert "MISSED" in result.stdout and "broken on purpose" in result.stdout


def test_goals_judged_by_the_benchmark_and_skipped_anchors(tmp_path):
    folder = write_benchmarks(
        tmp_path / "benchmarks",
        judged="""
            from common import Result

            def run(quick=False):
                return [Result("more found", 0.5, "engine", 0.2, "found >= engine's", met=True),
                        Result("fewer found", 0.5, "engine", 0.9, "found >= engine's", met=False),
                        Result("no engine", 0.5, "engine", float("nan"), "found >= engine's",
                               {"found": 3}, skipped="engine does not install here")]
            """)
    result = run_report(tmp_path, "--dir", folder, "--json", tmp_path / "report.json")
    assert result.returncode == 0, result.stdout + result.stderr
    more, fewer, skipped = strict_json(tmp_path / "report.json")["rows"]
    assert (more["met"], fewer["met"], skipped["met"]) == (True, False, None)
    assert more["goal_speedup"] is None and more["speedup"] == pytest.approx(0.4)
    assert skipped["theirs"] is None and skipped["speedup"] is None
    assert skipped["skipped"] == "engine does not install here"
    lines = result.stdout.splitlines()
    assert next(line for line in lines if line.startswith("more found")).endswith(" met")
    assert next(line for line in lines if line.startswith("fewer found")).endswith("MISSED")
    assert next(line for line in lines if line.startswith("no engine")).endswith("skipped")
    assert "no engine (engine): skipped: engine does not install here; {found: 3}" in lines


def test_plot_of_the_speedups(tmp_path):
    pytest.importorskip("matplotlib")
    folder = write_benchmarks(
        tmp_path / "benchmarks",
        ok="""
            from common import Result

            def run(quick=False):
                return [Result("fast", 0.001, "anchor", 0.02, ">= 5x faster"),
                        Result("slow", 0.02, "anchor", 0.001, "<= 1.3x its time"),
                        Result("in words", 0.001, "anchor", 0.001, "comparable")]
            """)
    result = run_report(tmp_path, "--dir", folder, "--plot", tmp_path / "speedups.png")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (tmp_path / "speedups.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


@pytest.fixture(scope="module")
def report_module():
    spec = importlib.util.spec_from_file_location("benchmark_report", REPORT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("goal, least", [
    (">= 10x faster", 10.0),
    (">= 1x (as fast)", 1.0),
    ("within 1.5x (>= 0.67x)", 0.67),
    ("<= 1.3x its time", 1 / 1.3),
    ("comparable", None),
    ("", None),
])
def test_goal_speedup(report_module, goal, least):
    assert report_module.goal_speedup(goal) == (None if least is None else pytest.approx(least))
