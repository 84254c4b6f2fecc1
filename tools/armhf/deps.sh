#!/usr/bin/env bash
# Sets up what the armhf build and its tests under qemu-arm need, from Debian's
# packages and PyPI only; each step is skipped when it is already done.
#  - The cross compilers, qemu-arm and the :armhf development packages that are
#    Multi-Arch: same, installed beside their amd64 twins with apt-get.
#  - libsimdjson-dev, which is not Multi-Arch (installing it for armhf would
#    replace the amd64 one): unpacked with its library into a private sysroot.
#  - Debian's armhf CPython 3.11 with NumPy, Pillow, msgpack, zstandard, lz4 and
#    matplotlib (PyPI has no armv7 wheels of most of them): resolved by apt as
#    for an empty armhf system and unpacked into a private root, not installed.
#  - pytest and mcap, pure Python, and the live view's server (foxglove-sdk)
#    and test client (websockets), from their armv7l wheels, with pip install --target.
# Usage: tools/armhf/deps.sh OUT_DIR HOST_PYTHON
set -euo pipefail

out=$(realpath -m "$1")
host_python=$2
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
sudo=$([ "$(id -u)" = 0 ] || echo sudo)

# The C++ libraries of tools/debian/libraries: each as its :armhf twin beside
# the host's, the host's own, or unpacked into the sysroot (with its runtime
# library, which the -dev package does not bring there).
twins=() sysroot_packages=()
while read -r package armhf; do
  case $armhf in
    twin) twins+=("$package:armhf") ;;
    shared) ;;  # the host's headers serve both
    sysroot) sysroot_packages+=("$package") ;;
    *) echo "tools/debian/libraries: $package: unknown armhf use '$armhf'" >&2; exit 1 ;;
  esac
done < <(sed -e 's/#.*//' "$repo/tools/debian/libraries" | awk 'NF')
[[ " ${sysroot_packages[*]} " == *" libsimdjson-dev "* ]] && sysroot_packages+=(libsimdjson14)
host_packages=(crossbuild-essential-armhf qemu-user pkgconf libstdc++6:armhf libpython3.11-dev:armhf "${twins[@]}")
python_packages=(python3.11-minimal libpython3.11-stdlib python3-numpy python3-pil python3-msgpack
  python3-zstandard python3-lz4 python3-matplotlib python3-jsonschema)
# Test tools at the versions the host uses (requirements-dev.txt): pytest and
# mcap are pure Python, foxglove-sdk and websockets have manylinux armv7l wheels.
pip_pinned=(pytest mcap foxglove-sdk websockets)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# --- host packages --------------------------------------------------------
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "armhf: adding the armhf architecture to dpkg"
  $sudo dpkg --add-architecture armhf
  $sudo apt-get update -q
fi
missing=()
for p in "${host_packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "armhf: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The :armhf packages must match their amd64 twins' versions, so apt may
  # upgrade host packages to keep the two architectures in step.
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    { $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; }
fi

# Unpacks every .deb of a directory into a root, except those named in $skip.
unpack_all() {
  local debs=$1 root=$2 skip=${3:-} deb name
  for deb in "$debs"/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    [[ " $skip " == *" $name "* ]] && continue
    dpkg-deb -x "$deb" "$root"
  done
}

# --- private sysroot: libsimdjson-dev for armhf -----------------------------
sysroot=$out/sysroot
stamp=$sysroot/.done
want="${sysroot_packages[*]}"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "armhf: unpacking ${sysroot_packages[*]} into $sysroot"
  rm -rf "$sysroot" "$out/debs/sysroot"
  mkdir -p "$sysroot" "$out/debs/sysroot"
  (cd "$out/debs/sysroot" && apt-get download -q -o APT::Sandbox::User=root "${sysroot_packages[@]/%/:armhf}")
  unpack_all "$out/debs/sysroot" "$sysroot"
  # pkg-config files of the sysroot point into it.
  find "$sysroot" -name '*.pc' -exec sed -i "s|^prefix=/usr|prefix=$sysroot/usr|" {} +
  echo "$want" > "$stamp"
fi

# --- private Python root ----------------------------------------------------
pyroot=$out/python-root
stamp=$pyroot/.done
want="${python_packages[*]}"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "armhf: unpacking Debian's armhf CPython 3.11 and ${python_packages[*]:2} into $pyroot"
  rm -rf "$pyroot"
  debs=$out/debs/python
  mkdir -p "$pyroot" "$debs/partial" "$out/debs/state"
  : > "$out/debs/state/status"
  # An empty dpkg status and armhf as the only architecture: apt resolves the
  # whole armhf closure and downloads it, installing nothing.
  apt-get -q -o APT::Sandbox::User=root -o Dir::State::status="$out/debs/state/status" -o Dir::Cache::archives="$debs" \
    -o APT::Architecture=armhf -o APT::Architectures::=armhf \
    install -y --download-only --no-install-recommends "${python_packages[@]}" > "$out/debs/python.log"
  # The C library stays the host's libc6:armhf, the twin of the loader qemu-arm uses.
  unpack_all "$debs" "$pyroot" "libc6"
  # Debian's matplotlib takes its data from beside the package, or else from
  # the host's /usr/share: put it beside the package.
  ln -s ../../../../share/matplotlib/mpl-data "$pyroot/usr/lib/python3/dist-packages/matplotlib/mpl-data"
  echo "$want" > "$stamp"
fi

# --- pure-Python test tools ---------------------------------------------------
site=$out/site
reqs=()
for p in "${pip_pinned[@]}"; do reqs+=("$(grep -i "^$p==" "$repo/requirements-dev.txt")"); done
stamp=$site/.done
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${reqs[*]}" ]; then
  echo "armhf: pip install --target $site ${reqs[*]}"
  rm -rf "$site"
  # pytest's dependencies are pure Python; mcap's lz4 and zstandard come from
  # the Debian packages above.
  "$host_python" -m pip install -q --target "$site" --only-binary=:all: --platform linux_armv7l \
    --python-version 3.11 --implementation cp --abi cp311 "${reqs[0]}"
  "$host_python" -m pip install -q --target "$site" --no-deps "${reqs[1]}"
  "$host_python" -m pip install -q --target "$site" --no-deps --only-binary=:all: \
    --platform manylinux2014_armv7l --python-version 3.11 --implementation cp --abi abi3 --abi cp311 "${reqs[@]:2}"
  echo "${reqs[*]}" > "$stamp"
fi
