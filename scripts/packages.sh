# Installs the Debian packages that parvex needs to build, test and run,
# skipping the update when everything is already there. Sourced by the
# other scripts; expects to run as root on Debian 12.

parvex_packages=(
  build-essential cmake ninja-build pkg-config
  libpcre2-dev memcached libmemcached-tools
  libgtest-dev libbenchmark-dev
  php-cli clang libclang-rt-14-dev util-linux iproute2 procps
)

parvex_install_packages() {
  local missing=()
  local package
  for package in "${parvex_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
