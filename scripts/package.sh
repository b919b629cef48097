#!/usr/bin/env bash
# Builds the release archives into dist/ (installs what is missing first):
#   Quorl-<version>-win32.zip, Quorl-<version>-win64.zip   (presets windows-i686, windows-x86_64)
#   Quorl-<version>-Linux-x86_64.tar.gz                    (preset release)
#   libquorl<major>_<version>_amd64.deb, libquorl-dev_<version>_amd64.deb
#                                                          (build/package-deb, prefix /usr)
# Only the installed targets are built; CPack strips the binaries.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. scripts/deps.sh
quorl_install_deps

jobs="$(nproc)"
dist="$root/dist"
mkdir -p "$dist"

# Runs a command with its output in a log: nothing shown when it succeeds,
# the whole log when it fails.
log="$(mktemp "${TMPDIR:-/tmp}/quorl-package.XXXXXX")"
trap 'rm -f "$log"' EXIT
quiet() {
    "$@" >"$log" 2>&1 && return 0
    local status=$?
    cat "$log"
    echo "FAILED (exit $status): $*" >&2
    return "$status"
}

# cpack in one configured build folder; its packages moved to dist/.
pack() { # BUILD-DIR
    local dir=$1 f
    rm -f "$dir"/*.zip "$dir"/*.tar.gz "$dir"/*.deb
    (cd "$dir" && quiet cpack)
    for f in "$dir"/*.zip "$dir"/*.tar.gz "$dir"/*.deb; do
        if [ -e "$f" ]; then
            mv -f "$f" "$dist/"
            echo "dist/$(basename "$f")"
        fi
    done
}

for preset in windows-i686 windows-x86_64 release; do
    quiet cmake --preset "$preset"
    targets=(Quorl quorl-view)
    case "$preset" in windows-*) targets+=(quorl_msvc_import_library) ;; esac
    quiet cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"
    pack "build/$preset"
done

quiet cmake -S . -B build/package-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUORL_DEBIAN_LAYOUT=ON -DQUORL_DEBUG_ASSERTIONS=OFF -DQUORL_WARNINGS_AS_ERRORS=ON \
    -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_VIEWER=OFF
quiet cmake --build build/package-deb -j "$jobs"
pack build/package-deb
