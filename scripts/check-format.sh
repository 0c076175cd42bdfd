#!/bin/sh
# Fails when a C++ file of the project differs from what .clang-format
# (clang-format 14, Debian 12's) makes of it, and shows where. To format:
#   find src tests bench fuzz -name '*.[ch]pp' | xargs clang-format -i
set -eu
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
find src tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 "$format" --dry-run -Werror
