#!/usr/bin/python3
"""The reference site, built as `sh run.sh docs` builds it, into a
temporary folder: the build gives no warning, every public C function and
callback of pelmora.h and imx.h has its entry with its comment, every public
name of the Python package has its entry, every link inside the site leads
to a file and anchor that exist, and headless Chromium loads the index with
no console error, no exception and no request outside the site.

    check_docs.py SOURCE BUILD

Exit status 0 when every check passes, 1 otherwise."""

import html
import html.parser
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

SOURCE, BUILD = (Path(p).resolve() for p in sys.argv[1:3])
sys.path.insert(0, str(SOURCE / "tests" / "report"))
import browser_test  # noqa: E402  (the project's Chromium driver)

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)


class Links(html.parser.HTMLParser):
    """The links and the anchors (id, name) of one page."""

    def __init__(self):
        super().__init__()
        self.links, self.anchors = [], set()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("id", "name") if tag in ("a", "span", "div", "section", "dt", "h1", "h2", "h3", "td",
                                             "tr", "table", "p", "dl") else ("id",):
            if a.get(key):
                self.anchors.add(a[key])
        for key in ("href", "src"):
            if a.get(key) and not (tag == "a" and key == "src"):
                self.links.append(a[key])


def parse(page):
    p = Links()
    p.feed(page.read_text(errors="replace"))
    return p


def c_names():
    """Functions and callback types of the public headers, by header."""
    names = {}
    for header in ("include/pelmora.h", "platform/imx.h"):
        text = (SOURCE / header).read_text()
        functions = re.findall(r"^(?:PELMORA_API|PLATFORM_API)[^;(]*?\**\b(\w+)\s*\(", text, re.M)
        callbacks = re.findall(r"^typedef\s+\w+\s*\(\s*\*\s*(\w+)\s*\)", text, re.M)
        names[header] = functions + callbacks
    return names


def check_c(site):
    pages = {"include/pelmora.h": site / "c" / "pelmora_8h.html", "platform/imx.h": site / "c" / "imx_8h.html"}
    for header, names in c_names().items():
        assert len(names) > 5, (header, names)
        page = pages[header].read_text()
        # A member's entry: its name as a heading of the detailed documentation.
        for name in names:
            check(re.search(r'<h2 class="memtitle">.*?\b%s\b' % name, page) is not None,
                  "%s: no entry for %s" % (pages[header].name, name))
    pelmora_h = pages["include/pelmora.h"].read_text()
    # The comments come through, their layout kept: the lending rules and a
    # numbered case of pelmora_analyze.
    for words in ("valid until the callback returns", "lent for", "3. called from one of this tracker"):
        check(words in re.sub(r"\s+", " ", html.unescape(re.sub("<[^>]+>", "", pelmora_h))),
              "pelmora_8h.html lacks %r" % words)


def check_python(site):
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    names = subprocess.run([sys.executable, "-c", """
import pelmora
for n in pelmora.__all__:
    print("pelmora." + n)
    o = getattr(pelmora, n)
    if isinstance(o, type):
        for m in dir(o):
            if not m.startswith("_"):
                print("pelmora.%s.%s" % (n, m))
"""], env=env, capture_output=True, text=True, check=True).stdout.split()
    assert len(names) > 20, names
    anchors = parse(site / "python.html").anchors
    for name in names:
        check(name in anchors, "python.html: no entry for %s" % name)


def check_links(site):
    pages = {p: parse(p) for p in site.rglob("*.html")}
    assert len(pages) > 10, len(pages)
    for page, parsed in pages.items():
        for link in parsed.links:
            url = urllib.parse.urlsplit(link)
            if url.scheme in ("http", "https", "mailto", "javascript") or link.startswith("data:"):
                continue
            check(not url.scheme and not url.netloc, "%s: link %s leaves the site" % (page.relative_to(site), link))
            target = (page.parent / urllib.parse.unquote(url.path)).resolve() if url.path else page
            if target.is_dir():
                target = target / "index.html"
            if not target.is_relative_to(site) or not target.exists():
                check(False, "%s: link %s leads nowhere" % (page.relative_to(site), link))
                continue
            if url.fragment and target.suffix == ".html":
                anchors = pages[target].anchors if target in pages else parse(target).anchors
                check(url.fragment in anchors,
                      "%s: link %s: no anchor %s" % (page.relative_to(site), link, url.fragment))


def check_browser(site, tmp):
    if not os.path.exists(browser_test.CHROMIUM):
        check(False, "%s missing (package chromium)" % browser_test.CHROMIUM)
        return
    browser = browser_test.Browser(tmp)
    try:
        index = "file://" + str(site / "index.html")
        page = browser_test.Page(browser, index)
        title = page.js("document.title")
        check("Pelmora" in (title or ""), "index title %r" % title)
        check(page.js("document.querySelectorAll('a[href]').length") > 20, "index has few links")
        for e in browser.events:
            if e.get("sessionId") != page.session:
                continue
            method, p = e.get("method"), e.get("params", {})
            if method == "Runtime.exceptionThrown":
                check(False, "index: exception %s" % p["exceptionDetails"].get("text"))
            elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert", "warning"):
                check(False, "index: console %s %s" % (p["type"], [a.get("value") for a in p.get("args", [])]))
            elif method == "Log.entryAdded" and p["entry"].get("level") in ("error", "warning"):
                check(False, "index: log %s" % p["entry"].get("text"))
            elif method == "Network.requestWillBeSent":
                url = p["request"]["url"]
                check(url.startswith("file://" + str(site) + "/") or url.startswith("data:"),
                      "index: request %s" % url[:120])
            elif method == "Network.loadingFailed":
                check(False, "index: loading failed %s" % p.get("errorText"))
    finally:
        browser.close()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        site = Path(tmp) / "docs"
        r = subprocess.run(["sh", str(SOURCE / "scripts" / "build-docs.sh"), str(BUILD), str(site)],
                           capture_output=True, text=True)
        output = r.stdout + r.stderr
        if r.returncode != 0:
            print(output)
            print("FAIL: the docs build failed")
            return 1
        lines = [line for line in output.splitlines() if not line.startswith("docs in ")]
        check(not lines, "the docs build printed:\n" + "\n".join(lines))
        check_c(site)
        check_python(site)
        check_links(site)
        browser_dir = Path(tmp) / "browser"
        browser_dir.mkdir()
        check_browser(site, str(browser_dir))
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("docs ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
