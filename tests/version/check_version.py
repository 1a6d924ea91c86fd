"""Every place that shows the version shows the header's.

    /usr/bin/python3 check_version.py SOURCE BUILD

The version is written once, as three macros of include/pelmora.h; the
build, the packages and the front-ends take it from there. This reads the
macros as text and holds each of the others to them: pelmora_version() of the
built library, every --version, the Python package and its wheel metadata,
the element's plugin, the pkg-config and CMake package files, the shared
libraries' names and debian/changelog (which keeps its own line).
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE, BUILD = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
failures = []


def check(what, shown, want):
    if shown != want:
        failures.append("%s shows %r, the header %r" % (what, shown, want))


def header_version():
    text = (SOURCE / "include" / "pelmora.h").read_text()
    parts = [re.findall(r"^#define PELMORA_VERSION_%s (\d+)$" % p, text, re.M) for p in ("MAJOR", "MINOR", "PATCH")]
    assert all(len(p) == 1 for p in parts), parts
    return tuple(int(p[0]) for p in parts)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kw).stdout


major, minor, patch = header_version()
want = "%d.%d.%d" % (major, minor, patch)

lib = ctypes.CDLL(str(BUILD / "libpelmora.so"))
check("pelmora_version()", lib.pelmora_version(), major * 10000 + minor * 100 + patch)
for name in ("pelmora", "pelmora_platform", "pelmora_counting", "pelmora_motion"):
    check("lib%s.so's file" % name, (BUILD / ("lib%s.so.%s" % (name, want))).exists(), True)

tool = run([str(BUILD / "tools" / "pelmora-track"), "--version"]).strip()
m = re.fullmatch(r"pelmora-track (\S+) \(pelmora library (\S+)\)", tool)
check("pelmora-track --version", m and m.groups(), (want, want))

env = dict(os.environ, PYTHONPATH=str(BUILD / "python"), PYTHONDONTWRITEBYTECODE="1")
check("pelmora.__version__", run([sys.executable, "-c", "import pelmora; print(pelmora.__version__)"], env=env).strip(),
      want)
# (A build folder keeps the dist-info of versions it was built at before.)
dist_info = BUILD / "python" / ("pelmora-%s.dist-info" % want)
metadata = (dist_info / "METADATA").read_text() if dist_info.exists() else ""
check(dist_info.name + "/METADATA", re.findall(r"^Version: (.*)$", metadata, re.M), [want])
# The wheel pip builds takes its version from setup.py.
with tempfile.TemporaryDirectory() as tmp:
    check("setup.py --version", run([sys.executable, str(SOURCE / "setup.py"), "--version"], cwd=tmp).strip(), want)
check("scripts/version.sh", run(["sh", str(SOURCE / "scripts" / "version.sh"), str(SOURCE)]).strip(), want)

with tempfile.TemporaryDirectory() as tmp:
    gst_env = {k: v for k, v in os.environ.items() if not k.startswith("GST_")}
    gst_env.update(GST_PLUGIN_PATH_1_0=str(BUILD / "gst" / "plugin"), GST_PLUGIN_SYSTEM_PATH_1_0="",
                   GST_REGISTRY_1_0=str(Path(tmp) / "registry.bin"))
    inspect = run(["gst-inspect-1.0", "pelmora"], env=gst_env)
    check("gst-inspect-1.0 pelmora", re.findall(r"^\s*Version\s+(\S+)$", inspect, re.M), [want])

for pc in ("pelmora", "pelmora-counting", "pelmora-motion"):
    check(pc + ".pc", re.findall(r"^Version: (.*)$", (BUILD / (pc + ".pc")).read_text(), re.M), [want])
config = (BUILD / "pelmoraConfigVersion.cmake").read_text()
check("pelmoraConfigVersion.cmake", re.findall(r'^set\(PACKAGE_VERSION "(.*)"\)$', config, re.M), [want])

# The Debian packages' version: the newest entry, without a Debian revision.
newest = re.match(r"pelmora \(([^)]+)\)", (SOURCE / "debian" / "changelog").read_text())
check("debian/changelog", newest and re.sub(r"[-+~].*", "", newest.group(1)), want)

for f in failures:
    print(f)
if failures:
    sys.exit(1)
print("version %s everywhere" % want)
