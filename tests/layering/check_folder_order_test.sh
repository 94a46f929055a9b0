#!/bin/sh
# The order check itself, on a small tree whose breaks are known (fixture/, each file says
# what it does): it must fail, name exactly those breaks by file and line, and let every
# include that keeps the order pass.
set -u

here=$(dirname "$0")
printed=$(sh "$here/check_folder_order.sh" "$here/fixture")
status=$?
if [ "$status" -ne 1 ]; then
  echo "the check exited with $status on a tree that breaks the order, not 1"
  exit 1
fi
printf '%s\n' "$printed" | diff -u "$here/fixture_breaks.txt" - || exit 1
