#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (ccache lets every build folder share compiled objects; help2man writes the man page; dpkg-dev and file let cpack work out the
# package's dependencies; groff-base, systemd, netcat-openbsd and util-linux
# check the man page, the unit, the P2P examples and the stop as PID 1;
# prometheus-cpp-dev gives the metrics their registry and text format, and
# prometheus brings promtool and the server that the metrics tests run on
# loopback; chromium, chromium-driver and python3-selenium drive the explorer's
# browser tests, with Debian's browser and no other; clang-format-19 keeps the
# sources in one style), only when one is missing (apt-get update runs once, then, as root).
set -euo pipefail

packages=(
  cmake g++ make pkg-config ccache clang-19
  librandomx-dev libssl-dev libfmt-dev rapidjson-dev prometheus-cpp-dev
  libgtest-dev libbenchmark-dev
  curl wrk
  help2man dpkg-dev file fakeroot groff-base systemd netcat-openbsd util-linux prometheus
  clang-19 libclang-rt-19-dev clang-format-19
  chromium chromium-driver python3-selenium
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing missing packages: ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
