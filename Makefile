# Top-level entry points. The real build is CMake (CMakePresets.json); this file only
# chains the steps so that two commands do everything:
#
#   make run     install what is missing, build, run the demo
#   make test    install what is missing, build, run every test (ctest -j2)
#
#   make package the Debian package (build/default/package/*.deb), checked by lintian
#                and desktop-file-validate, and its programs run from the unpacked package
#
# Other targets: deps, build, check (asan + tsan), bench, bench-check, bench-build, fuzz,
# clean. `make bench` runs every benchmark to its end and lists the missed targets;
# `make bench-check` does the same and fails when one was missed.
# Variables:  CTEST_JOBS=2  CTEST_ARGS='-L unit'  RUN_CMD='...'

SHELL := /bin/bash

CTEST_JOBS ?= 2
CTEST_ARGS ?=
# A test that fails and then passes on a rerun is a defect to mend, not a pass: every such
# rerun is listed at the end of the run (scripts/ctest-reruns.sh). Up to two reruns keep one
# such test from sinking a whole run.
CTEST_REPEAT ?= --repeat until-pass:3
# Runs ctest for preset $(1) (prefix $(2), e.g. setarch), keeps its output and lists reruns.
define run_ctest
	@set -o pipefail; mkdir -p build/$(1); \
	$(2) ctest --preset $(1) -j$(CTEST_JOBS) --no-tests=ignore $(CTEST_REPEAT) $(CTEST_ARGS) 2>&1 | tee build/$(1)/ctest-output.log; \
	status=$$?; bash scripts/ctest-reruns.sh build/$(1)/ctest-output.log; exit $$status
endef
# The main job of `make run`: the configuration tool on the built-in virtual printer. With a
# display (DISPLAY or WAYLAND_DISPLAY set) it opens the tool's window; without one it serves
# the printer's pages to a browser (open the address it prints; Ctrl+C ends it).
# `make demo` runs the control component's demo script on the same printer and exits.
CFGPANEL := build/default/src/apps/cfgpanel/cfgpanel
ifneq ($(DISPLAY)$(WAYLAND_DISPLAY),)
RUN_CMD ?= $(CFGPANEL) --virtual-printer --folder build/cfgpanel-data
else
RUN_CMD ?= $(CFGPANEL) --serve --virtual-printer --folder build/cfgpanel-data
endif
DEMO_CMD ?= build/default/src/apps/korprn/korprn --virtual-printer data/korprn/demo.kps

# setarch -R turns address-space randomisation off for the ThreadSanitizer runs (build
# included: test discovery starts the binaries). TSan runtimes fail to map their shadow
# memory on kernels with high mmap randomisation; with it off they always work.
NORAND := $(shell setarch -R true >/dev/null 2>&1 && echo setarch -R)

.PHONY: all deps configure build test run demo check asan tsan bench bench-check bench-build fuzz package clean

all: build

deps:
	@bash scripts/install-deps.sh

# Configure a preset when its build folder is missing or the presets changed; a later
# `cmake --build` re-runs the configure step by itself when a CMakeLists.txt changes.
# --fresh: a changed preset (another compiler, say) starts from a new cache. Over the old
# one CMake would drop the preset's settings (build type, unity batches) when the
# compiler changes, and keep checks made for the other compiler.
build/%/build.ninja: CMakePresets.json
	cmake --preset $* --fresh --log-level=WARNING
	@touch $@

configure: build/default/build.ninja

build: deps build/default/build.ninja
	cmake --build --preset default

test: build
	$(call run_ctest,default)

run: build
	@set -- $(RUN_CMD); \
	if [ -x "$$1" ]; then \
	  echo "+ $(RUN_CMD)"; exec "$$@"; \
	else \
	  echo "$$1 is not built; 'make build' shows why."; exit 1; \
	fi


demo: build
	$(DEMO_CMD)

asan: deps build/asan/build.ninja
	cmake --build --preset asan
	$(call run_ctest,asan)

tsan: deps build/tsan/build.ninja
	$(NORAND) cmake --build --preset tsan
	$(call run_ctest,tsan,$(NORAND))

check: asan tsan

# The benchmarks are not part of the default build (a cold `make test` does not wait for
# them): `make bench` builds and runs them, `make bench-build` only builds them (CI).
bench: build
	cmake --build --preset default --target run-benchmarks

bench-check: build
	cmake --build --preset default --target bench-check

bench-build: build
	cmake --build --preset default --target benchmarks

fuzz: deps build/fuzz/build.ninja
	cmake --build --preset fuzz
	ctest --preset fuzz -j$(CTEST_JOBS) --no-tests=ignore $(CTEST_REPEAT) $(CTEST_ARGS)

# Install it with:  sudo apt install ./build/default/package/norvik-printers_*.deb
package: build
	rm -f build/default/package/*.deb
	cmake --build --preset default --target package
	desktop-file-validate data/desktop/*.desktop
	lintian --fail-on error --suppress-tags dir-or-file-in-opt build/default/package/*.deb
	@# Every command once more, from the unpacked package.
	rm -rf build/default/package/unpacked
	dpkg-deb -x build/default/package/*.deb build/default/package/unpacked
	KP_INSTALLED_TREE=$(CURDIR)/build/default/package/unpacked/usr \
	  ctest --preset default -j$(CTEST_JOBS) -R '^InstalledTree\.' --output-on-failure
	@ls build/default/package/*.deb

clean:
	rm -rf build
