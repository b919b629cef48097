# Sourced: quorl_install_deps installs what the builds and tests need when it
# is missing (Debian 12; apt-get, after apt-get update). Extra package names
# may be passed.
quorl_install_deps() {
    local pkgs=()
    # QUORL_DEPS_ONLY=1: only the packages passed.
    [ "${QUORL_DEPS_ONLY:-}" = 1 ] || pkgs=(cmake g++ clang make libgtest-dev googletest libbenchmark-dev libpng-dev
        libegl-dev libegl-mesa0 libgl1-mesa-dri libgl-dev xvfb x11-utils
        xdotool imagemagick # quorl-view's window driven by real input events, and its screenshots
        g++-mingw-w64-i686 wine wine32:i386 libgl1:i386 libgl1-mesa-dri:i386 libxrandr2:i386
        g++-mingw-w64-x86-64 wine64
        llvm lld zip unzip pkg-config dpkg-dev fakeroot lintian # release archives and their tests
        libglfw3-dev libstb-dev valgrind libsdl2-dev gnuplot-nox
        libclang-rt-14-dev
        mesa-vulkan-drivers mesa-vulkan-drivers:i386 # lavapipe, under zink natively and in Wine
        libvips-dev libvips-tools libopenslide0 libexpat1-dev # quorl-view's streaming decoder, whole-slide files and Deep Zoom descriptions; vips for test images (also the Windows decoder's, at test time) and bench
        nlohmann-json3-dev libcurl4-openssl-dev lighttpd lighttpd-mod-openssl openssl iipimage-server # quorl-view over HTTP(S): IIIF descriptions, the transport, and the servers its tests start
    )
    pkgs+=("$@")
    local missing=() p
    for p in "${pkgs[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "== installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
        ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
    fi
    $sudo apt-get update -qq
    # With recommends: Wine's OpenGL needs the 32-bit GL libraries it only recommends.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

# What scripts/demo.sh needs (the native build and a headless or windowed
# frame): no Wine, no mingw-w64, no second drivers.
quorl_install_demo_deps() {
    QUORL_DEPS_ONLY=1 quorl_install_deps cmake g++ make libgtest-dev googletest libpng-dev \
        libegl-dev libegl-mesa0 libgl1-mesa-dri libgl-dev libglfw3-dev libstb-dev \
        libvips-dev libvips-tools
}

# What scripts/remote-bench.sh needs beside the viewer's own packages: the
# browser that OpenSeadragon runs in, Node to drive it, and the servers and
# tools that make and serve its image (over TLS too). npm comes with some nodejs packages
# (NodeSource's): Debian's own is asked for only where there is none.
quorl_install_bench_deps() {
    local extra=()
    command -v npm >/dev/null 2>&1 || extra+=(npm)
    QUORL_DEPS_ONLY=1 quorl_install_deps chromium nodejs libvips-tools lighttpd iipimage-server \
        lighttpd-mod-openssl openssl xvfb python3 "${extra[@]}"
}
