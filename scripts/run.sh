#!/usr/bin/env bash
# Builds the system and starts the host on its built-in default storage network.
# Options after the script name go to vyrehost (--root DIR, --network FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
root="${TORV_ROOT:-$PWD/torv-root}"
mkdir -p "$root"
exec build/default/host/vyrehost --root "$root" "$@"
