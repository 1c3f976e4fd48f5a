#!/usr/bin/env bash
# What an operator gets from this build: `cmake --install` into a temporary
# prefix and `cpack -G DEB`, checked without building anything again.
#   packaging_test.sh CHECK BUILD_DIR SOURCE_DIR VERSION
# CHECK is one of: install, deb, unit, man, completion, alerts. Exit status 77 means
# the check cannot run on this machine (the reason is printed).
set -euo pipefail

check=$1 build_dir=$2 source_dir=$3 version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

install_into_prefix() {
    cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
}

# Runs the program at $1 as an operator would: --version, then info on a
# data directory holding the five-block fixture chain.
check_binary_runs() {
    local zeltad=$1
    [[ $("$zeltad" --version) == "zeltad $version" ]] || fail "$zeltad --version printed '$("$zeltad" --version)'"
    mkdir -p "$work/data"
    cp "$source_dir/tests/fixtures/chain_5.json" "$work/data/chain.json"
    local info
    info=$("$zeltad" --data-dir "$work/data" info) || fail "$zeltad info exited with $?"
    grep -qx 'Current height: 5' <<<"$info" || fail "info printed: $info"
    grep -qx 'Total mined reward: 36000 ZLT' <<<"$info" || fail "info printed: $info"
}

case $check in
install)
    install_into_prefix
    expected="bin/zeltad
lib/systemd/system/zeltad.service
share/bash-completion/completions/zeltad
share/doc/zeltad/README.md
share/doc/zeltad/metrics.md
share/doc/zeltad/p2p.md
share/doc/zeltad/rpc.md
share/doc/zeltad/rules.md
share/man/man1/zeltad.1
share/zeltad/zeltad-alerts.yml"
    actual=$(cd "$prefix" && find . -not -type d | sed 's|^\./||' | LC_ALL=C sort)
    [[ $actual == "$expected" ]] || fail "installed files differ:$(diff <(echo "$expected") <(echo "$actual"))"
    [[ -x $prefix/bin/zeltad ]] || fail "bin/zeltad is not executable"
    check_binary_runs "$prefix/bin/zeltad"
    # The unit starts the program where this install put it.
    grep -qx "ExecStart=$prefix/bin/zeltad --data-dir /var/lib/zeltad --rpc-bind 127.0.0.1:4001" \
        "$prefix/lib/systemd/system/zeltad.service" || fail "the unit does not start $prefix/bin/zeltad"
    ;;

deb)
    command -v cpack >/dev/null || skip "cpack is not installed"
    command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps (dpkg-dev) is not installed"
    cpack -G DEB -B "$work/package" --config "$build_dir/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; fail "cpack -G DEB"; }
    deb=$work/package/zeltad_${version}_amd64.deb
    [[ -f $deb ]] || fail "no $deb; cpack wrote: $(ls "$work/package")"
    depends=$(dpkg-deb --field "$deb" Depends)
    for library in librandomx0 libssl3 libfmt libstdc++6 libc6; do
        grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
    done
    [[ $(dpkg-deb --field "$deb" Package) == zeltad ]] || fail "package name"
    [[ $(dpkg-deb --field "$deb" Version) == "$version" ]] || fail "package version"
    dpkg-deb -x "$deb" "$work/root"
    check_binary_runs "$work/root/usr/bin/zeltad"
    grep -q '^ExecStart=/usr/bin/zeltad ' "$work/root/usr/lib/systemd/system/zeltad.service" ||
        fail "the packaged unit does not start /usr/bin/zeltad"
    [[ -f $work/root/usr/share/man/man1/zeltad.1 && -f $work/root/usr/share/doc/zeltad/rpc.md ]] ||
        fail "man page or documentation missing from the package"
    [[ -f $work/root/usr/share/zeltad/zeltad-alerts.yml ]] || fail "the alerting rules are missing from the package"
    ;;

unit)
    install_into_prefix
    unit=$prefix/lib/systemd/system/zeltad.service
    for setting in DynamicUser=yes StateDirectory=zeltad Restart=on-failure ProtectSystem=strict ProtectHome=yes \
        PrivateTmp=yes PrivateDevices=yes NoNewPrivileges=yes LockPersonality=yes; do
        grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
    done
    grep -q '^RestrictAddressFamilies=' "$unit" || fail "the unit lacks RestrictAddressFamilies="
    grep -q '^ExecStart=.* --data-dir /var/lib/zeltad --rpc-bind 127\.0\.0\.1:' "$unit" || fail "ExecStart"
    # The JIT needs writable code pages; the comment says so instead.
    if grep -q '^MemoryDenyWriteExecute' "$unit"; then fail "MemoryDenyWriteExecute breaks the RandomX JIT"; fi
    grep -q '^# No MemoryDenyWriteExecute' "$unit" || fail "the comment on MemoryDenyWriteExecute is missing"
    command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (package systemd)"
    # MANPATH lets the check of Documentation=man:zeltad(1) find the page just installed.
    MANPATH=$prefix/share/man systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 ||
        { cat "$work/verify.log"; fail "systemd-analyze verify"; }
    [[ ! -s $work/verify.log ]] || { cat "$work/verify.log"; fail "systemd-analyze verify complained"; }
    ;;

man)
    install_into_prefix
    page=$prefix/share/man/man1/zeltad.1
    command -v groff >/dev/null || skip "groff is not installed (package groff-base)"
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
    [[ -z $warnings ]] || fail "groff warnings: $warnings"
    text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS EXAMPLES FILES 'EXIT STATUS' SIGNALS 'RPC ROUTES' METRICS EXPLORER SECURITY; do
        grep -qx "$heading" <<<"$text" || fail "the man page has no $heading section"
    done
    # Generated from --help: every option of the program is there.
    for option in --data-dir --p2p-bind --rpc-bind --metrics-bind --coinbase-address --peer --no-mining --explorer-bind --strict-blocks --genesis --announce --help --version; do
        grep -q -- "$option" <<<"$text" || fail "the man page lacks $option"
    done
    grep -q "zeltad $version" <<<"$text" || fail "the man page does not carry version $version"
    ;;

completion)
    install_into_prefix
    script=$prefix/share/bash-completion/completions/zeltad
    # Each case: the words typed so far, the last one being the word under
    # completion (empty after a blank), then the words offered.
    while IFS='|' read -r typed offered; do
        read -ra words <<<"$typed"
        [[ $typed == *' ' ]] && words+=("")
        got=$(bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _zeltad; echo "${COMPREPLY[*]}"' \
            _ "$script" "${words[@]}")
        [[ $got == "$offered" ]] || fail "completing '$typed' offered '$got', expected '$offered'"
    done <<'CASES'
zeltad |info help
zeltad --no-mining |info help
zeltad --data-dir info |info help
zeltad info |--help
zeltad help |info help
zeltad --d|--data-dir
zeltad --p|--p2p-bind --peer
zeltad -|--data-dir --p2p-bind --rpc-bind --metrics-bind --coinbase-address --mining-threads --randomx-mode --sync-interval --reorg-depth --peer --no-mining --explorer-bind --strict-blocks --genesis --announce --help --version
zeltad --explorer-bind |
zeltad --explorer-bind 127.0.0.1:4003 |info help
zeltad --s|--sync-interval --strict-blocks
zeltad --genesis /nonexistent-dir/|
zeltad --genesis g.json |info help
zeltad --metrics-bind |
zeltad --metrics-bind 127.0.0.1:4002 |info help
zeltad --randomx-mode |light fast
zeltad --mining-threads |
zeltad --mining-threads 2 |info help
zeltad i|info
zeltad --rpc-bind 127|
zeltad --a|--announce
CASES
    ;;

alerts)
    # The installed rules, checked and put through their unit tests.
    command -v promtool >/dev/null || skip "promtool is not installed (package prometheus)"
    install_into_prefix
    rules=$prefix/share/zeltad/zeltad-alerts.yml
    promtool check rules "$rules" >"$work/check.log" 2>&1 || { cat "$work/check.log"; fail "promtool check rules"; }
    # The tests name the rules by their place in the source tree; here they
    # get the installed copy instead.
    mkdir -p "$work/tests/packaging" "$work/packaging"
    cp "$rules" "$work/packaging/zeltad-alerts.yml"
    cp "$source_dir/tests/packaging/zeltad-alerts.test.yml" "$work/tests/packaging/"
    promtool test rules "$work/tests/packaging/zeltad-alerts.test.yml" >"$work/test.log" 2>&1 ||
        { cat "$work/test.log"; fail "promtool test rules"; }
    ;;

*)
    fail "unknown check $check"
    ;;
esac
echo "PASS: $check"
