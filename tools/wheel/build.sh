#!/usr/bin/env bash
# Builds the cp311-abi3 wheels for x86-64 and armv7l (cross, with the armhf
# toolchain of tools/armhf) and repairs them with auditwheel into manylinux
# wheels in dist/ that carry their libzstd, libjpeg-turbo and libsimdjson.
# Usage: tools/wheel/build.sh HOST_PYTHON ARMHF_OUT JOBS
set -euo pipefail

py=$(realpath -s "$1")
armhf_out=$(realpath -m "$2")
jobs=$3
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$repo"
raw=build/wheel/raw
rm -rf "$raw" dist/kiv_native-*.whl
mkdir -p "$raw" dist
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export PATH=$(dirname "$py"):$PATH  # cmake and ninja of the venv

echo "== wheel: x86_64"
"$py" -m pip wheel -q --no-build-isolation --no-deps -w "$raw/x86_64" .

echo "== wheel: armv7l (cross)"
# No interpreter of the target runs here: the toolchain file names Debian's
# armhf Python headers, and the tag comes from _PYTHON_HOST_PLATFORM.
_PYTHON_HOST_PLATFORM=linux-armv7l "$py" -m pip wheel -q --no-build-isolation --no-deps -w "$raw/armv7l" \
  -Ccmake.python-hints=false \
  -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-armhf.cmake" \
  -Ccmake.define.KIV_ARMHF_SYSROOT="$armhf_out/sysroot" .

# auditwheel finds the armhf libraries through the host's ld.so.conf (the
# multiarch directory) and the private sysroot's libsimdjson through LD_LIBRARY_PATH.
for arch in x86_64 armv7l; do
  wheel=$(ls "$raw/$arch"/kiv_native-*.whl)
  echo "== auditwheel repair: $(basename "$wheel")"
  LD_LIBRARY_PATH="$armhf_out/sysroot/usr/lib/arm-linux-gnueabihf" \
    "$py" -m auditwheel repair -w dist "$wheel"
done
ls -l dist/kiv_native-*.whl
