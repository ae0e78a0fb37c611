#!/usr/bin/env bash
# Installs what the tests need, only when something is missing.
set -euo pipefail
need=()
command -v mkfs.fat >/dev/null || need+=(dosfstools)
command -v mcopy >/dev/null || need+=(mtools)
command -v sfdisk >/dev/null || need+=(fdisk)
# Volumes of other kinds, for the hints on what a source holds.
[ -x /usr/sbin/mkfs.ext4 ] || command -v mkfs.ext4 >/dev/null || need+=(e2fsprogs)
command -v fls >/dev/null || need+=(sleuthkit)
command -v jq >/dev/null || need+=(jq)
# exFAT volumes: mkfs.exfat, fsck.exfat and dump.exfat, and exfat-fuse (on
# fuse3) to fill them through a loop device.
[ -x /usr/sbin/mkfs.exfat ] || command -v mkfs.exfat >/dev/null || need+=(exfatprogs)
[ -x /usr/sbin/mount.exfat-fuse ] || command -v mount.exfat-fuse >/dev/null || need+=(exfat-fuse)
command -v fusermount3 >/dev/null || need+=(fuse3)
# Disks of 4096-byte sectors are partitioned through a loop device.
[ -x /sbin/losetup ] || [ -x /usr/sbin/losetup ] || need+=(mount)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
[ -x /usr/lib/wine/wine64 ] || need+=(wine64)
command -v clang++ >/dev/null || need+=(clang)
[ -n "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null | head -1)" ] || need+=(libclang-rt-14-dev)
command -v cmake >/dev/null || need+=(cmake)
[ -d /usr/include/gtest ] || need+=(libgtest-dev libgmock-dev)
# The package test: dependencies of the .deb, lintian, and rendering the manual.
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v lintian >/dev/null || need+=(lintian)
command -v groff >/dev/null || need+=(groff-base)
command -v man >/dev/null || need+=(man-db)
# Locales of other separators, compiled by the listing's tests.
[ -d /usr/share/i18n/locales ] || need+=(locales)
# Robustness checks: peak memory by GNU time, open flags by strace.
[ -x /usr/bin/time ] || need+=(time)
command -v strace >/dev/null || need+=(strace)
# A source cut while the tool stands at a breakpoint.
command -v gdb >/dev/null || need+=(gdb)
# The map's SVG, rendered by a real browser.
command -v chromium >/dev/null || need+=(chromium)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
