# Debian packages the build, the tests and the tool need; sourced by the
# scripts. ensure_packages installs the missing ones as root, or names them
# and stops.
DC_PACKAGES="cmake make g++ pkg-config libsqlite3-dev sqlite3 libgtest-dev libgmock-dev \
libbenchmark-dev libboost-dev clang libclang-rt-dev attr acl libsystemd-dev rsync \
python3 e2fsprogs strace systemd xfsprogs btrfs-progs git"

missing_packages() {
  local p missing=""
  for p in $DC_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  echo "$missing"
}

ensure_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages:$missing" >&2
    echo "Install them as root (apt-get install$missing) or run this script as root." >&2
    exit 1
  fi
  echo "Installing missing Debian packages:$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing
}
