#!/usr/bin/env bash
# Fails, naming each one, when an executable of a ThreadSanitizer build lacks the built-in
# suppressions (the __tsan_default_suppressions hook the runtime asks for at start).
set -u
missing=0
for binary in "$@"; do
  if ! nm --defined-only "$binary" 2>/dev/null | grep -q ' T __tsan_default_suppressions$'; then
    echo "no built-in ThreadSanitizer suppressions: $binary"
    missing=1
  fi
done
[ "$missing" = 0 ] && echo "$# executables carry the suppressions"
exit "$missing"
