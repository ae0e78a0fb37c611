# Front door. `make run` shows the tool on the demo disk; `make test` builds
# both targets and runs every test.
JOBS ?= $(shell nproc)
DEMO := build/demo/demo.img

.PHONY: run test deps linux windows asan bench package clean

run:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DFATSCOPE_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS)
	@test -f $(DEMO) || python3 tests/tools/fatimg.py demo $(DEMO)
	build/release/fatscope $(DEMO) -MBR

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

test: deps
	$(MAKE) windows
	$(MAKE) linux
	ctest --test-dir build/linux --output-on-failure -j $(JOBS)

# The release packages: a .deb of a Release Linux build and a .zip of the
# Windows build, both in build/packages.
package: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DFATSCOPE_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS)
	$(MAKE) windows
	cd build/release && cpack -B $(CURDIR)/build/packages
	cd build/windows && cpack -B $(CURDIR)/build/packages
	rm -rf build/packages/_CPack_Packages
	@ls -l build/packages

clean:
	rm -rf build
