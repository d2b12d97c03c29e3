"""The evaluator against the oldest jsonpath-ng release it serves.

The environment holds that release in a folder of its own beside its
site-packages (scripts/lib.sh, install_jsonpath_release); a child interpreter
puts it first on its path and runs test_mapvane_evaluator.py there, so that
the differential test holds the evaluator to that release's own steps.  The
newest release is the installed one, which the suite runs the file against
directly.
"""
import os
import subprocess
import sys

OLDEST = "1.15.0"
HERE = os.path.dirname(os.path.abspath(__file__))
RELEASE_DIR = os.path.join(sys.prefix, f"jsonpath-ng-{OLDEST}")


def test_the_oldest_served_release(tmp_path):
    assert os.path.isdir(os.path.join(RELEASE_DIR, "jsonpath_ng")), (
        f"jsonpath-ng {OLDEST} is not installed in {RELEASE_DIR}: the project's scripts install it "
        "(source scripts/lib.sh && install_jsonpath_release <venv>)")
    env = dict(os.environ, PYTHONPATH=RELEASE_DIR, TAVRIN_EXPECT_JSONPATH_NG=OLDEST,
               TAVRIN_EVALUATOR_EXAMPLES=os.environ.get("TAVRIN_EVALUATOR_EXAMPLES", "120"))
    child = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-W", "ignore::DeprecationWarning",
         "--rootdir", os.path.dirname(os.path.dirname(HERE)), os.path.join(HERE, "test_mapvane_evaluator.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    report = child.stdout[-6000:] + child.stderr[-3000:]
    assert child.returncode == 0, report
    assert " passed" in report and "skipped" not in report.splitlines()[-1], report
