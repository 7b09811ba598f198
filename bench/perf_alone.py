"""How much of a run's wall time one thread works alone, from a perf recording.

    perf record -e cpu-clock -g -o run.data -- COMMAND
    perf script -i run.data -F tid,time,ip,sym,dso | .venv/bin/python bench/perf_alone.py [--bin-ms 2] [--top 20]

scale_bench.py's "alone" reads each thread's CPU clock, which a pool worker
spinning or yielding for its next task advances as much as one that works, so
a stretch where one thread works while the others spin counts there as
parallel. Here each sample is put down as waiting when its innermost frames
are the task scheduler's (libtbb) or a yield, futex wait or the kernel's
scheduler, as work otherwise. The recording is cut in bins of --bin-ms; a
thread works in a bin when most of its samples there are work. Prints the
share of samples spent waiting, the share of bins by the number of threads at
work in them, and, for the bins with one thread at work, what it did: the
frame just under the run's entry (run_fit, run_predict), else the outermost of
the module's frames, else the innermost frame.
"""
import argparse
import collections
import re
import sys

HEAD = re.compile(r"^\s*(\d+)\s+(\d+\.\d+):\s*$")
WAIT = re.compile(r"sched_yield|__schedule|futex|finish_task_switch|do_nanosleep")
ENTRY = re.compile(r"kestrune::bank::run::run_(fit|predict)\b")


def frame_name(line):
    text = re.sub(r"^[0-9a-f]+ ", "", line.strip())
    return re.sub(r" \((/|\[).*$", "", text)


def read_samples(stream):
    samples = []
    tid = None
    when = 0.0
    chain = []

    def flush():
        if tid is None:
            return
        leaf = chain[0] if chain else ""
        waiting = "libtbb" in leaf or any(WAIT.search(f) for f in chain[:6])
        samples.append((when, tid, waiting, chain))

    for line in stream:
        m = HEAD.match(line)
        if m:
            flush()
            tid, when, chain = m.group(1), float(m.group(2)), []
        elif line.strip():
            chain.append(line.strip())
    flush()
    return samples


def what_it_does(chain):
    for j, f in enumerate(chain):
        if ENTRY.search(f) and j > 0:
            return frame_name(chain[j - 1])
    ours = [f for f in chain if "kestrune::" in f]
    if ours:
        return frame_name(ours[-1])
    return frame_name(chain[0]) if chain else "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin-ms", type=float, default=2.0)
    ap.add_argument("--top", type=int, default=20, help="stages listed for the bins with one thread at work")
    ap.add_argument("--within", metavar="FRAME",
                    help="keep only the samples from the first to the last whose chain names FRAME (a regular "
                         "expression), e.g. run_stream: the chunks, without the process's start and end")
    a = ap.parse_args()
    samples = read_samples(sys.stdin)
    if samples and a.within:
        pattern = re.compile(a.within)
        marks = [s[0] for s in samples if any(pattern.search(f) for f in s[3])]
        if not marks:
            sys.exit(f"no sample's chain names {a.within!r}")
        samples = [s for s in samples if marks[0] <= s[0] <= marks[-1]]
    if not samples:
        sys.exit("no samples: was the recording made with -g, and printed with -F tid,time,ip,sym,dso?")
    t0 = min(s[0] for s in samples)
    bins = collections.defaultdict(lambda: collections.defaultdict(lambda: [0, 0]))
    for when, tid, waiting, _ in samples:
        bins[int((when - t0) * 1000 / a.bin_ms)][tid][1 if waiting else 0] += 1
    working = {b: sum(1 for w, s in per.values() if w > s) for b, per in bins.items()}
    hist = collections.Counter(working.values())
    n = len(bins)
    waiting = sum(s[2] for s in samples) / len(samples)
    print(f"{len(samples):,} samples of {len({s[1] for s in samples})} threads in {n:,} bins of {a.bin_ms:g} ms; "
          f"waiting (the scheduler's spin, yields, sleeps): {waiting:.1%} of the samples")
    print("bins by threads at work: " + ", ".join(f"{k}: {hist[k] / n:.1%}" for k in sorted(hist)))
    lone = {b for b, k in working.items() if k == 1}
    print(f"one thread at work: {len(lone) / n:.1%} of the bins; what it does there:")
    what = collections.Counter()
    for when, _, waiting_sample, chain in samples:
        if not waiting_sample and int((when - t0) * 1000 / a.bin_ms) in lone:
            what[what_it_does(chain)[:160]] += 1
    total = sum(what.values()) or 1
    for name, count in what.most_common(a.top):
        print(f"  {count / total:6.1%}  {name}")


if __name__ == "__main__":
    main()
