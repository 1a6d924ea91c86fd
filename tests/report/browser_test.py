#!/usr/bin/python3
"""The HTML report in a real browser.

Runs pelmora-track with --report on the demo scene (with two lines and a
zone to count on) and on the whole of vtest.avi, and `report` on 20 000
synthetic tracks, opens each page in headless Chromium from its file URL
(driven over the DevTools protocol on a pipe) and checks what a person would
see: no console error, no request beyond the file; the default view shows
exactly the tracks of a second or more and the count line says how many are
hidden; at that filter, at 0 (every track back) and between, the shown
tracks, the table, the links between the shown ones, and a timeline of
packed rows (no two tracks of a row overlap in time) within its bound
height; a shown track drawn in its colour, a hidden one faint and only with
the faint context; the counts of the lines and zones and each track's
crossings; on a scene crowded with lines through one point and a long name,
labels that do not overlap and names that stay clear of the counts; highlight across the views, picking on the scene, table sorting
and rows added on scrolling; a DOM that does not grow with the tracks; and
screenshots that are not blank.

Exit status 0 when every check passes, 1 otherwise, 77 when Chromium is
missing. Everything is written inside one temporary folder, removed at the
end; --keep DIR copies the pages and screenshots to DIR first.
"""
import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = '/usr/bin/chromium'
VTEST = '/usr/share/doc/opencv-doc/examples/data/vtest.avi'
SKIP = 77


class Failure(Exception):
    pass


class Browser:
    """Headless Chromium with the DevTools protocol on fds 3 and 4."""

    def __init__(self, folder):
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()
        profile = os.path.join(folder, 'profile')
        os.mkdir(profile)
        args = [CHROMIUM, '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--user-data-dir=' + profile, '--remote-debugging-pipe', '--window-size=1280,1700',
                '--hide-scrollbars']
        if os.geteuid() == 0:
            args.append('--no-sandbox')  # Chromium refuses to run as root with its sandbox
        args.append('about:blank')

        def wire():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self._log = open(os.path.join(folder, 'chromium.log'), 'wb')
        self._process = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=wire, stdin=subprocess.DEVNULL,
                                         stdout=self._log, stderr=self._log, cwd=folder)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._buffer = b''
        self._next_id = 0
        self.events = []

    def close(self):
        try:
            self.call('Browser.close')
        except Exception:
            pass
        try:
            self._process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        for fd in (self._to_chrome, self._from_chrome):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()

    def _receive(self, deadline):
        while b'\0' not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure('Chromium did not answer')
            ready, _, _ = select.select([self._from_chrome], [], [], left)
            if ready:
                chunk = os.read(self._from_chrome, 1 << 20)
                if not chunk:
                    raise Failure('Chromium closed the pipe')
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b'\0', 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, patience=60):
        self._next_id += 1
        message = {'id': self._next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        os.write(self._to_chrome, json.dumps(message).encode() + b'\0')
        deadline = time.monotonic() + patience
        while True:
            reply = self._receive(deadline)
            if reply.get('id') == self._next_id:
                if 'error' in reply:
                    raise Failure('%s: %s' % (method, reply['error']))
                return reply.get('result', {})
            self.events.append(reply)

    def wait_for(self, method, session, patience=60):
        deadline = time.monotonic() + patience
        for i, e in enumerate(self.events):
            if e.get('method') == method and e.get('sessionId') == session:
                del self.events[i]
                return e
        while True:
            e = self._receive(deadline)
            if e.get('method') == method and e.get('sessionId') == session:
                return e
            self.events.append(e)


class Page:
    def __init__(self, browser, url):
        self.browser = browser
        target = browser.call('Target.createTarget', {'url': 'about:blank'})['targetId']
        self.session = browser.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        for domain in ('Runtime', 'Log', 'Page', 'Network'):
            browser.call(domain + '.enable', session=self.session)
        browser.call('Page.navigate', {'url': url}, self.session)
        browser.wait_for('Page.loadEventFired', self.session)

    def wait_ready(self, patience=60):
        """The page draws once its background picture is decoded, maybe after the load event."""
        deadline = time.monotonic() + patience
        while self.js("document.body.dataset.ready") != '1':
            if time.monotonic() > deadline:
                raise Failure('the page did not finish drawing')
            time.sleep(0.05)

    def js(self, expression):
        result = self.browser.call('Runtime.evaluate', {'expression': expression, 'returnByValue': True},
                                   self.session)
        if 'exceptionDetails' in result:
            raise Failure('script failed: %s' % result['exceptionDetails'])
        return result['result'].get('value')

    def problems(self):
        """Console errors, uncaught exceptions and requests beyond the page itself."""
        found = []
        for e in self.browser.events:
            if e.get('sessionId') != self.session:
                continue
            method, p = e.get('method'), e.get('params', {})
            if method == 'Runtime.exceptionThrown':
                found.append('exception: %s' % p['exceptionDetails'].get('text'))
            elif method == 'Runtime.consoleAPICalled' and p.get('type') in ('error', 'assert', 'warning'):
                found.append('console %s: %s' % (p['type'], [a.get('value') for a in p.get('args', [])]))
            elif method == 'Log.entryAdded' and p['entry'].get('level') == 'error':
                found.append('log: %s' % p['entry'].get('text'))
            elif method == 'Network.requestWillBeSent':
                url = p['request']['url']
                if not (url.startswith('data:') or url == self.url):
                    found.append('request: %s' % url[:120])
        return found

    def screenshot(self, path):
        import base64
        shot = self.browser.call('Page.captureScreenshot', {'format': 'png', 'captureBeyondViewport': True},
                                 self.session)
        with open(path, 'wb') as f:
            f.write(base64.b64decode(shot['data']))


def run_tool(tool, args, folder):
    r = subprocess.run([tool] + args, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure('pelmora-track %s: exit %d\n%s' % (' '.join(args), r.returncode, r.stderr))
    return r


def read_events(path):
    """The scene (with the events' frame rate), the tracks (id -> number of
    updates), their box centres and the links of a JSON Lines file."""
    scene, frames, centres, links, ends = {'counted': []}, {}, {}, set(), []
    with open(path) as f:
        for line in f:
            e = json.loads(line)
            if e['event'] == 'scene':
                scene.update(e)
                continue
            ends[1:] = [(e['frame'], e['time_ns'])]
            if len(ends) == 1:
                ends.append(ends[0])
            if e['event'] in ('cross', 'enter', 'exit'):
                scene['counted'].append(e)
                continue
            frames.setdefault(e['id'], 0)
            if e['event'] == 'update':
                frames[e['id']] += 1
                centres.setdefault(e['id'], []).append((e['x'] + e['width'] // 2, e['y'] + e['height'] // 2))
            for other in e.get('from', []):
                frames.setdefault(other, 0)
                if other != e['id']:
                    links.add(('merge', e['frame'], other, e['id']))
            for other in e.get('into', []):
                frames.setdefault(other, 0)
                if other != e['id']:
                    links.add(('split', e['frame'], e['id'], other))
    (f0, t0), (f1, t1) = ends or [(0, 0), (0, 0)]
    scene['fps'] = (f1 - f0) / ((t1 - t0) / 1e9) if f1 > f0 and t1 > t0 else 10
    return scene, frames, centres, links


# The timeline never grows past this (its rows share 480 px).
TIMELINE_BOUND = 18 + 480 + 6 + 1

PROBE = r'''(() => {
  const r = window.pelmoraReport;
  return {
    ready: document.body.dataset.ready === '1',
    defaultMin: r.defaultMin,
    total: r.total,
    shown: r.shownIds(),
    countLine: document.getElementById('shown').textContent,
    links: r.links(),
    allLinks: r.allLinks(),
    rows: r.rows(),
    timelineHeight: r.timelineHeight(),
    timelineCss: document.getElementById('timeline').getBoundingClientRect().height,
    tableIds: Array.from(document.querySelectorAll('#longest tbody tr')).map((r) => Number(r.dataset.id)),
    elements: document.getElementsByTagName('*').length,
    summary: Object.fromEntries(Array.from(document.querySelectorAll('#summary dt')).map((dt) =>
      [dt.textContent, dt.nextElementSibling.textContent])),
    runText: document.getElementById('run-info').textContent,
    background: document.getElementById('background').textContent.trim().startsWith('data:image/'),
  };
})()'''


def set_filter(page, value):
    page.js("(() => { const i = document.getElementById('min-frames'); i.value = '%d';"
            " i.dispatchEvent(new Event('input')); })()" % value)


def set_faint(page, on):
    page.js("(() => { const f = document.getElementById('faint'); f.checked = %s;"
            " f.dispatchEvent(new Event('change')); })()" % ('true' if on else 'false'))


def count_line(shown, total, minimum):
    text = 'showing {:,} of {:,} tracks'.format(shown, total)
    if total > shown:
        text += '; {:,} shorter than {:,} frame{} hidden'.format(total - shown, minimum, '' if minimum == 1 else 's')
    return text


def lone_point(track, centres, shown, reach):
    """A point of `track` farther than `reach` from every point of the other tracks in `shown`, or None."""
    others = [p for t in shown if t != track for p in centres.get(t, [])]
    for x, y in centres.get(track, [])[1:-1] or centres.get(track, []):  # the ends carry marks
        if all((x - a) ** 2 + (y - b) ** 2 > reach * reach for a, b in others):
            return x, y
    return None


def check_views(page, frames, expect, minimum):
    """The views against the tracks with at least `minimum` frames."""
    set_filter(page, minimum)
    q = page.js(PROBE)
    keep = sorted(i for i, n in frames.items() if n >= minimum)
    expect(sorted(q['shown']) == keep,
           'filter %d: shows %d tracks, the events give %d' % (minimum, len(q['shown']), len(keep)))
    expect(q['countLine'] == count_line(len(keep), len(frames), minimum),
           'filter %d: the count line says %r' % (minimum, q['countLine']))
    expect(set(q['tableIds']) <= set(keep) and len(q['tableIds']) == min(100, len(keep)),
           'filter %d: the table lists %d rows' % (minimum, len(q['tableIds'])))
    all_links = {tuple(l) for l in q['allLinks']}
    expect({tuple(l) for l in q['links']} == {l for l in all_links if l[2] in keep and l[3] in keep},
           'filter %d: links drawn to hidden tracks, or shown links missing' % minimum)
    expect(0 < q['timelineHeight'] <= TIMELINE_BOUND and abs(q['timelineCss'] - q['timelineHeight']) < 1,
           'filter %d: the timeline is %s px high (bound %d)' % (minimum, q['timelineHeight'], TIMELINE_BOUND))
    # Packed rows: every shown track has one, and no two tracks of a row overlap in time.
    rows = page.js('(() => { const r = window.pelmoraReport; return [%s].map((t) => r.rowOf(t)); })()'
                   % ','.join(str(i) for i in keep))
    expect(all(rows), 'filter %d: a shown track has no timeline row' % minimum)
    by_row = {}
    for r in rows:
        if r:
            by_row.setdefault(r['row'], []).append((r['x0'], r['x1']))
    overlaps = [r for r, spans in by_row.items() if any(b[0] < a[1] for a, b in zip(sorted(spans), sorted(spans)[1:]))]
    expect(not overlaps, 'filter %d: rows %s hold tracks that overlap in time' % (minimum, overlaps[:5]))
    expect(q['rows'] == len(by_row), 'filter %d: %d rows, %d used' % (minimum, q['rows'], len(by_row)))
    return q


def css_rgb(text):
    return [int(float(v)) for v in text[text.index('(') + 1:-1].split(',')[:3]]


def check_counting(page, scene, centres, shown, expect):
    """Lines and zones: the counts table says what the events count, each
    shown track carries its own counting events, and the lines are drawn."""
    counts = {}
    for e in scene['counted']:
        name = e.get('line', e.get('zone'))
        way = e.get('direction', e['event'])
        counts.setdefault(name, [0, 0])[0 if way in ('in', 'enter') else 1] += 1
    table = page.js("Array.from(document.querySelectorAll('#counts tbody tr')).map((r) =>"
                    " Array.from(r.cells).map((c) => c.textContent))")
    names = [s['name'] for s in scene.get('lines', []) + scene.get('zones', [])]
    expect([row[0].split(' (')[0] for row in table] == names, 'counts table rows %s, the scene names %s' % (table, names))
    for row in table:
        name = row[0].split(' (')[0]
        expect([int(row[1].replace(',', '')), int(row[2].replace(',', ''))] == counts.get(name, [0, 0]),
               'counts of %s: table %s, events %s' % (name, row[1:3], counts.get(name, [0, 0])))
    expect(sum(sum(c) for c in counts.values()) > 0, 'the events count nothing: the check needs a crossing')
    for t in shown:
        mine = sorted((e['frame'], e.get('line', e.get('zone'))) for e in scene['counted'] if e['id'] == t)
        marks = page.js("(() => { const r = window.pelmoraReport, names = r.shapes().map((s) => s.name);"
                        " return r.countedOf(%d).map((c) => [c[0], names[c[1]]]); })()" % t)
        expect(sorted(tuple(m) for m in marks) == mine, 'track %d marks %s, its events %s' % (t, marks, mine))
    # A point of each line away from every track shows the line's colour (#fde047).
    for line in scene.get('lines', []):
        (x0, y0), (x1, y1) = line['points']
        spots = [(x0 + (x1 - x0) * k / 40, y0 + (y1 - y0) * k / 40) for k in range(1, 40)]
        far = [p for p in spots if all((p[0] - a) ** 2 + (p[1] - b) ** 2 > 100 for pts in centres.values() for a, b in pts)]
        expect(far, 'line %s: no point away from the tracks' % line['name'])
        if far:
            colour = page.js('window.pelmoraReport.scenePixel(%f, %f)' % far[len(far) // 2])
            expect(colour[0] > 200 and colour[1] > 180 and colour[2] < 140,
                   'line %s is drawn %s at %s' % (line['name'], colour, far[len(far) // 2]))


def check_page(page, scene, frames, centres, links, version, shots, problems, label):
    def expect(ok, what):
        if not ok:
            problems.append('%s: %s' % (label, what))

    p = page.js(PROBE)
    expect(p['ready'], 'the script did not finish')
    expect(p['total'] == len(frames), '%d tracks in the page for %d in the events' % (p['total'], len(frames)))
    expect(p['summary'].get('Tracks started') == '{:,}'.format(len(frames)),
           'summary says %s tracks' % p['summary'].get('Tracks started'))
    expect(version in p['runText'], 'the tool version %r is not in the run section' % version)
    expect(p['background'], 'no background picture in the page')
    expect({tuple(l) for l in p['allLinks']} == links,
           'links %s, the events give %s' % (sorted(p['allLinks'])[:6], sorted(links)[:6]))
    # The default view: tracks of a second or more (never more than the
    # longest one), and the count line says how many are hidden.
    want = min(max(1, round(scene['fps'])), max(frames.values()))
    expect(p['defaultMin'] == want, 'the default filter is %s, one second is %d frames' % (p['defaultMin'], want))
    keep = sorted(i for i, n in frames.items() if n >= want)
    expect(sorted(p['shown']) == keep, 'the default view shows %d tracks, %d pass' % (len(p['shown']), len(keep)))
    expect(p['countLine'] == count_line(len(keep), len(frames), want), 'the count line says %r' % p['countLine'])

    # Drawn as the views say: a shown track's point has its colour; a
    # hidden track's point away from the shown ones is lighter with the
    # faint context than without.
    longest = max(frames, key=lambda i: (frames[i], -i))
    at = lone_point(longest, centres, keep, 8)
    swatch = page.js('''(() => { const s = document.querySelector('#longest tr[data-id="%d"] .swatch');
      return s ? getComputedStyle(s).backgroundColor : null; })()''' % longest)
    expect(at is not None and swatch is not None, 'no lone point or table row of track %d' % longest)
    if at and swatch:
        drawn, colour = page.js('window.pelmoraReport.scenePixel(%d, %d)' % at), css_rgb(swatch)
        expect(max(abs(a - b) for a, b in zip(drawn, colour)) <= 40,
               'track %d is drawn %s at %s, its colour is %s' % (longest, drawn, at, colour))
    hidden = [i for i, n in frames.items() if 0 < n < want]
    spot = next((pt for pt in (lone_point(i, centres, keep, 10) for i in hidden[:200]) if pt), None)
    expect(not hidden or spot, 'no hidden track away from the shown ones')
    if spot:
        faint = page.js('window.pelmoraReport.scenePixel(%d, %d)' % spot)
        set_faint(page, False)
        plain = page.js('window.pelmoraReport.scenePixel(%d, %d)' % spot)
        set_faint(page, True)
        expect(sum(faint) > sum(plain) + 20, 'a hidden track is not drawn faintly at %s: %s, %s without' % (spot, faint, plain))
    if scene.get('lines') or scene.get('zones'):
        check_counting(page, scene, centres, keep, expect)
    page.screenshot(shots[1])

    # Every view at the default, at 0 (every track back) and between.
    lengths = sorted(set(frames.values()))
    for minimum in sorted({want, 0, lengths[1] if len(lengths) > 1 else 0}):
        check_views(page, frames, expect, minimum)
    set_filter(page, 0)
    page.screenshot(shots[0])

    # Highlight: hovering a timeline row lights the same track in the
    # table; a click on a table row keeps it; Esc lets go.
    lit = page.js(r'''(() => {
      const r = window.pelmoraReport, [x, y] = r.timelinePoint(%d), tl = document.getElementById('timeline');
      tl.dispatchEvent(new MouseEvent('mousemove', {bubbles: true, clientX: x, clientY: y}));
      const on = (sel) => { const e = document.querySelector(sel); return !!e && e.classList.contains('hl'); };
      const out = [r.focusId(), on('#longest tr[data-id="%d"]')];
      tl.dispatchEvent(new MouseEvent('mouseleave', {bubbles: true}));
      out.push(r.focusId(), document.querySelectorAll('.hl').length);
      document.querySelector('#longest tr[data-id="%d"]').dispatchEvent(new MouseEvent('click', {bubbles: true}));
      out.push(r.focusId());
      document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));
      out.push(r.focusId());
      return out;
    })()''' % ((longest,) * 3))
    expect(lit[0] == longest and lit[1], 'hovering the row of track %d lights %s (table row lit: %s)' % (longest, lit[0], lit[1]))
    expect(lit[2] is None and lit[3] == 0, 'the highlight stays after the pointer leaves: %s' % lit)
    expect(lit[4] == longest and lit[5] is None, 'a click on the table row keeps %s, Esc leaves %s' % (lit[4], lit[5]))

    # A click on the scene keeps the track with the point nearest to it:
    # here a point of the longest track, in the scene's own coordinates.
    px, py = centres[longest][len(centres[longest]) // 2]
    picked = page.js(r'''(() => {
      const r = window.pelmoraReport, [x, y] = r.clientPoint(%d, %d);
      document.getElementById('scene').dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: x, clientY: y}));
      const t = r.focusId();
      document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));
      return t;
    })()''' % (px, py))
    nearest = min((cx - px) ** 2 + (cy - py) ** 2 for pts in centres.values() for cx, cy in pts)
    expect(picked in centres and min((cx - px) ** 2 + (cy - py) ** 2 for cx, cy in centres[picked]) == nearest,
           'a click on a point of track %d keeps track %s' % (longest, picked))

    # Sorting the table by distance, both ways; scrolling to its end adds rows.
    down, up, more = page.js(r'''(() => {
      const th = document.querySelector('#longest th[data-key="distance"]');
      const col = () => Array.from(document.querySelectorAll('#longest tbody tr')).map((r) => Number(r.cells[4].textContent.replace(/,/g, '')));
      th.click(); const down = col(); th.click(); const up = col();
      const panel = document.getElementById('table-panel');
      panel.scrollTop = panel.scrollHeight; panel.dispatchEvent(new Event('scroll'));
      return [down, up, document.querySelectorAll('#longest tbody tr').length];
    })()''')
    expect(down == sorted(down, reverse=True) and up == sorted(up) and len(down) == len(up) > 0,
           'distance column not sorted: %s / %s' % (down[:8], up[:8]))
    expect(more == min(len(frames), 200), 'scrolled to its end, the table shows %d rows of %d' % (more, len(frames)))
    set_filter(page, want)
    problems.extend('%s: %s' % (label, x) for x in page.problems())


def synthetic_events(path, tracks, long_share=20, seed=12345):
    """`tracks` tracks over a 1920 x 1080 scene at 25 fps: most live 1 to 3
    frames (speckle), one in `long_share` 20 to 200 frames, about a hundred
    at a time, with a merge every 7 frames."""
    def rand(n):
        nonlocal seed
        seed = (seed * 1664525 + 1013904223) & 0xffffffff
        return (seed >> 8) % n

    pending = sorted(((rand(max(1, tracks // 40)), k + 1) for k in range(tracks)), reverse=True)
    lives = {}
    with open(path, 'w') as f:
        f.write('{"frame":0,"time_ns":0,"event":"scene","width":1920,"height":1080,"fps":25.0}\n')
        frame = 0
        while pending or lives:
            while pending and pending[-1][0] <= frame:
                _, k = pending.pop()
                lives[k] = [rand(1900), rand(1060), 20 + rand(180) if rand(long_share) == 0 else 1 + rand(3)]
            t = frame * 40000000
            ended = []
            for k in sorted(lives):
                p = lives[k]
                p[0] = min(max(p[0] + rand(9) - 4, 0), 1900)
                p[1] = min(max(p[1] + rand(9) - 4, 0), 1060)
                f.write('{"frame":%d,"time_ns":%d,"event":"update","id":%d,"x":%d,"y":%d,"width":20,"height":20,'
                        '"area":400,"vx":0.0,"vy":0.0,"vx_q16":0,"vy_q16":0}\n' % (frame, t, k, p[0], p[1]))
                p[2] -= 1
                if p[2] == 0:
                    ended.append(k)
            long_ones = [k for k in sorted(lives) if lives[k][2] > 5]
            if frame % 7 == 0 and len(long_ones) >= 2:
                f.write('{"frame":%d,"time_ns":%d,"event":"merge","id":%d,"from":[%d,%d]}\n'
                        % (frame, t, long_ones[0], long_ones[0], long_ones[1]))
            for k in ended:
                f.write('{"frame":%d,"time_ns":%d,"event":"remove","id":%d}\n' % (frame, t, k))
                del lives[k]
            frame += 1


def check_many(browser, tool, folder, tracks, problems):
    """A page of many tracks: a DOM that does not grow with them, a bounded
    timeline, every view's counts at three filters."""
    events, report = os.path.join(folder, 'many.jsonl'), os.path.join(folder, 'many.html')
    synthetic_events(events, tracks)
    run_tool(tool, ['report', events, '-o', report, '--quiet'], folder)
    _, frames, _, _ = read_events(events)
    page = Page(browser, 'file://' + report)
    page.url = 'file://' + report
    page.wait_ready()
    label = '%d tracks' % len(frames)

    def expect(ok, what):
        if not ok:
            problems.append('%s: %s' % (label, what))

    for minimum in (page.js('window.pelmoraReport.defaultMin'), 0, 3):
        q = check_views(page, frames, expect, minimum)
        # A DOM node per track is what made large pages slow: only the
        # table's first rows depend on the tracks.
        expect(q['elements'] < 1500, 'filter %d: %d elements in the page' % (minimum, q['elements']))
    problems.extend('%s: %s' % (label, x) for x in page.problems())
    print('%s: %d bytes' % (label, os.path.getsize(report)))


LONG_NAME = 'the_line_across_the_whole_car_park_entrance_by_the_north_gate_and_the_bicycle_stands'


def check_crowded_shapes(browser, tool, folder, problems):
    """Four lines through the scene's centre (one midpoint for all), a line
    of a long name without a space, and a zone: no two labels overlap, each
    lies inside the scene, and the counts table keeps every name inside its
    own column, clear of the numbers."""
    events, report = os.path.join(folder, 'crowd.jsonl'), os.path.join(folder, 'crowd.html')
    run_tool(tool, ['--demo', '--quiet', '--events', events, '--report', report,
                    '--line', 'diag=0,0,320,240', '--line', 'other=320,0,0,240', '--line', 'down=160,0,160,240',
                    '--line', 'across=0,120,320,120', '--line', LONG_NAME + '=0,60,320,60',
                    '--zone', 'middle=120,90,200,90,200,150,120,150'], folder)
    page = Page(browser, 'file://' + report)
    page.url = 'file://' + report
    page.wait_ready()
    label = 'crowded shapes'

    def expect(ok, what):
        if not ok:
            problems.append('%s: %s' % (label, what))

    for minimum in (page.js('window.pelmoraReport.defaultMin'), 0):
        set_filter(page, minimum)
        boxes = page.js('window.pelmoraReport.labels()')
        expect(sorted(b['name'] for b in boxes) == sorted(['diag', 'other', 'down', 'across', LONG_NAME, 'middle']),
               'labels drawn: %s' % [b['name'] for b in boxes])
        for k, a in enumerate(boxes):
            expect(a['width'] > 0 and a['height'] > 0, 'label %s has no size' % a['name'])
            expect(a['x'] >= 0 and a['y'] >= 0 and a['x'] + a['width'] <= 320.01 and a['y'] + a['height'] <= 240.01,
                   'label %s leaves the scene: %s' % (a['name'], a))
            for b in boxes[k + 1:]:
                apart = (a['x'] + a['width'] <= b['x'] or b['x'] + b['width'] <= a['x'] or
                         a['y'] + a['height'] <= b['y'] or b['y'] + b['height'] <= a['y'])
                expect(apart, 'labels %s and %s overlap: %s %s' % (a['name'], b['name'], a, b))
    # Each cell's text (its laid-out extent, not its box) ends before the
    # next column starts.
    cells = page.js("""Array.from(document.querySelectorAll('#counts tbody tr')).map((tr) => {
      const cell = tr.cells[0], range = document.createRange();
      range.selectNodeContents(cell);
      const text = Array.from(range.getClientRects());
      return { name: cell.textContent, right: Math.max(...text.map((r) => r.right)),
               next: tr.cells[1].getBoundingClientRect().left, numbers: tr.cells[1].textContent };
    })""")
    expect(len(cells) == 6, 'counts table rows: %s' % cells)
    for c in cells:
        expect(c['right'] <= c['next'] + 0.5, 'the name %s runs %.1f px into the numbers (%s)'
               % (c['name'][:30], c['right'] - c['next'], c['numbers']))
    page.screenshot(os.path.join(folder, 'crowd.png'))
    problems.extend('%s: %s' % (label, x) for x in page.problems())


def check_screenshot(path, problems, label):
    import cv2
    image = cv2.imread(path)
    if image is None:
        problems.append('%s: the screenshot is not a PNG' % label)
        return
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    colours = len({tuple(p) for p in image[::7, ::7].reshape(-1, 3)})
    if grey.std() < 10 or colours < 50:
        problems.append('%s: the screenshot looks blank (contrast %.1f, %d colours)' % (label, grey.std(), colours))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--tool', required=True)
    parser.add_argument('--video', default=VTEST)
    parser.add_argument('--keep', help='copy the pages and screenshots here')
    parser.add_argument('--many', type=int, default=20000, help='tracks of the synthetic page')
    args = parser.parse_args()
    args.tool = os.path.abspath(args.tool)
    if not os.access(CHROMIUM, os.X_OK):
        print('SKIP: %s missing (Debian package chromium)' % CHROMIUM)
        return SKIP

    folder = tempfile.mkdtemp(prefix='pelmora-report-')
    problems = []
    browser = None
    try:
        version = run_tool(args.tool, ['--version'], folder).stdout.split(' (')[0].strip()
        cases = [('demo', ['--demo', '--line', 'door=0,120,320,120', '--line', 'v=160,0,160,240',
                           '--zone', 'box=100,80,220,80,220,160,100,160'])]
        if os.path.exists(args.video):
            # MOG2's crowd of tracks, whose longest one these checks were laid out on.
            cases.append(('vtest', [args.video, '--motion', 'mog2']))
        else:
            print('note: %s missing (package opencv-doc): only the demo is checked' % args.video)
        browser = Browser(folder)
        for name, input_args in cases:
            events, report = os.path.join(folder, name + '.jsonl'), os.path.join(folder, name + '.html')
            run_tool(args.tool, input_args + ['--quiet', '--events', events, '--report', report], folder)
            scene, frames, centres, links = read_events(events)
            if name == 'demo':
                kinds = {k for k, _, _, _ in links}
                if kinds != {'merge', 'split'}:
                    problems.append('demo: the events should hold a merge and a split, they give %s' % sorted(links))
            page = Page(browser, 'file://' + report)
            page.url = 'file://' + report
            page.wait_ready()
            shots = [os.path.join(folder, name + kind + '.png') for kind in ('-all', '-default')]
            check_page(page, scene, frames, centres, links, version, shots, problems, name)
            for shot in shots:
                check_screenshot(shot, problems, name)
            print('%s: %d tracks, %d links, %d bytes' % (name, len(frames), len(links), os.path.getsize(report)))
        check_crowded_shapes(browser, args.tool, folder, problems)
        check_many(browser, args.tool, folder, args.many, problems)
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for f in os.listdir(folder):
                if f.endswith(('.png', '.html')):
                    shutil.copy(os.path.join(folder, f), args.keep)
    except Failure as e:
        problems.append(str(e))
    finally:
        if browser:
            browser.close()
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print('FAIL', p)
    if not problems:
        print('all checks passed')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
