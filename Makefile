# Entry points. Each target installs missing Debian packages when run as
# root (otherwise it prints the apt-get line and stops), configures, builds
# and runs.
JOBS     ?= $(shell nproc)
BUILD    ?= build
SANBUILD ?= build-sanitize
DEMO_OUT ?= out/demo

PACKAGES = cmake gcc g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
           libopencv-dev opencv-doc libcli11-dev nlohmann-json3-dev \
           libavformat-dev libavcodec-dev libavutil-dev libswscale-dev \
           libtomlplusplus-dev libcpp-httplib-dev libsqlite3-dev
ARM_PACKAGES  = cmake make g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user googletest
FUZZ_PACKAGES = clang libclang-rt-14-dev cmake make libopencv-dev
GST_PACKAGES  = libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-opencv gstreamer1.0-libav \
                python3-gi python3-gst-1.0
PY_PACKAGES   = python3-dev pybind11-dev python3-numpy python3-pytest python3-opencv python3-mypy python3-distributed ffmpeg \
                python3-scipy
# The HTML report's browser test: headless Chromium, driven from Python (its bench: GNU time).
REPORT_PACKAGES = chromium python3 python3-opencv time
# The reference site (make docs, and its test): Sphinx, Doxygen, Graphviz
# for the architecture picture; pip install . and the wheel (their test).
DOCS_PACKAGES = python3-sphinx doxygen graphviz
FORMAT_PACKAGES = clang-format git
WHEEL_PACKAGES = python3-venv python3-pip python3-setuptools python3-wheel python3-build git ninja-build
# pelmora-track --mqtt: the client library; the broker, its clients, paho and
# openssl for the tests and examples/mqtt_listen.py.
MQTT_PACKAGES = libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt openssl
# The live tests' servers: GStreamer's RTSP server from Python (H.264 by
# x264enc), standard input fed by ffmpeg; the systemd unit's check.
LIVE_PACKAGES = python3-gi python3-gst-1.0 gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-ugly gstreamer1.0-rtsp \
                ffmpeg systemd
# pelmora-serve's tests: a real Prometheus scraping it, and promtool.
SERVE_PACKAGES = prometheus

.PHONY: all deps demo test test-sanitize test-arm bench bench-quality install clean docs

all: $(BUILD)/.built

deps:
	@PACKAGES="$(PACKAGES) $(PY_PACKAGES) $(GST_PACKAGES) $(REPORT_PACKAGES) $(DOCS_PACKAGES) $(WHEEL_PACKAGES) $(LIVE_PACKAGES) $(MQTT_PACKAGES) $(SERVE_PACKAGES)" sh scripts/ensure-packages.sh

$(BUILD)/.configured: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	@touch $@

$(BUILD)/.built: deps $(BUILD)/.configured FORCE
	cmake --build $(BUILD) -j $(JOBS)
	@touch $@

demo: $(BUILD)/.built
	$(BUILD)/tools/pelmora-track --demo --force --debug-dir $(DEMO_OUT)/debug --overlay $(DEMO_OUT)/overlay \
	  --events $(DEMO_OUT)/events.jsonl --report $(DEMO_OUT)/report.html
	@echo "demo: events in $(DEMO_OUT)/events.jsonl, report in $(DEMO_OUT)/report.html, overlay frames in $(DEMO_OUT)/overlay, debug images in $(DEMO_OUT)/debug"

test: $(BUILD)/.built
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C and C++ sources against .clang-format (not part of test).
.PHONY: check-format
check-format:
	@PACKAGES="$(FORMAT_PACKAGES)" sh scripts/ensure-packages.sh
	sh scripts/check-format.sh

# The reference site: the C headers (Doxygen), the Python package, the tool,
# the element, the tutorials and the architecture (Sphinx), into DOCS_OUT.
DOCS_OUT ?= out/docs
docs: $(BUILD)/.built
	sh scripts/build-docs.sh $(BUILD) $(DOCS_OUT)

test-sanitize: deps
	cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_SANITIZE=ON -DPELMORA_BUILD_BENCH=OFF
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Cross build for the soft-float ARM target, tests under qemu-arm, the float
# check and the code sizes. Build folder build-arm.
test-arm:
	@PACKAGES="$(ARM_PACKAGES)" sh scripts/ensure-packages.sh
	JOBS=$(JOBS) sh scripts/test-arm.sh

# Every benchmark, shortened to about two minutes (--help lists the options
# of longer runs). Instruction counts per stage: sh scripts/callgrind.sh.
bench: $(BUILD)/.built
	$(BUILD)/bench/pelmora-bench-platform --frames 20 --reps 3
	$(BUILD)/bench/pelmora-bench-frame
	$(BUILD)/bench/pelmora-bench-counting
	$(BUILD)/bench/pelmora-bench-motion
	test ! -x $(BUILD)/gst/bench/pelmora-bench-gst || $(BUILD)/gst/bench/pelmora-bench-gst
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 python/bench/bench_analyze.py
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 python/bench/bench_batch.py --seconds 4
	/usr/bin/python3 bench/live_latency.py --tool $(BUILD)/tools/pelmora-track --seconds 10 --rounds 3
	/usr/bin/python3 bench/bench_mqtt.py --tool $(BUILD)/tools/pelmora-track
	/usr/bin/python3 bench/tool_decode.py --tool $(BUILD)/tools/pelmora-track --rounds 1

# Masks, tracks and counts of every motion model on scenes with ground truth
# (bench/quality/, a few minutes); the scorer's test runs with the suite.
bench-quality: $(BUILD)/.built
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 bench/quality/run.py

# libFuzzer targets of fuzz/, built with clang in FUZZ_BUILD, each run for
# FUZZ_SECONDS; found inputs collect in FUZZ_BUILD/corpus and later runs go on
# from there. A longer run: make fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 60
FUZZ_BUILD   ?= build-fuzz
.PHONY: fuzz soak memcheck
fuzz:
	@PACKAGES="$(FUZZ_PACKAGES)" sh scripts/ensure-packages.sh
	FUZZ_BUILD=$(FUZZ_BUILD) sh scripts/fuzz.sh $(FUZZ_SECONDS)

# One million frames of a moving 320x240 scene; prints the peak memory at
# frame 10 000 and at the end, and fails if the heap grew.
SOAK_FRAMES ?= 1000000
soak: $(BUILD)/.built
	$(BUILD)/tests/pelmora_soak $(SOAK_FRAMES)

# The tracker, double and platform suites (and the robustness suites, their
# soak shortened) under valgrind memcheck: any error or definite leak fails.
MEMCHECK_BUILD ?= build-memcheck
memcheck: deps
	@PACKAGES=valgrind sh scripts/ensure-packages.sh
	cmake -S . -B $(MEMCHECK_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_BUILD_BENCH=OFF \
	  -DPELMORA_BUILD_TOOLS=OFF "-DCMAKE_CROSSCOMPILING_EMULATOR=valgrind;--quiet;--error-exitcode=99;--leak-check=full;--show-leak-kinds=definite,indirect;--errors-for-leak-kinds=definite,indirect"
	cmake --build $(MEMCHECK_BUILD) -j $(JOBS)
	cd $(MEMCHECK_BUILD) && PELMORA_SOAK_FRAMES=2000 ctest --output-on-failure -j $(JOBS) \
	  -R '^(test_platform|test_tracker|test_double|test_robust|test_robust_oom|test_robust_alloc)$$'

install: $(BUILD)/.built
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD) $(SANBUILD)

FORCE:

# Debian packages, built from the working tree into DEB_OUT (dpkg-buildpackage
# runs on a copy in build-deb/). DEB_BUILD_OPTIONS=nocheck skips the suite.
# deb-armel: the library alone for the 32-bit ARM target, cross-built.
# test-deb: both, lintian, then installed, used and purged (needs root).
DEB_OUT         ?= out/deb
DEB_ARMEL_OUT   ?= out/deb-armel
DEB_PACKAGES     = build-essential debhelper dh-python dpkg-dev fakeroot help2man lintian googletest
DEB_CROSS_PACKAGES = build-essential debhelper dpkg-dev cmake crossbuild-essential-armel
.PHONY: deb deb-armel test-deb
deb: deps
	@PACKAGES="$(DEB_PACKAGES)" sh scripts/ensure-packages.sh
	DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" sh scripts/build-deb.sh $(DEB_OUT)

deb-armel:
	@PACKAGES="$(DEB_CROSS_PACKAGES)" sh scripts/ensure-packages.sh
	DEB_BUILD_OPTIONS="parallel=$(JOBS)" sh scripts/build-deb.sh $(DEB_ARMEL_OUT) -aarmel -Pcross,nocheck,pkg.pelmora.libonly

test-deb: deb deb-armel
	sh tests/deb/check_debs.sh $(DEB_OUT)
	sh tests/deb/check_armel.sh $(DEB_ARMEL_OUT)
