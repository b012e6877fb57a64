# shellcheck shell=bash
# Helpers shared by the CI scripts; sourced, not run.

# ci_install PACKAGE...: installs the Debian packages that are not installed yet. CI runs as root
# on a machine where nothing was installed by hand, so every script brings what it needs.
ci_install() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "== installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The package lists may be missing or stale on a fresh machine: update once and retry.
  if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# ci_step NAME: ends the current step (printing its time) and starts the next one.
ci_step() {
  ci_end_step
  CI_STEP_NAME="$1"
  CI_STEP_START=$SECONDS
  echo "== $1"
}

ci_end_step() {
  if [ -n "${CI_STEP_NAME:-}" ]; then
    echo "== ${CI_STEP_NAME}: done in $((SECONDS - CI_STEP_START)) s (${SECONDS} s since the start)"
  fi
  CI_STEP_NAME=""
}
