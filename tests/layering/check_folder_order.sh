#!/bin/sh
# Holds the program's folders to one order, from the bottom up:
#   protocol/  what the host reads: the status lines, the exit statuses, the write loop
#   platform/  the operating system's services in the program's words, and the backends
#   audio/     intake, conversion and PCM output of one buffer
#   capture/   the capture object
#   app/       the process frame and the process-wide objects
# A file may include from its own folder and the ones below it, never from one above: what
# several folders need lives below all of them. Inside platform/, a backend (pulse/, sim/,
# macos/) is above the rest of platform/: it includes no other backend, and nothing outside it
# includes it, as the build picks the backend at link time. An include from a folder
# outside the order (tests/, say) breaks it too.
#
# Reads every `#include "..."` line of the .h, .cpp and .mm files in those folders under the
# source tree given as the one argument. Prints each include that breaks the order as
# file:line and exits 1; exits 0 when none does.
set -eu

root=${1:?usage: check_folder_order.sh <source tree>}
cd "$root"
# Every folder must be there: one that went missing would pass unchecked.
files=$(find protocol platform audio capture app -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.mm' \) | LC_ALL=C sort)
[ -n "$files" ] || { echo "no sources found under $root" >&2; exit 1; }

# shellcheck disable=SC2086 # the paths hold no blanks or patterns
exec awk '
  BEGIN {
    rank["protocol"] = 0; rank["platform"] = 1; rank["audio"] = 2; rank["capture"] = 3; rank["app"] = 4
    order = "protocol < platform < audio < capture < app"
    backend["platform/pulse"] = 1; backend["platform/sim"] = 1; backend["platform/macos"] = 1
  }
  FNR == 1 { files++ }
  # The backend a path lies in, or "" outside every backend.
  function backendOf(path,   parts, folder) {
    split(path, parts, "/")
    folder = parts[1] "/" parts[2]
    if (folder in backend) return folder
    return ""
  }
  function report(why) {
    printf "%s:%d: #include \"%s\": %s\n", FILENAME, FNR, target, why
    broken++
  }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    includes++
    target = $0
    sub(/^[^"]*"/, "", target)
    sub(/".*$/, "", target)
    # A bare name is found beside the including file first: its own folder.
    if (index(target, "/") == 0) next
    split(FILENAME, fromParts, "/")
    split(target, toParts, "/")
    from = fromParts[1]
    to = toParts[1]
    if (!(to in rank)) {
      report(to "/ is outside the folder order (" order ")")
    } else if (rank[to] > rank[from]) {
      report(to "/ is above " from "/ (" order ")")
    } else if (backendOf(target) != "" && backendOf(target) != backendOf(FILENAME)) {
      report(backendOf(target) "/ is a backend: only its own files include it")
    }
  }
  END {
    printf "folder order: %d files, %d includes, %d breaking it\n", files, includes, broken
    exit (broken > 0 ? 1 : 0)
  }
' $files
