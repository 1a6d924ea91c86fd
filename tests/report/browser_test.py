#!/usr/bin/python3
"""The HTML report in a real browser.

Runs pelmora-track on the demo scene and on a short stretch of vtest.avi with
--report, opens each page in headless Chromium from its file URL (driven over
the DevTools protocol on a pipe) and checks what a person would see: no
console error, no request beyond the file, one path and one timeline row per
track of the events, the splits and merges as links between the right rows,
the length filter hiding exactly the short tracks in every view, highlight
across the views, table sorting, and a screenshot that is not blank.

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
    """The tracks (id -> number of updates), their box centres and the links of a JSON Lines file."""
    frames, centres, links = {}, {}, set()
    with open(path) as f:
        for line in f:
            e = json.loads(line)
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
    return frames, centres, links


PROBE = r'''(() => {
  const shown = (el) => getComputedStyle(el).display !== 'none';
  const ids = (sel) => Array.from(document.querySelectorAll(sel)).filter(shown).map((e) => Number(e.dataset.id));
  return {
    ready: document.body.dataset.ready === '1',
    paths: document.querySelectorAll('#paths path.track').length,
    rows: document.querySelectorAll('#rows rect.row').length,
    shownPaths: ids('#paths path.track'),
    shownRows: ids('#rows rect.row'),
    tableIds: Array.from(document.querySelectorAll('#longest tbody tr')).map((r) => Number(r.dataset.id)),
    tableFrames: Array.from(document.querySelectorAll('#longest tbody tr')).map((r) => Number(r.cells[3].textContent.replace(/,/g, ''))),
    links: Array.from(document.querySelectorAll('#links path.link')).map((l) =>
      [l.dataset.kind, Number(l.dataset.frame), Number(l.dataset.from), Number(l.dataset.to), shown(l),
       (l.getAttribute('d') || '').length > 0]),
    summary: Object.fromEntries(Array.from(document.querySelectorAll('#summary dt')).map((dt) =>
      [dt.textContent, dt.nextElementSibling.textContent])),
    runText: document.getElementById('run-info').textContent,
    background: !!document.querySelector('#scene image'),
    rowHeights: Array.from(document.querySelectorAll('#rows rect.row')).filter(shown).map((r) => Number(r.getAttribute('height'))),
  };
})()'''


def set_filter(page, value):
    page.js("(() => { const i = document.getElementById('min-frames'); i.value = '%d';"
            " i.dispatchEvent(new Event('input')); })()" % value)


def check_page(page, frames, centres, links, version, shot, problems, label):
    def expect(ok, what):
        if not ok:
            problems.append('%s: %s' % (label, what))

    p = page.js(PROBE)
    expect(p['ready'], 'the script did not finish')
    expect(p['paths'] == len(frames), '%d paths for %d tracks' % (p['paths'], len(frames)))
    expect(p['rows'] == len(frames), '%d timeline rows for %d tracks' % (p['rows'], len(frames)))
    expect(sorted(p['shownPaths']) == sorted(frames), 'not every track is shown at first')
    expect(p['summary'].get('Tracks started') == '{:,}'.format(len(frames)),
           'summary says %s tracks' % p['summary'].get('Tracks started'))
    expect(version in p['runText'], 'the tool version %r is not in the run section' % version)
    expect(p['background'], 'no background picture in the scene')
    drawn = {(k, f, a, b) for k, f, a, b, _, has_d in p['links'] if has_d}
    expect(len(p['links']) == len(links) and drawn == links,
           'links %s, the events give %s' % (sorted(drawn), sorted(links)))

    # The filter: hide the tracks seen in fewer frames than the second
    # shortest length, so that some go and some stay.
    lengths = sorted(set(frames.values()))
    expect(len(lengths) >= 2, 'the tracks all have the same length: the filter test needs two')
    if len(lengths) >= 2:
        k = lengths[1]
        set_filter(page, k)
        q = page.js(PROBE)
        keep = sorted(i for i, n in frames.items() if n >= k)
        expect(0 < len(keep) < len(frames), 'filter %d keeps %d of %d' % (k, len(keep), len(frames)))
        expect(sorted(q['shownPaths']) == keep, 'filter %d: paths shown %s, expected %s' % (k, sorted(q['shownPaths']), keep))
        expect(sorted(q['shownRows']) == keep, 'filter %d: rows shown %s, expected %s' % (k, sorted(q['shownRows']), keep))
        expect(set(q['tableIds']) <= set(keep) and len(q['tableIds']) == min(100, len(keep)),
               'filter %d: table lists %s' % (k, q['tableIds']))
        for kind, f, a, b, visible, _ in q['links']:
            expect(visible == (a in keep and b in keep), 'filter %d: link %s %d->%d shown=%s' % (k, kind, a, b, visible))
        # The rows close up: none is left where a hidden one was.
        expect(all(h >= 1.5 for h in q['rowHeights']), 'row heights %s' % q['rowHeights'][:5])
        set_filter(page, 0)
        expect(sorted(page.js(PROBE)['shownPaths']) == sorted(frames), 'filter 0 does not bring every track back')

    # Highlight: hovering a timeline row lights the same track in the scene
    # and the table; a click on a table row keeps it.
    longest = max(frames, key=lambda i: (frames[i], -i))
    lit = page.js(r'''(() => {
      const row = document.querySelector('#rows rect.row[data-id="%d"]');
      row.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));
      const on = (sel) => { const e = document.querySelector(sel); return !!e && e.classList.contains('hl'); };
      const r = [on('#paths path[data-id="%d"]'), on('#longest tr[data-id="%d"]'),
                 document.getElementById('scene').classList.contains('focused'),
                 document.querySelectorAll('.hl').length];
      row.dispatchEvent(new MouseEvent('mouseout', {bubbles: true}));
      r.push(document.querySelectorAll('.hl').length);
      document.querySelector('#longest tr[data-id="%d"]').dispatchEvent(new MouseEvent('click', {bubbles: true}));
      r.push(on('#rows rect.row[data-id="%d"]') && on('#paths path[data-id="%d"]'));
      return r;
    })()''' % ((longest,) * 6))
    expect(lit[0] and lit[1] and lit[2], 'hovering row %d does not light its path and table row: %s' % (longest, lit))
    expect(lit[4] == 0, 'the highlight stays after the pointer leaves')
    expect(lit[5], 'a click on the table row does not keep the track lit')

    # A click on the scene beside the paths keeps the track nearest to it:
    # here a point of the longest track, in the scene's own coordinates.
    px, py = centres[longest][len(centres[longest]) // 2]
    picked = page.js(r'''(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));
      if (document.querySelector('.hl')) return 'Esc left a highlight';
      const scene = document.getElementById('scene'), m = scene.getScreenCTM();
      const x = %d * m.a + %d * m.c + m.e, y = %d * m.b + %d * m.d + m.f;
      scene.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: x, clientY: y}));
      const lit = document.querySelector('#paths path.hl');
      return lit ? Number(lit.dataset.id) : null;
    })()''' % (px, py, px, py))
    nearest = min((cx - px) ** 2 + (cy - py) ** 2 for pts in centres.values() for cx, cy in pts)
    expect(isinstance(picked, int) and min((cx - px) ** 2 + (cy - py) ** 2 for cx, cy in centres[picked]) == nearest,
           'a click on a point of track %d keeps track %s' % (longest, picked))

    # Sorting the table by distance, both ways.
    order = page.js(r'''(() => {
      const th = document.querySelector('#longest th[data-key="distance"]');
      const col = () => Array.from(document.querySelectorAll('#longest tbody tr')).map((r) => Number(r.cells[4].textContent.replace(/,/g, '')));
      th.click(); const down = col(); th.click(); const up = col();
      return [down, up];
    })()''')
    down, up = order
    expect(down == sorted(down, reverse=True) and up == sorted(up) and len(down) == len(up) > 0,
           'distance column not sorted: %s / %s' % (down[:8], up[:8]))

    page.screenshot(shot)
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
        cases = [('demo', ['--demo'])]
        if os.path.exists(args.video):
            cases.append(('vtest', [args.video, '--frames', '120', '--bg-threshold', '32', '--min-size', '5']))
        else:
            print('note: %s missing (package opencv-doc): only the demo is checked' % args.video)
        browser = Browser(folder)
        for name, input_args in cases:
            events, report = os.path.join(folder, name + '.jsonl'), os.path.join(folder, name + '.html')
            run_tool(args.tool, input_args + ['--quiet', '--events', events, '--report', report], folder)
            frames, centres, links = read_events(events)
            if name == 'demo':
                kinds = {k for k, _, _, _ in links}
                if kinds != {'merge', 'split'}:
                    problems.append('demo: the events should hold a merge and a split, they give %s' % sorted(links))
            page = Page(browser, 'file://' + report)
            page.url = 'file://' + report
            shot = os.path.join(folder, name + '.png')
            check_page(page, frames, centres, links, version, shot, problems, name)
            check_screenshot(shot, problems, name)
            print('%s: %d tracks, %d links, %d bytes' % (name, len(frames), len(links), os.path.getsize(report)))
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
