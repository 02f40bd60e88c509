# Debian packages the build, the tests and the tool need; sourced by the
# scripts. ensure_packages installs the missing ones as root, or names them
# and stops. They install non-interactively (DEBIAN_FRONTEND=noninteractive,
# apt-get -y): no package here asks a question (nats-server's own service
# is installed but not needed: the tests start servers of their own).
# faketime/libfaketime: tests that step the clock back; libnats-dev and
# nats-server: the change feed (built only when libnats is found).
DC_PACKAGES="cmake make g++ pkg-config libsqlite3-dev sqlite3 libgtest-dev libgmock-dev \
libbenchmark-dev libboost-dev clang libclang-rt-dev attr acl libsystemd-dev rsync \
python3 e2fsprogs strace systemd xfsprogs btrfs-progs git faketime libfaketime \
libnats-dev nats-server"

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
