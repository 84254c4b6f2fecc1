#!/usr/bin/env bash
# The repaired wheels of dist/, installed as a user would install them, record
# a short MCAP file with the system's copies of libzstd, libjpeg-turbo and
# libsimdjson hidden:
#  - x86-64: a fresh virtualenv, pip install of the wheel with its inspect and
#    live extras (from PyPI); the pure-Python packages it carries import, and
#    a live view starts; mypy, pointed at that virtualenv, must find the shipped stubs;
#  - armv7l: pip install --target of the wheel, run by Debian's armhf CPython
#    under qemu-arm (tools/armhf/python3), with the test tools of tools/armhf.
# The libraries are hidden in a private mount namespace (unshare -m) by
# mounting /dev/null over each file. Where no namespace can be made, the
# mapped-file check of record_check.py (every mapping of the three libraries
# lies beside the module) is the proof on its own.
# Usage: tools/wheel/check.sh BASE_PYTHON DEV_PYTHON ARMHF_OUT
set -euo pipefail

base_python=$1
dev_python=$(realpath -s "$2")
armhf_out=$(realpath -m "$3")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$repo/build/wheel/check
export KIV_ARMHF_OUT=$armhf_out  # for tools/armhf/python3
rm -rf "$work"
mkdir -p "$work"
cd "$work"  # nothing importable here: kiv_native comes from where the wheel went

libraries=(libzstd.so.1 libjpeg.so.62 libsimdjson.so.14)

# The real files behind the three libraries in the given directories.
library_files() {
  local dir lib
  for dir in "$@"; do
    for lib in "${libraries[@]}"; do
      if [ -e "$dir/$lib" ]; then realpath "$dir/$lib"; fi
    done
  done | sort -u
}

# Runs a command with the given files (one per line in $1) hidden.
run_hidden() {
  local files=$1
  shift
  if unshare -m --propagation private true 2>/dev/null; then
    echo "hiding: $(echo $files)"
    unshare -m --propagation private bash -c '
      set -e
      for f in $1; do mount --bind /dev/null "$f"; done
      for f in $1; do if [ -s "$f" ]; then echo "still visible: $f" >&2; exit 1; fi; done
      shift
      exec "$@"' _ "$files" "$@"
  else
    echo "no private mount namespace here; the mapped-file check alone shows where the libraries come from"
    "$@"
  fi
}

wheel_of() { ls "$repo"/dist/kiv_native-*-cp311-abi3-*"$1".whl; }

echo "== x86_64: $(basename "$(wheel_of x86_64)") in a fresh virtualenv"
"$base_python" -m venv "$work/venv"
# With the inspector's extra: the check reads the recording back with mcap.
"$work/venv/bin/python" -m pip install -q "$(wheel_of x86_64)[inspect,live]"
hidden=$(library_files /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/local/lib)
[ -n "$hidden" ] || { echo "none of ${libraries[*]} on this system to hide" >&2; exit 1; }
run_hidden "$hidden" "$work/venv/bin/python" "$repo/tools/wheel/record_check.py" "$work/x86_64.mcap"
"$work/venv/bin/python" -c "import kiv_inspect, kiv_live; kiv_live.LiveView(port=0).close()"
echo "the inspector and the live view import from the wheel"

# Type checkers find the stubs in the installed wheel: a mistyped call is an error.
cat > "$work/typed.py" <<'EOF'
import kiv_native

frame = kiv_native.ImageHub(1.0).latest_jpeg("wrist")
reveal_type(frame)
kiv_native.WatchdogTimer("fast")
EOF
set +e
"$dev_python" -m mypy --python-executable "$work/venv/bin/python" --cache-dir "$work/.mypy_cache" \
  "$work/typed.py" > "$work/mypy.txt"
set -e
cat "$work/mypy.txt"
grep -q 'Revealed type is "tuple\[str, float, int, int, bytes\] | None"' \
  "$work/mypy.txt"
grep -q 'Argument 1 to "WatchdogTimer" has incompatible type "str"' "$work/mypy.txt"
echo "mypy uses the installed stubs"

echo "== armv7l: $(basename "$(wheel_of armv7l)") under qemu-arm"
wheel=$(wheel_of armv7l)
platforms=()
for tag in $(basename "$wheel" .whl | cut -d- -f5 | tr . ' '); do platforms+=(--platform "$tag"); done
"$dev_python" -m pip install -q --target "$work/armv7l" --no-deps --only-binary=:all: \
  --python-version 3.11 --implementation cp --abi abi3 "${platforms[@]}" "$wheel"
hidden=$(library_files /usr/lib/arm-linux-gnueabihf "$armhf_out/python-root/usr/lib/arm-linux-gnueabihf" \
  "$armhf_out/sysroot/usr/lib/arm-linux-gnueabihf")
# Debian's zstandard module, which the mcap reader needs, links the system
# libzstd: the recording is read once the libraries are visible again.
export PYTHONPATH=$work/armv7l:$armhf_out/site
run_hidden "$hidden" "$repo/tools/armhf/python3" "$repo/tools/wheel/record_check.py" "$work/armv7l.mcap" --no-read
"$repo/tools/armhf/python3" "$repo/tools/wheel/record_check.py" --read "$work/armv7l.mcap"
