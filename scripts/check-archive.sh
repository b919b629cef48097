#!/usr/bin/env bash
# Uses one release archive from dist/ (scripts/package.sh) as a developer
# would, in a scratch folder: unpacks it, checks what it holds, builds the
# consumer (tests/consumer) once with find_package(Quorl) and once with plain
# compiler flags (pkg-config on Linux) against the archive alone, and runs
# both: they draw a small image and check every pixel. For Windows also a
# host built like a Microsoft-toolchain user's (clang for *-pc-windows-msvc,
# lld-link against lib/Quorl.lib only) and the archive's viewer, under Wine
# (scripts/wine-run.sh; WINEPREFIX and DISPLAY as the caller sets them). For
# the Debian packages also lintian, and what dpkg-shlibdeps gives a
# dependant. Where this machine cannot execute 32-bit x86 code, win32 builds
# and links everything (lld-link /safeseh included) and checks the files,
# but runs none of its programs, and its last line says which were not run.
#   scripts/check-archive.sh win32|win64|linux|deb SCRATCH
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/wine.sh"
kind=$1
scratch="$2/$kind"
consumer="$root/tests/consumer"
headless="$root/tools/headless"
dist="$root/dist"

fail() {
    echo "FAILED: $kind: $*" >&2
    exit 1
}
# The archives are named after the header's version, the one source of it.
part() { sed -n "s/^#define QUORL_VERSION_$1 \([0-9]*\)$/\1/p" "$root/include/quorl/quorl.h"; }
major="$(part MAJOR)"
version="$major.$(part MINOR).$(part PATCH)"
[ -n "$major" ] || fail "no version in include/quorl/quorl.h"

rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"

has_files() { # DIR FILE...
    local dir=$1 f
    shift
    for f in "$@"; do
        [ -e "$dir/$f" ] || fail "$(basename "$dir") lacks $f"
    done
}

# The bindings as the archive holds them under share/quorl/bindings, used
# from there by scripts/bindings-test.sh against the archive's own header,
# README and library: the drift check, and each binding's tests and README
# example in its language where it runs here (Python, C# and Pascal
# natively; the Pascal programs as Windows programs under Wine).
bindings_files=(share/quorl/bindings/python/pyproject.toml share/quorl/bindings/python/quorl/__init__.py
    share/quorl/bindings/csharp/Quorl.cs share/quorl/bindings/pascal/Quorl.pas)
check_bindings() { # PREFIX native|win32|win64 LIBRARY README
    local prefix=$1 only=$2 lib=$3 readme=$4 libopt=--lib
    has_files "$prefix" "${bindings_files[@]}"
    [ "$only" = native ] || libopt="--$only"
    "$root/scripts/bindings-test.sh" --no-build --only "$only" "$libopt" "$lib" \
        --bindings "$prefix/share/quorl/bindings" --header "$prefix/include/quorl/quorl.h" \
        --readme "$readme" --out "$scratch/bindings" || fail "the archive's bindings"
    if [ "$kind" = win32 ] && ! quorl_exec32; then
        not_run+=("the Pascal bindings' programs")
    fi
}

# The archive's header must be the one it was named after.
same_version() { # HEADER
    grep -q "^#define QUORL_VERSION_MAJOR $major$" "$1" || fail "$1 is not version $version"
}

# The archive's Windows programs run under Wine, but a 32-bit one where
# 32-bit code cannot run: that one is listed instead (not_run).
not_run=()
can_run() { # WHAT
    if [ "$kind" = win32 ] && ! quorl_exec32; then
        echo "not run: $1: $(quorl_exec32_reason)"
        not_run+=("$1")
        return 1
    fi
}
wine_run() { "$root/scripts/wine-run.sh" "$@"; }

check_windows() {
    local triplet toolchain msvc safeseh format
    if [ "$kind" = win32 ]; then
        triplet=i686-w64-mingw32 toolchain=toolchain-mingw-i686.cmake msvc=i686 safeseh=/safeseh
        format=pei-i386
    else
        triplet=x86_64-w64-mingw32 toolchain=toolchain-mingw-x86_64.cmake msvc=x86_64 safeseh=
        format=pei-x86-64
    fi
    local zip="$dist/Quorl-$version-$kind.zip"
    [ -f "$zip" ] || fail "no $zip"
    unzip -q "$zip"
    local pkg="$scratch/Quorl-$version-$kind"
    has_files "$pkg" bin/Quorl.dll bin/quorl-view.exe lib/Quorl.lib lib/libQuorl.dll.a lib/Quorl.def \
        include/quorl/quorl.h lib/cmake/Quorl/QuorlConfig.cmake lib/cmake/Quorl/QuorlTargets.cmake \
        README.md LICENSE CHANGELOG.md
    same_version "$pkg/include/quorl/quorl.h"
    local exe
    for exe in "$pkg/bin/Quorl.dll" "$pkg/bin/quorl-view.exe"; do
        "$triplet-objdump" -f "$exe" | grep -q "file format $format" ||
            fail "$(basename "$exe") is not $format"
    done
    # A 32-bit viewer needs the whole 4 GiB for large images.
    if [ "$kind" = win32 ] && ! "$triplet-objdump" -p "$pkg/bin/quorl-view.exe" |
        sed -n '/^Characteristics/,/^$/p' | grep -q 'large address aware'; then
        fail "quorl-view.exe is not large-address-aware"
    fi
    if "$triplet-objdump" -h "$pkg/bin/Quorl.dll" | grep -q '\.debug'; then
        fail "Quorl.dll is not stripped"
    fi
    if "$triplet-objdump" -t "$pkg/bin/Quorl.dll" | grep -q '^\[ *[0-9]*\]'; then
        fail "Quorl.dll keeps its symbol table"
    fi

    echo "-- $kind: the bindings (Pascal's under Wine; Python and C# are not run on Windows here)"
    check_bindings "$pkg" "$kind" "$pkg/bin/Quorl.dll" "$pkg/README.md"

    echo "-- $kind: consumer with find_package(Quorl)"
    cmake -S "$consumer" -B cmake-build -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DQuorl_DIR="$pkg/lib/cmake/Quorl" >/dev/null
    cmake --build cmake-build >/dev/null
    cp "$pkg/bin/Quorl.dll" cmake-build/
    if can_run "consumer (find_package)"; then wine_run cmake-build/quorl_consumer.exe; fi

    echo "-- $kind: consumer with plain compiler flags and libQuorl.dll.a"
    mkdir plain
    "$triplet-gcc-posix" -std=c99 -Wall -Wextra -Werror -I"$pkg/include" -c "$consumer/main.c" \
        -o plain/main.o
    "$triplet-g++-posix" -std=c++17 -Wall -Wextra -Werror -I"$pkg/include" -I"$headless" \
        -c "$consumer/draw.cpp" -o plain/draw.o
    "$triplet-g++-posix" -std=c++17 -I"$headless" -c "$headless/headless_gl.cpp" -o plain/headless.o
    "$triplet-g++-posix" plain/main.o plain/draw.o plain/headless.o -L"$pkg/lib" -lQuorl \
        -lopengl32 -lgdi32 -luser32 -static -o plain/quorl_consumer.exe
    cp "$pkg/bin/Quorl.dll" plain/
    if can_run "consumer (plain flags)"; then wine_run plain/quorl_consumer.exe; fi

    echo "-- $kind: Microsoft-style host (clang $msvc-pc-windows-msvc, lld-link $safeseh Quorl.lib)"
    mkdir msvc
    clang --target="$msvc-pc-windows-msvc" -ffreestanding -O1 -Wall -Wextra -Werror \
        -I"$pkg/include" -c "$consumer/msvc_host.c" -o msvc/host.obj
    lld-link /nologo /nodefaultlib /entry:mainCRTStartup /subsystem:console $safeseh \
        msvc/host.obj "$pkg/lib/Quorl.lib" /out:msvc/host.exe
    local imports
    imports="$("$triplet-objdump" -p msvc/host.exe | sed -n 's/^\tDLL Name: //p')"
    [ "$imports" = Quorl.dll ] || fail "the host imports '$imports', want only Quorl.dll"
    cp "$pkg/bin/Quorl.dll" msvc/
    local status=0
    if can_run "Microsoft-style host"; then
        wine_run msvc/host.exe || status=$?
        [ "$status" = 0 ] || fail "Microsoft-style host: check $status failed"
        echo "host: all checks held"
    fi

    echo "-- $kind: the same host from CMake with clang-cl and find_package(Quorl)"
    local processor=AMD64
    [ "$kind" = win32 ] && processor=X86
    cmake -S "$consumer/msvc" -B msvc-cmake -DCMAKE_SYSTEM_NAME=Windows \
        -DCMAKE_SYSTEM_PROCESSOR=$processor -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER="$(command -v clang-cl-14 || command -v clang-cl)" \
        -DCMAKE_C_COMPILER_TARGET="$msvc-pc-windows-msvc" -DCMAKE_C_COMPILER_WORKS=ON \
        -DCMAKE_C_STANDARD_LIBRARIES= -DCMAKE_LINKER=lld-link -DCMAKE_RC_COMPILER=llvm-rc \
        -DCMAKE_MT=llvm-mt -DQuorl_DIR="$pkg/lib/cmake/Quorl" >/dev/null
    cmake --build msvc-cmake >/dev/null
    grep -q "$pkg/lib/Quorl.lib" msvc-cmake/CMakeFiles/quorl_msvc_host.dir/link.txt ||
        fail "find_package(Quorl) under MSVC did not link Quorl.lib"
    cp "$pkg/bin/Quorl.dll" msvc-cmake/
    status=0
    if can_run "Microsoft-style host from CMake"; then
        wine_run msvc-cmake/quorl_msvc_host.exe || status=$?
        [ "$status" = 0 ] || fail "Microsoft-style host from CMake: check $status failed"
        echo "host: all checks held"
    fi

    echo "-- $kind: the archive's viewer draws"
    if can_run "the archive's viewer"; then
        (cd "$pkg/bin" && wine_run ./quorl-view.exe --snapshot "$scratch/view.png" \
            --size 64x64 --default-size 64x64)
        [ -s view.png ] || fail "quorl-view wrote no snapshot"
    fi
}

# Builds and runs the consumer with the flags pkg-config gives.
pkg_config_consumer() { # PKG_CONFIG_PATH
    local pcpath=$1
    [ "$(PKG_CONFIG_PATH="$pcpath" pkg-config --modversion quorl)" = "$version" ] ||
        fail "quorl.pc does not say version $version"
    local cflags libs libdir
    cflags="$(PKG_CONFIG_PATH="$pcpath" pkg-config --cflags quorl)"
    libs="$(PKG_CONFIG_PATH="$pcpath" pkg-config --libs quorl)"
    libdir="$(PKG_CONFIG_PATH="$pcpath" pkg-config --variable=libdir quorl)"
    mkdir plain
    # shellcheck disable=SC2086 # pkg-config's words
    gcc -std=c99 -Wall -Wextra -Werror $cflags -c "$consumer/main.c" -o plain/main.o
    # shellcheck disable=SC2086
    g++ -std=c++17 -Wall -Wextra -Werror $cflags -I"$headless" -c "$consumer/draw.cpp" -o plain/draw.o
    g++ -std=c++17 -I"$headless" -c "$headless/headless_gl.cpp" -o plain/headless.o
    # shellcheck disable=SC2086
    g++ plain/main.o plain/draw.o plain/headless.o $libs -lEGL -lGL -o plain/quorl_consumer
    LD_LIBRARY_PATH="$libdir" plain/quorl_consumer
}

check_soname() { # LIBDIR
    local dir=$1
    [ "$(readlink "$dir/libQuorl.so")" = "libQuorl.so.$major" ] || fail "libQuorl.so link"
    [ "$(readlink "$dir/libQuorl.so.$major")" = "libQuorl.so.$version" ] ||
        fail "libQuorl.so.$major link"
    readelf -d "$dir/libQuorl.so.$version" | grep -q "(SONAME) *Library soname: \[libQuorl.so.$major\]" ||
        fail "SONAME is not libQuorl.so.$major"
    if readelf -S "$dir/libQuorl.so.$version" | grep -q ' \.symtab '; then
        fail "libQuorl.so.$version is not stripped"
    fi
}

check_linux() {
    local tgz="$dist/Quorl-$version-Linux-x86_64.tar.gz"
    [ -f "$tgz" ] || fail "no $tgz"
    tar xzf "$tgz"
    local pkg="$scratch/Quorl-$version-Linux-x86_64"
    has_files "$pkg" "lib/libQuorl.so.$version" "lib/libQuorl.so.$major" lib/libQuorl.so \
        lib/pkgconfig/quorl.pc include/quorl/quorl.h lib/cmake/Quorl/QuorlConfig.cmake bin/quorl-view \
        README.md LICENSE CHANGELOG.md
    same_version "$pkg/include/quorl/quorl.h"
    check_soname "$pkg/lib"

    echo "-- linux: consumer with find_package(Quorl)"
    cmake -S "$consumer" -B cmake-build -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$pkg" >/dev/null
    cmake --build cmake-build >/dev/null
    cmake-build/quorl_consumer

    echo "-- linux: consumer with pkg-config"
    pkg_config_consumer "$pkg/lib/pkgconfig"

    echo "-- linux: the bindings, each tested in its language against the archive's library"
    check_bindings "$pkg" native "$pkg/lib/libQuorl.so.$major" "$pkg/README.md"

    echo "-- linux: the archive's viewer draws (finds the library beside it)"
    "$pkg/bin/quorl-view" --snapshot "$scratch/view.png" --size 64x64 --default-size 64x64
    [ -s view.png ] || fail "quorl-view wrote no snapshot"
}

check_deb() {
    local lib="libquorl$major"
    local runtime="$dist/${lib}_${version}_amd64.deb" dev="$dist/libquorl-dev_${version}_amd64.deb"
    [ -f "$runtime" ] && [ -f "$dev" ] || fail "no $runtime or $dev"

    echo "-- deb: lintian"
    lintian --fail-on error --tag-display-limit 0 "$runtime" "$dev" 2>&1 |
        grep -v '^running with root privileges' || true
    lintian --fail-on error "$runtime" "$dev" >/dev/null 2>&1 || fail "lintian reports errors"

    [ "$(dpkg-deb -f "$dev" Depends)" = "$lib (= $version)" ] || fail "libquorl-dev's Depends"
    mkdir rootfs
    dpkg-deb -x "$runtime" rootfs
    dpkg-deb -x "$dev" rootfs
    local multiarch
    multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
    local libdir="$scratch/rootfs/usr/lib/$multiarch"
    has_files "$scratch/rootfs" "usr/share/doc/$lib/copyright" usr/share/doc/libquorl-dev/copyright \
        "usr/lib/$multiarch/cmake/Quorl/QuorlConfig.cmake" "usr/lib/$multiarch/pkgconfig/quorl.pc" \
        usr/include/quorl/quorl.h
    check_soname "$libdir"

    echo "-- deb: the bindings (libquorl-dev), each tested in its language against libquorl$major's library"
    check_bindings "$scratch/rootfs/usr" native "$libdir/libQuorl.so.$major" "$root/README.md"

    echo "-- deb: consumer with find_package(Quorl)"
    cmake -S "$consumer" -B cmake-build -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$scratch/rootfs/usr" >/dev/null
    cmake --build cmake-build >/dev/null
    grep -q "$scratch/rootfs/usr/lib/$multiarch/cmake/Quorl" cmake-build/CMakeCache.txt ||
        fail "find_package did not take the package's CMake files"
    cmake-build/quorl_consumer

    echo "-- deb: consumer with pkg-config"
    pkg_config_consumer "$libdir/pkgconfig"

    # A dependant's package gets its dependency from libquorl1's shlibs, as
    # dpkg-shlibdeps finds it beside the library in a source tree's
    # debian/<package> folder.
    echo "-- deb: dpkg-shlibdeps on the consumer"
    mkdir -p src/debian
    dpkg-deb -R "$runtime" "src/debian/$lib"
    printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >src/debian/control
    local deps
    deps="$(cd src && dpkg-shlibdeps -O "-l$scratch/src/debian/$lib/usr/lib/$multiarch" \
        "$scratch/plain/quorl_consumer" 2>&1)"
    echo "$deps"
    echo "$deps" | grep -q "$lib (>= $version)" || fail "a dependant does not get '$lib (>= $version)'"
}

case "$kind" in
win32 | win64) check_windows ;;
linux) check_linux ;;
deb) check_deb ;;
*) fail "kind must be win32, win64, linux or deb" ;;
esac
if [ ${#not_run[@]} -ne 0 ]; then
    joined="$(printf '%s, ' "${not_run[@]}")"
    echo "== $kind archive: all checks that can run here passed; NOT RUN (no 32-bit execution): ${joined%, }"
else
    echo "== $kind archive: all checks passed"
fi
