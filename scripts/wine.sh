# Sourced: how this machine runs Windows programs.
#   quorl_exec32            status 0 when the machine executes 32-bit x86 code
#                           (QUORL_NO_32BIT=1 makes it say no, to try the other path)
#   quorl_exec32_reason     one line: why not (after quorl_exec32 said no)
#   quorl_pe_bits FILE      prints 32 (PE32) or 64 (PE32+); status 1 if FILE is not a PE image
#   quorl_wine FILE ARGS... runs FILE under the loader its own header asks for
#   quorl_wine_prefix       makes $WINEPREFIX if it does not exist yet
# Some virtual machines refuse every 32-bit x86 program ("Exec format error")
# although the kernel has IA32 emulation; there Debian's /usr/bin/wine, which
# always starts the 32-bit loader when wine32 is installed, fails for 64-bit
# programs too. So the loader is picked here, never by that wrapper.
QUORL_WINE32=/usr/lib/wine/wine
QUORL_WINE64=/usr/lib/wine/wine64
QUORL_EXEC32=""
QUORL_EXEC32_REASON=""

quorl_exec32() {
    if [ -z "$QUORL_EXEC32" ]; then
        local out
        if [ "${QUORL_NO_32BIT:-}" = 1 ]; then
            QUORL_EXEC32=no QUORL_EXEC32_REASON="QUORL_NO_32BIT=1 is set"
        elif out="$(/lib/ld-linux.so.2 --version 2>&1)" && [[ "$out" == *ld.so* ]]; then
            QUORL_EXEC32=yes
        else
            # The system's own words, "Exec format error" or "No such file or directory".
            out="$(printf '%s\n' "$out" | head -1)"
            out="${out##*: }"
            QUORL_EXEC32=no
            QUORL_EXEC32_REASON="this machine does not execute 32-bit x86 code (/lib/ld-linux.so.2: ${out:-no output})"
        fi
    fi
    [ "$QUORL_EXEC32" = yes ]
}

quorl_exec32_reason() { echo "$QUORL_EXEC32_REASON"; }

# The optional header's magic, at 24 bytes past the "PE\0\0" signature whose
# offset is the little-endian word at 0x3c: 0x10b PE32, 0x20b PE32+.
quorl_pe_bits() { # FILE
    local file=$1 pe sig magic
    [ -f "$file" ] || return 1
    pe="$(od -An -tu4 -j60 -N4 "$file" 2>/dev/null | tr -d ' ')"
    [ -n "$pe" ] || return 1
    sig="$(od -An -tx1 -j"$pe" -N4 "$file" 2>/dev/null | tr -d ' ')"
    [ "$sig" = 50450000 ] || return 1
    magic="$(od -An -tu2 -j$((pe + 24)) -N2 "$file" | tr -d ' ')"
    case "$magic" in
    267) echo 32 ;;
    523) echo 64 ;;
    *) return 1 ;;
    esac
}

quorl_wine() { # FILE ARGS...
    local file=$1 bits
    # Wine finds a bare name on its own PATH too; look where a shell would.
    local path=$file
    if [[ "$file" != */* ]] && [ ! -f "$file" ]; then path="$(command -v "$file" || echo "$file")"; fi
    if ! bits="$(quorl_pe_bits "$path")"; then
        echo "quorl_wine: $file is not a Windows program" >&2
        return 126
    fi
    if [ "$bits" = 64 ]; then
        WINELOADER=$QUORL_WINE64 "$QUORL_WINE64" "$@"
    elif quorl_exec32; then
        WINELOADER=$QUORL_WINE32 "$QUORL_WINE32" "$@"
    else
        echo "quorl_wine: $file is a 32-bit program; $(quorl_exec32_reason)" >&2
        return 126
    fi
}

quorl_wine_prefix() {
    [ -n "${WINEPREFIX:-}" ] || return 1
    [ -f "$WINEPREFIX/system.reg" ] && return 0
    local loader=$QUORL_WINE32
    quorl_exec32 || loader=$QUORL_WINE64
    WINELOADER=$loader "$loader" wineboot --init >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1 || true
    [ -f "$WINEPREFIX/system.reg" ]
}
