#!/usr/bin/env bash
# Every script that runs on a Mac, checked where no Mac is: bash parses it (bash -n) and
# the linter finds nothing in it. The list is here, so a new Mac script is added once.
#
#   lint_mac_scripts.sh <source root>
set -euo pipefail
root=${1:?source root}
scripts=(
  scripts/install-deps.sh
  scripts/run.sh
  scripts/test.sh
  tests/macos/acceptance.sh
  tests/macos/acceptance_lib.sh
  tests/macos/acceptance_tools_test.sh
  tests/macos/typecheck.sh
  tests/macos/typecheck_selftest.sh
  tests/macos/lint_mac_scripts.sh
  tests/macos/link_names.sh
  tests/macos/apple_target.sh
  tests/macos/mac_build_check.sh
)
if ! command -v shellcheck >/dev/null 2>&1; then
  echo "lint_mac_scripts: needs shellcheck (Debian: apt-get install shellcheck, or scripts/install-deps.sh test)" >&2
  exit 1
fi
failed=0
for script in "${scripts[@]}"; do
  if bash -n "$root/$script" && (cd "$root" && shellcheck -x "$script"); then
    echo "ok      $script"
  else
    echo "FAILED  $script"
    failed=1
  fi
done
exit $failed
