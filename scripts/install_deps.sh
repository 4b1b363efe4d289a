#!/usr/bin/env bash
# Installs the Debian packages ostrel needs to build, run, test and benchmark,
# and the Node package that writes the tests' ROS 2 recordings. The ROS 2 node runs on Cyclone DDS;
# its tests' peer on Fast DDS, in a network namespace of their own (iproute2).
# Non-interactive and safe to run again; uses sudo only when not root.
#   install_deps.sh [--with-rviz]     --with-rviz: also rviz, to look at the merged cloud
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  catkin ros-core-dev rosbash python3-rostest python3-rosunit
  libmessage-filters-dev libsensor-msgs-dev python3-sensor-msgs
  libpcl-conversions-dev libpcl-dev libeigen3-dev libboost-system-dev libboost-thread-dev
  libtf2-ros-dev python3-tf2-ros librosbag-dev python3-rosbag
  clang libclang-rt-14-dev clang-format clang-tidy
  python3-pytest python3-numpy python3-matplotlib
  libsqlite3-dev libzstd-dev liblz4-dev libdeflate-dev libyaml-cpp-dev
  nodejs zstd lz4
  cyclonedds-dev cyclonedds-tools libyaml-cpp-dev
  libfastrtps-dev libfastcdr-dev fastddsgen iproute2
)

for option in "$@"; do
  case "$option" in
    --with-rviz) PACKAGES+=(rviz) ;;
    *) echo "usage: install_deps.sh [--with-rviz]" >&2; exit 1 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install_deps: all packages present"
else
  echo "install_deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The recording writer's packages, exactly as its lockfile names them; again only when they changed.
WRITER="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/test/recording_writer"
if ! cmp -s "$WRITER/package-lock.json" "$WRITER/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "install_deps: installing the recording writer's Node packages"
  (cd "$WRITER" && corepack npm@10 ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$WRITER/package-lock.json" "$WRITER/node_modules/.installed-lock.json"
fi
