#!/usr/bin/python3
"""The reference site, built as `sh run.sh docs` builds it, into a
temporary folder: the build gives no warning; every symbol the installed
libraries export that an installed header declares has its entry on that
header's page, and every callback type of pelmora.h and imx.h, with their
comments; every record kind the tool writes on the demo with a line and a
zone is documented on the events page; every public name of the Python
package has its entry and its examples unpack open_input's (mask, time_ns);
every link inside the site leads to a file and anchor that exist; and
headless Chromium loads the index with no console error, no exception and no
request outside the site. The README opens with the two commands, links
every reference page, shows demo records the demo writes, and repeats no
passage of the pages (ten words in a row outside code).

    check_docs.py SOURCE BUILD PREFIX

PREFIX is the build installed (the install tests' fixture): its headers and
libraries are what a user gets.

Exit status 0 when every check passes, 1 otherwise."""

import html
import html.parser
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

SOURCE, BUILD, PREFIX = (Path(p).resolve() for p in sys.argv[1:4])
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


def doxygen_page(site, header):
    """Doxygen's page of a header: _ doubled, . as _8."""
    return site / "c" / (header.replace("_", "__").replace(".", "_8") + ".html")


def exported_symbols():
    """What the installed libraries export, by the installed header that
    declares it. A symbol no installed header declares (the tracker's use of
    the platform's private clean-up) is not a user's."""
    headers = {h.name: h.read_text() for h in sorted((PREFIX / "include" / "pelmora").glob("*.h"))}
    assert "pelmora.h" in headers and "pelmora_counting.h" in headers, sorted(headers)
    libs = sorted((PREFIX / "lib").glob("libpelmora*.so"))
    assert {lib.name for lib in libs} >= {"libpelmora.so", "libpelmora_platform.so", "libpelmora_counting.so",
                                          "libpelmora_motion.so"}, libs
    by_header = {name: [] for name in headers}
    for lib in libs:
        out = subprocess.run(["nm", "-D", "--defined-only", str(lib)], capture_output=True, text=True,
                             check=True).stdout
        for symbol in (line.split()[-1] for line in out.splitlines() if line.strip()):
            declared = re.compile(r"^\w+_API\b[^;]*?\b%s\s*[(\[;]" % re.escape(symbol), re.M)
            for name, text in headers.items():
                if declared.search(text):
                    by_header[name].append(symbol)
                    break
    return by_header


def check_c(site):
    symbols = exported_symbols()
    # Enough to show the lookup works: a header's worth of each library.
    assert len(symbols["pelmora.h"]) >= 5 and len(symbols["pelmora_counting.h"]) >= 20 and \
        len(symbols["pelmora_motion.h"]) >= 5 and len(symbols["imx.h"]) >= 25, symbols
    for header, names in symbols.items():
        page = doxygen_page(site, header)
        if not page.exists():
            check(not names, "no page for %s, which declares %s" % (header, ", ".join(names)))
            continue
        text = page.read_text()
        # A member's entry: its name as a heading of the detailed documentation.
        for name in names:
            check(re.search(r'<h2 class="memtitle">.*?\b%s\b' % name, text) is not None,
                  "%s: no entry for %s" % (page.name, name))
    for header in ("include/pelmora.h", "platform/imx.h"):
        callbacks = re.findall(r"^typedef\s+\w+\s*\(\s*\*\s*(\w+)\s*\)", (SOURCE / header).read_text(), re.M)
        assert callbacks or header.endswith("imx.h"), header
        text = doxygen_page(site, Path(header).name).read_text()
        for name in callbacks:
            check(re.search(r'<h2 class="memtitle">.*?\b%s\b' % name, text) is not None,
                  "%s: no entry for %s" % (header, name))
    pelmora_h = doxygen_page(site, "pelmora.h").read_text()
    # The comments come through, their layout kept: the lending rules and a
    # numbered case of pelmora_analyze.
    for words in ("valid until the callback returns", "lent for", "3. called from one of this tracker"):
        check(words in re.sub(r"\s+", " ", html.unescape(re.sub("<[^>]+>", "", pelmora_h))),
              "pelmora_8h.html lacks %r" % words)


def page_text(page):
    return html.unescape(re.sub("<[^>]+>", "", page.read_text()))


def check_events(site):
    """Every record kind the tool writes, from its own output on the demo
    with a line and a zone, is shown on the events page as a record."""
    out = subprocess.run([str(BUILD / "tools" / "pelmora-track"), "--demo", "--quiet",
                          "--line", "door=0,120,320,120", "--zone", "mid=100,0,220,0,220,240,100,240"],
                         capture_output=True, text=True, check=True).stdout
    kinds = {json.loads(line)["event"] for line in out.splitlines()}
    # The demo with a line and a zone makes every kind: a shorter set means
    # the demo changed, not that the page is complete.
    assert kinds >= {"scene", "update", "merge", "split", "remove", "cross", "enter", "exit"}, kinds
    text = page_text(site / "events.html")
    for kind in sorted(kinds):
        check('"event":"%s"' % kind in text, "events.html: no %s record" % kind)


def prose_words(text):
    """The words of a README or page outside its code blocks, without inline
    literal markup."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    text = re.sub(r"^\.\. (code-block|literalinclude|graphviz|list-table)::.*?(?=^\S)", "", text,
                  flags=re.M | re.S)
    lines = [l for l in text.splitlines() if not l.startswith(("    ", "   ", "\t"))]
    return " ".join(lines).replace("`", "").split()


def check_readme(site):
    readme = (SOURCE / "README.md").read_text()
    head = readme.splitlines()[:5]
    for command in ("sh run.sh demo", "sh run.sh test"):
        check(any(l.strip().startswith(command + " ") for l in head), "README: %r not in its first lines" % command)

    linked = set(re.findall(r"\]\(docs/([\w-]+)\.rst\)", readme))
    for name in sorted(linked):
        check((site / (name + ".html")).is_file(), "README links docs/%s.rst, which the site lacks" % name)
    for page in sorted((SOURCE / "docs").glob("*.rst")):
        if not page.stem.startswith("tutorial-"):
            check(page.stem in linked, "README does not link docs/%s" % page.name)

    demo = subprocess.run([str(BUILD / "tools" / "pelmora-track"), "--demo", "--quiet"],
                          capture_output=True, text=True, check=True).stdout.splitlines()
    shown = [l.strip() for l in readme.splitlines() if l.startswith('    {"frame"')]
    check(shown, "README shows no demo record")
    for line in shown:
        check(line in demo, "README shows a record the demo does not write: " + line)

    words = prose_words(readme)
    runs = {" ".join(words[i:i + 10]) for i in range(len(words) - 9)}
    for page in sorted((SOURCE / "docs").glob("*.rst")):
        w = prose_words(page.read_text())
        for i in range(len(w) - 9):
            run = " ".join(w[i:i + 10])
            if run in runs:
                check(False, "README repeats docs/%s: %r" % (page.name, run))
                break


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
    # An input (open_input, or masks as it gives them) yields (mask, time_ns).
    text = page_text(site / "python.html")
    loops = re.findall(r"for\s+(\w+)\s*,\s*(\w+)\s+in\s+[\w.]*(?:open_input|masks)\b", text)
    check(loops, "python.html: no example iterates an input")
    for pair in loops:
        check(pair == ("mask", "time_ns"), "python.html: an example unpacks an input as %s, %s" % pair)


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
        check_events(site)
        check_python(site)
        check_links(site)
        check_readme(site)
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
