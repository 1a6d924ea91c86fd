#!/usr/bin/python3
"""What the HTML report costs, measured side by side in one run.

1. The whole of vtest.avi tracked with --events, and with --events and
   --report, interleaved REPS times: the ratio of the best and of the median
   wall times, and the peak memory of each.
2. Pages of that run and of synthetic events with 10^4, 10^5 and 10^6
   tracks (mostly speckle of 1 to 3 frames, one in 200 tracks 20 to 200
   frames): size, the time `report` takes and its peak memory, and in
   headless Chromium the time until the page is drawn (navigation start to
   the script's last view) and the median time of a change of the length
   filter (five changes: 0, the default, 3, 50, 0).

    /usr/bin/python3 tests/report/bench_report.py --tool build/tools/pelmora-track [--reps 5] [--most 1000000]

With --callgrind N the first figure is also counted in instructions, over
the first N frames under valgrind (stable on a shared machine; slow).

Everything is written in a temporary folder that is removed at the end.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import Browser, Page, VTEST, synthetic_events  # noqa: E402


def measured(command, folder):
    """Wall seconds and peak resident memory (MB) of one run. GNU time
    measures the memory: a child's own maximum would start at this
    process's size when it was forked."""
    peak = os.path.join(folder, 'peak.txt')
    start = time.perf_counter()
    subprocess.run(['/usr/bin/time', '-f', '%M', '-o', peak] + command, cwd=folder, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    with open(peak) as f:
        return seconds, int(f.read().split()[-1]) / 1024.0


def instructions(command, folder, out):
    subprocess.run(['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out] + command, cwd=folder,
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, OPENCV_FOR_THREADS_NUM='1'))
    with open(out) as f:
        for line in f:
            if line.startswith('totals:') or line.startswith('summary:'):
                return int(line.split()[1])
    raise RuntimeError('no totals in ' + out)


def page_times(browser, path):
    page = Page(browser, 'file://' + path)
    page.url = 'file://' + path
    page.wait_ready(120)
    drawn = float(page.js("document.body.dataset.readyMs"))
    tracks = page.js("window.pelmoraReport.total")
    changes = page.js("""(() => {
      const i = document.getElementById('min-frames'), times = [];
      for (const v of [0, window.pelmoraReport.defaultMin, 3, 50, 0]) {
        const t0 = performance.now();
        i.value = String(v); i.dispatchEvent(new Event('input'));
        times.push(performance.now() - t0);
      }
      return times;
    })()""")
    problems = page.problems()
    page.js("window.close()")
    return drawn, statistics.median(changes), max(changes), tracks, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--tool', required=True)
    parser.add_argument('--video', default=VTEST)
    parser.add_argument('--reps', type=int, default=5)
    parser.add_argument('--most', type=int, default=1000000, help='tracks of the largest synthetic page')
    parser.add_argument('--callgrind', type=int, default=0, metavar='N')
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    folder = tempfile.mkdtemp(prefix='pelmora-report-bench-')
    try:
        events, report = os.path.join(folder, 'v.jsonl'), os.path.join(folder, 'v.html')
        plain = [tool, args.video, '--quiet', '--events', events]
        with_report = plain + ['--report', report]
        measured(plain, folder)  # warm the file cache
        a, b = [], []
        for _ in range(args.reps):
            a.append(measured(plain, folder))
            b.append(measured(with_report, folder))
        wa, wb = [x[0] for x in a], [x[0] for x in b]
        print('vtest.avi, %d runs each, interleaved' % args.reps)
        print('  %-28s %8s %8s %8s' % ('', 'best s', 'median s', 'peak MB'))
        print('  %-28s %8.3f %8.3f %8.1f' % ('--events', min(wa), statistics.median(wa), max(x[1] for x in a)))
        print('  %-28s %8.3f %8.3f %8.1f' % ('--events --report', min(wb), statistics.median(wb), max(x[1] for x in b)))
        print('  %-28s %8.3f %8.3f' % ('ratio', min(wb) / min(wa), statistics.median(wb) / statistics.median(wa)))
        if args.callgrind > 0:
            limit = ['--frames', str(args.callgrind)]
            short = os.path.join(folder, 'short.html')
            ia = instructions(plain + limit, folder, os.path.join(folder, 'cg.plain'))
            ib = instructions(plain + limit + ['--report', short], folder, os.path.join(folder, 'cg.report'))
            print('  instructions, first %d frames: %d and %d, ratio %.4f' % (args.callgrind, ia, ib, ib / ia))

        pages = [('vtest.avi run', report, None, None)]
        for n in sorted({10 ** 4, 10 ** 5, args.most}):
            src, out = os.path.join(folder, 'e%d.jsonl' % n), os.path.join(folder, 'p%d.html' % n)
            synthetic_events(src, n, long_share=200)
            seconds, peak = measured([tool, 'report', src, '-o', out, '--quiet'], folder)
            os.remove(src)
            pages.append(('%d tracks' % n, out, seconds, peak))

        browser = Browser(folder)
        try:
            rows = []
            for name, path, seconds, peak in pages:
                drawn, median, worst, tracks, problems = page_times(browser, path)
                rows.append((name, os.path.getsize(path), tracks, seconds, peak, drawn, median, worst, problems))
        finally:
            browser.close()
        print('\npages: `report` from events, then headless Chromium')
        print('  %-14s %10s %9s %9s %9s %9s %11s %10s' % ('', 'bytes', 'tracks', 'report s', 'peak MB', 'open ms',
                                                          'filter ms', 'worst ms'))
        for name, size, tracks, seconds, peak, drawn, median, worst, problems in rows:
            print('  %-14s %10d %9d %9s %9s %9.0f %11.1f %10.1f%s' % (
                name, size, tracks, '-' if seconds is None else '%.2f' % seconds,
                '-' if peak is None else '%.1f' % peak, drawn, median, worst,
                '  PROBLEMS: %s' % problems if problems else ''))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
