#!/usr/bin/env bash
# Cross-builds the core libraries, their tests and the extension for
# arm-linux-gnueabihf, then runs the core tests (ctest) and the pytest suite
# under qemu-arm. tools/armhf/deps.sh must have set up OUT_DIR.
# Usage: tools/armhf/check.sh OUT_DIR CMAKE NINJA JOBS HOST_PYTHON
set -euo pipefail

out=$(realpath -m "$1")
cmake=$2
ninja=$3
jobs=$4
host_python=$5
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$out/build
export KIV_ARMHF_OUT=$out  # for tools/armhf/python3

# Plain qemu-arm runs the binaries with the host's multiarch loader and
# libraries (qemu-arm -L /usr/arm-linux-gnueabihf would pair the cross
# toolchain's loader with the multiarch libc, and threads crash under that).
# The embedded interpreter of the binding tests takes its standard library
# from the private Python root.
emulator="qemu-arm;-E;PYTHONHOME=$out/python-root/usr"

"$cmake" -S "$repo" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-armhf.cmake" -DKIV_ARMHF_SYSROOT="$out/sysroot" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
  -DKIV_BUILD_PYTHON=ON -DKIV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$cmake" --build "$build" -j "$jobs"

"${cmake%/*}/ctest" --test-dir "$build" -j "$jobs" --output-on-failure

module=$(find "$build/kiv-py" -maxdepth 1 -name 'kiv_native*.so' -print -quit)
arm-linux-gnueabihf-readelf -h "$module" | grep -q 'Machine: *ARM$' || { echo "not an armhf module: $module" >&2; exit 1; }
# The armhf module, too, uses nothing outside CPython 3.11's stable ABI.
"${cmake%/*}/abi3audit" --strict --assume-minimum-abi3 3.11 -s "$module"

# The interpreter and the project's console scripts in one bin directory, as
# an installation has them (the tests run the scripts beside sys.executable).
bin=$out/bin
rm -rf "$bin"
mkdir -p "$bin"
ln -s "$repo/tools/armhf/python3" "$bin/python3"
"$host_python" - "$repo/pyproject.toml" "$bin" <<'EOF'
import os, sys, tomllib
with open(sys.argv[1], "rb") as f:
    scripts = tomllib.load(f)["project"]["scripts"]
for name, entry in scripts.items():
    module, function = entry.split(":")
    path = os.path.join(sys.argv[2], name)
    with open(path, "w") as f:
        # Guarded, as pip writes them: worker processes import the main script again.
        f.write(f"#!{sys.argv[2]}/python3\nimport sys\nfrom {module} import {function}\n"
                f"if __name__ == \"__main__\":\n    sys.exit({function}())\n")
    os.chmod(path, 0o755)
EOF

cd "$repo"
PYTHONPATH="$(dirname "$module"):$repo/python:$out/site" "$bin/python3" -m pytest -q -p no:cacheprovider tests
