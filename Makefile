# Front door. `make run` shows the tool on the demo disk; `make test` builds
# both targets and runs every test.
JOBS ?= $(shell nproc)

.PHONY: run test deps linux windows asan fuzz fuzz-run bench package package-repro clean

# One line while it builds (the build's output in build/logs/run-build.log),
# then the report.
run:
	@bash tools/make-run.sh $(JOBS)

deps:
	bash tools/install-deps.sh

linux:
	cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFATSCOPE_WINDOWS_EXE=$(CURDIR)/build/windows/fatscope.exe >/dev/null
	cmake --build build/linux -j $(JOBS)

windows:
	cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/windows -j $(JOBS)

# ASan and UBSan (gcc): the unit tests, the Linux end-to-end suites (the
# package suite aside) and the corpus replay.
asan:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFATSCOPE_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)

# The libFuzzer target (clang, with ASan and UBSan); `make fuzz-run
# FUZZ_SECONDS=1800` for a long run. New inputs go to build/fuzz/work,
# findings to build/fuzz/artifacts, libFuzzer's output to build/fuzz/fuzz.log.
FUZZ_SECONDS ?= 60
fuzz:
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFATSCOPE_FUZZ=ON -DFATSCOPE_SANITIZE=ON -DFATSCOPE_TESTS=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fatscope_fuzz

fuzz-run: fuzz
	@bash tools/fuzz-run.sh $(FUZZ_SECONDS)

# Every build and every test, in stages with one line each (their output in
# build/logs), then a summary; exit status 1 when a stage failed.
test:
	@JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) bash tools/make-test.sh

# The release packages: a .deb of a Release Linux build and a .zip of the
# Windows build, both in build/packages; one line a step (the steps' output
# in build/logs/package-*.log), then the packages.
package:
	@bash tools/make-package.sh $(JOBS)

# Two clones of HEAD build and pack both packages; their bytes must be the
# same. Two whole builds, so not part of `make test`.
package-repro:
	@bash tools/package-repro.sh $(JOBS)

# fatscope against mdir and fsck.fat on large volumes (made once, sparse, in
# ~/.cache/fatscope-bench); not part of `make test`.
bench:
	python3 bench/bench.py

clean:
	rm -rf build
