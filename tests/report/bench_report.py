#!/usr/bin/python3
"""What the HTML report costs, measured side by side in one run.

1. The whole of vtest.avi tracked with --events, and with --events and
   --report, interleaved REPS times: the ratio of the best and of the median
   wall times.
2. The page of that run and of 10^5 synthetic updates (1000 tracks of 100
   frames): size, time to write it with `report`, and in headless Chromium
   the time until the page has loaded (its script has drawn every view) and
   the time one change of the length filter takes.

    /usr/bin/python3 tests/report/bench_report.py --tool build/tools/pelmora-track [--reps 5]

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
from browser_test import Browser, Page, VTEST  # noqa: E402


def timed(command, folder):
    start = time.perf_counter()
    subprocess.run(command, cwd=folder, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def instructions(command, folder, out):
    subprocess.run(['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out] + command, cwd=folder,
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, OPENCV_FOR_THREADS_NUM='1'))
    with open(out) as f:
        for line in f:
            if line.startswith('totals:') or line.startswith('summary:'):
                return int(line.split()[1])
    raise RuntimeError('no totals in ' + out)


def synthetic_events(path):
    """10^5 updates: a hundred tracks live at a time over a 1920 x 1080 scene, with merges."""
    seed = 12345

    def rand(n):
        nonlocal seed
        seed = (seed * 1664525 + 1013904223) & 0xffffffff
        return (seed >> 8) % n

    at = [[rand(1900), rand(1060)] for _ in range(1000)]
    with open(path, 'w') as f:
        for frame in range(1099):
            for k in range(max(0, frame - 99), min(frame, 999) + 1):
                p = at[k]
                p[0] = min(max(p[0] + rand(7) - 3, 0), 1900)
                p[1] = min(max(p[1] + rand(7) - 3, 0), 1060)
                f.write('{"frame":%d,"time_ns":%d,"event":"update","id":%d,"x":%d,"y":%d,"width":20,"height":20,'
                        '"area":400,"vx":0.0,"vy":0.0,"vx_q16":0,"vy_q16":0}\n' % (frame, frame * 40000000, k + 1,
                                                                                   p[0], p[1]))
            if frame % 10 == 0 and 100 <= frame < 1000:
                f.write('{"frame":%d,"time_ns":%d,"event":"merge","id":%d,"from":[%d,%d]}\n'
                        % (frame, frame * 40000000, frame - 50, frame - 50, frame - 51))


def page_times(browser, path):
    page = Page(browser, 'file://' + path)
    page.url = 'file://' + path
    load = page.js("performance.getEntriesByType('navigation')[0].loadEventEnd")
    tracks = page.js("document.querySelectorAll('#paths path.track').length")
    filter_ms = page.js("""(() => {
      const i = document.getElementById('min-frames');
      const t0 = performance.now();
      i.value = '5'; i.dispatchEvent(new Event('input'));
      const t1 = performance.now();
      i.value = '0'; i.dispatchEvent(new Event('input'));
      return t1 - t0;
    })()""")
    problems = page.problems()
    return load, filter_ms, tracks, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--tool', required=True)
    parser.add_argument('--video', default=VTEST)
    parser.add_argument('--reps', type=int, default=5)
    parser.add_argument('--callgrind', type=int, default=0, metavar='N')
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    folder = tempfile.mkdtemp(prefix='pelmora-report-bench-')
    try:
        events, report = os.path.join(folder, 'v.jsonl'), os.path.join(folder, 'v.html')
        plain = [tool, args.video, '--quiet', '--events', events]
        with_report = plain + ['--report', report]
        timed(plain, folder)  # warm the file cache
        a, b = [], []
        for _ in range(args.reps):
            a.append(timed(plain, folder))
            b.append(timed(with_report, folder))
        print('vtest.avi, %d runs each, interleaved' % args.reps)
        print('  %-28s %8s %8s' % ('', 'best s', 'median s'))
        print('  %-28s %8.3f %8.3f' % ('--events', min(a), statistics.median(a)))
        print('  %-28s %8.3f %8.3f' % ('--events --report', min(b), statistics.median(b)))
        print('  %-28s %8.3f %8.3f' % ('ratio', min(b) / min(a), statistics.median(b) / statistics.median(a)))
        if args.callgrind > 0:
            limit = ['--frames', str(args.callgrind)]
            short = os.path.join(folder, 'short.html')
            ia = instructions(plain + limit, folder, os.path.join(folder, 'cg.plain'))
            ib = instructions(plain + limit + ['--report', short], folder, os.path.join(folder, 'cg.report'))
            print('  instructions, first %d frames: %d and %d, ratio %.4f' % (args.callgrind, ia, ib, ib / ia))

        many_events, many = os.path.join(folder, 'many.jsonl'), os.path.join(folder, 'many.html')
        synthetic_events(many_events)
        write_s = min(timed([tool, 'report', many_events, '-o', many, '--quiet'], folder) for _ in range(3))

        browser = Browser(folder)
        try:
            rows = []
            for name, path in (('vtest.avi run', report), ('10^5 updates', many)):
                load, filter_ms, tracks, problems = page_times(browser, path)
                rows.append((name, os.path.getsize(path), tracks, load, filter_ms, problems))
        finally:
            browser.close()
        print('\npages in headless Chromium')
        print('  %-16s %10s %7s %10s %10s' % ('', 'bytes', 'tracks', 'load ms', 'filter ms'))
        for name, size, tracks, load, filter_ms, problems in rows:
            print('  %-16s %10d %7d %10.0f %10.0f%s' % (name, size, tracks, load, filter_ms,
                                                       '  PROBLEMS: %s' % problems if problems else ''))
        print('  `report` of the 10^5 updates: %.3f s' % write_s)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
