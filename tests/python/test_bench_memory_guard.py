"""bench/persist_speed.py refuses, before it builds anything, a case whose
children would not fit in the memory available: it once held 11 GB in each of
two children by default, and the kernel killed one."""

import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "persist_speed.py")


@pytest.mark.skipif(not os.path.exists("/proc/meminfo"), reason="the memory available is read from /proc")
@pytest.mark.parametrize("case, flag", [("small", "--small-streams"), ("ridge", "--streams"), ("mix", "--streams")])
def test_a_case_that_cannot_fit_is_refused_before_it_is_built(tmp_path, case, flag):
    # More streams than any machine holds; no child may start (the package
    # path holds no module, so a child would fail otherwise).
    proc = subprocess.run([sys.executable, BENCH, "--pkg", str(tmp_path), "--pkg", str(tmp_path), "--case", case,
                           flag, str(10**12)], capture_output=True, text=True, timeout=60)
    assert proc.returncode != 0
    assert f"--case {case} at 1,000,000,000,000 streams needs about" in proc.stderr, proc.stderr
    assert "(2 builds' children at" in proc.stderr, proc.stderr
    assert "GiB is available now; lower " + flag in proc.stderr, proc.stderr
    assert proc.stdout == ""
