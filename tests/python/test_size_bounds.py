"""Bounded sizes: a spec whose sizes ask for more memory than the machine has
is refused alike by every spec function and by ModelBank, before anything is
allocated; an allocation that still fails is a MemoryError saying what it
was allocating; long input is shortened in messages.

The reproductions run in a child process under an address-space limit, so a
regression fails the test instead of exhausting the machine."""

import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

import kestrune._kestrune as kr

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))
PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
GIB_TEXT = f"{PHYSICAL / 2**30:.1f} GiB"


def run_child(code, stdin="", memory_mb=1536, timeout=120):
    """Runs `code` (with `stdin`) in a child with the address space capped (not
    under AddressSanitizer, which reserves far more address space than it uses)
    and returns its last stdout line as JSON."""

    def limit():
        if not SANITIZED:
            cap = memory_mb * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, preexec_fn=limit,
                          input=stdin)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Each spec through every spec function and ModelBank, in the child.
CALL_ALL = """
import json, sys
import kestrune._kestrune as kr
calls = [("validate_spec", kr.validate_spec), ("spec_output_fields", kr.spec_output_fields),
         ("spec_output_index", kr.spec_output_index), ("spec_coef_fields", kr.spec_coef_fields),
         ("ModelBank", lambda t: kr.ModelBank("[" + t + "]"))]
out = []
for text in json.loads(sys.stdin.read()):
    row = []
    for name, fn in calls:
        try:
            fn(text)
            row.append([name, "ok", ""])
        except Exception as e:
            row.append([name, type(e).__name__, str(e)])
    out.append(row)
print(json.dumps(out))
"""

HMM_2_63 = ('{"name":"m","model":{"type":"hmm","k":9223372036854775808,"precision_prior":1},'
            '"features":["x"],"halflife":10}')
HMM_2_32 = ('{"name":"m","model":{"type":"hmm","k":4294967295,"precision_prior":1},'
            '"features":["x"],"halflife":10}')
KMEANS_2_31 = '{"name":"m","model":{"type":"kmeans","k":2147483648},"features":["a"],"halflife":10}'
MANY_FEATURES = json.dumps({"name": "m", "model": {"type": "ew_cov", "stats": ["cov", "corr"]},
                            "features": [f"f{i}" for i in range(400000)], "halflife": 10})

OVERSIZED = [
    (HMM_2_63, "hmm k = 9223372036854775808 needs"),
    (HMM_2_32, "hmm k = 4294967295 needs"),
    (KMEANS_2_31, "kmeans k = 2147483648 needs"),
    (MANY_FEATURES, "ew_cov over 400000 features needs"),
]


def test_oversized_specs_are_refused_alike_everywhere():
    rows = run_child(CALL_ALL, json.dumps([text for text, _ in OVERSIZED]))
    for (_, what), row in zip(OVERSIZED, rows):
        want = (f'spec "m": {what} more memory than this machine has ({GIB_TEXT}); '
                "use smaller sizes")
        assert row == [[name, "ValueError", want] for name, _, _ in row]


def test_a_failed_allocation_says_what_it_was_allocating():
    # A coefficient table the machine could hold but the child's limit cannot:
    # half the machine's memory by the size bound's own estimate.
    if PHYSICAL < 8 * 2**30:
        pytest.skip("needs a machine of 8 GiB or more")
    if SANITIZED:
        pytest.skip("the sanitizer's operator new stops the process instead of throwing")
    k = PHYSICAL // 2 // 288
    text = json.dumps({"name": "m", "model": {"type": "kmeans", "k": k}, "features": ["a"],
                       "halflife": 10})
    (row,) = run_child(CALL_ALL, json.dumps([text]))
    got = {name: (kind, msg) for name, kind, msg in row}
    assert got["validate_spec"] == ("ok", "")
    assert got["spec_coef_fields"] == (
        "MemoryError", 'out of memory while allocating the coefficient fields of spec "m"')


def test_parse_duration_quotes_long_input_shortened():
    text = "1" * 2_000_000 + "x" * 2_000_000
    with pytest.raises(ValueError) as e:
        kr.parse_duration(text)
    msg = str(e.value)
    assert len(msg) < 1000
    assert msg.startswith('"' + "1" * 100 + "\u2026" + "x" * 100 + '" is not a duration: ')
    # The digit run a reason repeats is shortened the same way.
    with pytest.raises(ValueError) as e:
        kr.parse_duration("9" * 1_000_000)
    assert len(str(e.value)) < 1500
    assert str(e.value).endswith("9" * 100 + "\u2026" + "9" * 100 + " is too large")


def test_short_input_is_quoted_whole():
    with pytest.raises(ValueError) as e:
        kr.parse_duration("5 parsecs")
    assert str(e.value).startswith('"5 parsecs" is not a duration')
