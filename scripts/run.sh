#!/usr/bin/env bash
# Builds the system and starts the host on its built-in default storage network.
# Options after the script name go to vyrehost (--root DIR, --network FILE). Relative paths are
# taken from the directory the script is run from, as is the default root (./torv-root, or
# $TORV_ROOT when set). TORV_JOBS, when set, narrows the build on a shared machine.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
(cd "$repo" && cmake --preset default >/dev/null && cmake --build --preset default -j "${TORV_JOBS:-$(nproc)}")
export TORV_ROOT="${TORV_ROOT:-$PWD/torv-root}"
exec "$repo/build/default/host/vyrehost" "$@"
