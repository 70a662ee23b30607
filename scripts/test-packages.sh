#!/usr/bin/env bash
# The Debian packages end to end. ./dev package builds dds3366d-plugin and
# dds3366d-tools for amd64 (from build/) and armhf (from build-arm/) into
# dist/; then:
#   - lintian on all four (no error, no warning) and Debian's hardening in
#     every ELF file (readelf);
#   - each package's control data (architecture, version, maintainer,
#     description, computed dependencies without any -dev package) and its
#     exact file list;
#   - an install into a prefix finds its plug-in with no --plugin, and a tool
#     copied out prefers the plug-in beside it;
#   - the amd64 packages installed on this machine (apt-get, as root or with
#     sudo): the probe from PATH against the in-process simulated meter, its
#     man page, the system user, the service unit (systemd-analyze verify,
#     and security at most 2.0), the configuration 0640 root:dds3366d across
#     a reinstall, the collector with the shipped configuration on a pty
#     line, also as user dds3366d with the history 0640; then purged,
#     leaving none of the files dpkg -L listed;
#   - the armhf packages unpacked with dpkg -x: ARM ELF files, a probe round
#     under qemu-arm with the unpacked plug-in.
#
#   scripts/test-packages.sh
#   DDS_PKG_BUILD=dir DDS_PKG_ARM_BUILD=dir scripts/test-packages.sh   other build trees
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIST=$ROOT/dist
VERSION=$(sed -n 's/^project(dds3366d VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
ARM_TRIPLET=arm-linux-gnueabihf

passed=0 failed=0 skipped=0
pass() { echo "[       OK ] $1"; passed=$((passed + 1)); }
fail() { echo "[  FAILED  ] $1${2:+: $2}" >&2; failed=$((failed + 1)); }
skip() { echo "[  SKIPPED ] $1: $2"; skipped=$((skipped + 1)); }
summary() {
  if [ "$skipped" -gt 0 ]; then
    echo "$passed passed, $failed failed, $skipped skipped"
  else
    echo "$passed passed, $failed failed"
  fi
  [ "$failed" -eq 0 ]
}
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi; }

installed() { dpkg-query -W -f='${Status}\n' dds3366d-tools dds3366d-plugin 2>/dev/null | grep -q ' installed$'; }
# Purges the packages where a run left them (an install of the same version
# would keep the files that are there).
purge_packages() {
  if installed; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq dds3366d-tools dds3366d-plugin
  fi
}

T=$(mktemp -d /tmp/dds3366d-packages.XXXXXX)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  purge_packages >/dev/null 2>&1 || true
  rm -rf "$T"
}
trap cleanup EXIT

# --- Build both package sets -------------------------------------------------
if ! timeout 3000 "$ROOT/dev" package >"$T/package.log" 2>&1; then
  tail -n 40 "$T/package.log" >&2
  fail "./dev package"
  summary
  exit 1
fi
pass "./dev package"
TRIPLET=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
NATIVE_ARCH=$(dpkg --print-architecture)

deb() { echo "$DIST/$1_${VERSION}_$2.deb"; } # package arch

# Files (not folders) of a package, sorted, without the leading ".".
deb_files() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort; }

expected_files() { # package triplet
  case $1 in
    dds3366d-plugin) printf '%s\n' "/usr/lib/$2/dds3366d/dds3366d.so" \
      /usr/share/doc/dds3366d-plugin/changelog.gz /usr/share/doc/dds3366d-plugin/copyright ;;
    dds3366d-tools) printf '%s\n' \
      /usr/share/doc/dds3366d-tools/changelog.gz /usr/share/doc/dds3366d-tools/copyright \
      /etc/dds3366d/dds3366d-collect.toml \
      /usr/bin/dds3366d-collect /usr/bin/dds3366d-probe /usr/bin/dds3366d-sim \
      /usr/lib/systemd/system/dds3366d-collect.service \
      /usr/share/doc/dds3366d-tools/examples/dds3366d-collect.example.toml \
      $(for g in collector exports packages page performance probe robustness simulator; do
          echo "/usr/share/doc/dds3366d-tools/$g.md"; done) /usr/share/doc/dds3366d-tools/live-page.png \
      /usr/share/man/man1/dds3366d-collect.1.gz /usr/share/man/man1/dds3366d-probe.1.gz \
      /usr/share/man/man1/dds3366d-sim.1.gz ;;
  esac | sort
}

check_control() { # package arch
  local f why=""
  f=$(deb "$1" "$2")
  [ -f "$f" ] || { fail "$1 $2: control" "no $f"; return; }
  [ "$(dpkg-deb -f "$f" Package)" = "$1" ] || why+=" Package"
  [ "$(dpkg-deb -f "$f" Version)" = "$VERSION" ] || why+=" Version"
  [ "$(dpkg-deb -f "$f" Architecture)" = "$2" ] || why+=" Architecture=$(dpkg-deb -f "$f" Architecture)"
  [ -n "$(dpkg-deb -f "$f" Maintainer)" ] || why+=" Maintainer"
  [ -n "$(dpkg-deb -f "$f" Description)" ] || why+=" Description"
  local depends
  depends=$(dpkg-deb -f "$f" Depends)
  # Computed by dpkg-shlibdeps: the C and C++ runtime at least.
  grep -q 'libc6 (>=' <<<"$depends" || why+=" no libc6 in Depends"
  grep -q 'libstdc++6 (>=' <<<"$depends" || why+=" no libstdc++6 in Depends"
  if grep -Eq -- '-dev($|[ ,(:])' <<<"$depends"; then why+=" a -dev package in Depends"; fi
  if [ "$1" = dds3366d-tools ]; then
    grep -q "dds3366d-plugin (= $VERSION)" <<<"$depends" || why+=" no dds3366d-plugin (= $VERSION)"
    grep -q 'libmodbus5 (>=' <<<"$depends" || why+=" no libmodbus5"
    [ "$(dpkg-deb --info "$f" conffiles)" = /etc/dds3366d/dds3366d-collect.toml ] || why+=" conffiles"
  fi
  [ -z "$why" ] && pass "$1 $2: control ($depends)" || fail "$1 $2: control" "$why"
}

check_files() { # package arch triplet
  local f
  f=$(deb "$1" "$2")
  [ -f "$f" ] || { fail "$1 $2: files" "no $f"; return; }
  if diff <(expected_files "$1" "$3") <(deb_files "$f") >"$T/files.diff"; then
    pass "$1 $2: file list"
  else
    fail "$1 $2: file list" "$(tr '\n' ' ' <"$T/files.diff")"
  fi
}

for arch in "$NATIVE_ARCH" armhf; do
  triplet=$TRIPLET
  [ "$arch" = armhf ] && triplet=$ARM_TRIPLET
  for p in dds3366d-plugin dds3366d-tools; do
    check_control "$p" "$arch"
    check_files "$p" "$arch" "$triplet"
  done
done

# lintian: no error and no warning on any package (its info tags are listed
# in docs/packages.md with their reasons).
if ! command -v lintian >/dev/null; then
  fail "lintian" "lintian not installed; run ./dev setup"
else
  for arch in "$NATIVE_ARCH" armhf; do
    for p in dds3366d-plugin dds3366d-tools; do
      f=$(deb "$p" "$arch")
      timeout 300 lintian --info --display-info "$f" >"$T/lintian.out" 2>&1 || true
      sed "s/^/    /" "$T/lintian.out"
      if grep -Eq '^[EW]: ' "$T/lintian.out"; then
        fail "lintian $p $arch" "$(grep -E '^[EW]: ' "$T/lintian.out" | tr '\n' ' ')"
      else
        pass "lintian $p $arch: 0 errors, 0 warnings"
      fi
    done
  done
fi

# Debian's hardening in every ELF file: full RELRO and immediate binding,
# the stack protector and fortified C library calls; the tools are PIE.
check_hardening() { # arch
  local d=$T/hardening-$1 f why="" dyn syms
  mkdir -p "$d"
  dpkg -x "$(deb dds3366d-plugin "$1")" "$d" && dpkg -x "$(deb dds3366d-tools "$1")" "$d" || {
    fail "hardening $1" "dpkg -x failed"; return; }
  for f in "$d"/usr/bin/dds3366d-probe "$d"/usr/bin/dds3366d-sim "$d"/usr/bin/dds3366d-collect \
           "$d"/usr/lib/*/dds3366d/dds3366d.so; do
    dyn=$(readelf -dlW "$f" 2>&1)
    syms=$(readelf --dyn-syms -W "$f" 2>&1)
    grep -q 'GNU_RELRO' <<<"$dyn" || why+=" ${f#"$d"}:no-relro"
    grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dyn" || why+=" ${f#"$d"}:no-bind-now"
    grep -q '__stack_chk_fail' <<<"$syms" || why+=" ${f#"$d"}:no-stack-protector"
    # The plug-in has no call that the fortified C library checks (its
    # memcpy and memmove sizes are not known against an object), so no
    # __*_chk to show; the tools must have them.
    if [[ $f == */bin/* ]]; then
      grep -Eq '__[a-z_]+_chk(@|$| )' <<<"$syms" || why+=" ${f#"$d"}:no-fortify"
    fi
    if [[ $f == */bin/* ]] && ! readelf -h "$f" | grep -Eq 'Type:[[:space:]]+DYN'; then why+=" ${f#"$d"}:no-pie"; fi
  done
  [ -z "$why" ] && pass "hardening $1: RELRO, BIND_NOW, stack protector, fortify (tools), PIE (tools)" || fail "hardening $1" "$why"
}
check_hardening "$NATIVE_ARCH"
check_hardening armhf

# A probe round against the in-process simulated meter: exit 0, a JSON round
# on standard output, and "plug-in EXPECTED" on standard error.
probe_round() { # name expected-plugin command...
  local name=$1 want=$2 rc=0
  shift 2
  mkdir -p "$T/run"
  (cd "$T/run" && timeout 60 "$@" -v --rounds 1 --json >"$T/probe.out" 2>"$T/probe.err") || rc=$?
  if [ "$rc" -eq 0 ] && grep -q '^{"round":1,' "$T/probe.out" && grep -qxF "dds3366d-probe: plug-in $want" "$T/probe.err"; then
    pass "$name"
  else
    fail "$name" "exit $rc; $(grep 'dds3366d-probe:' "$T/probe.err" | tr '\n' ' ')"
  fi
}

check_versions() { # name bin-folder [runner...]
  local name=$1 bin=$2 why="" tool out
  shift 2
  for tool in dds3366d-probe dds3366d-sim dds3366d-collect; do
    out=$(timeout 30 "$@" "$bin/$tool" --version 2>&1) || true
    [ "$out" = "$tool $VERSION" ] || why+=" $tool: \"$out\""
  done
  [ -z "$why" ] && pass "$name" || fail "$name" "$why"
}

# --- cmake --install into a prefix --------------------------------------------
BUILD=${DDS_PKG_BUILD:-$ROOT/build}
P=$T/prefix
if timeout 120 cmake --install "$BUILD" --prefix "$P" >"$T/install.log" 2>&1; then
  probe_round "prefix install: probe finds lib/$TRIPLET/dds3366d/dds3366d.so" \
    "$P/lib/$TRIPLET/dds3366d/dds3366d.so" "$P/bin/dds3366d-probe"
  check_versions "prefix install: --version of every tool" "$P/bin"
  mkdir -p "$T/beside" "$T/alone"
  cp "$P/bin/dds3366d-probe" "$P/lib/$TRIPLET/dds3366d/dds3366d.so" "$T/beside/"
  probe_round "copied-out probe: the plug-in beside it first" "$T/beside/dds3366d.so" "$T/beside/dds3366d-probe"
  cp "$P/bin/dds3366d-probe" "$T/alone/"
  rc=0
  (cd "$T/run" && timeout 30 "$T/alone/dds3366d-probe" --rounds 1 >/dev/null 2>"$T/alone.err") || rc=$?
  if [ "$rc" -eq 2 ] && grep -q "no plug-in found: neither $T/alone/dds3366d.so nor $T/lib/$TRIPLET/dds3366d/dds3366d.so exists" "$T/alone.err"; then
    pass "probe without a plug-in: exit 2 naming both places"
  else
    fail "probe without a plug-in" "exit $rc; $(cat "$T/alone.err")"
  fi
else
  fail "cmake --install --prefix" "$(tail -n 5 "$T/install.log")"
fi

# --- amd64 packages installed on this machine -----------------------------------
PLUGIN_DEB=$(deb dds3366d-plugin "$NATIVE_ARCH")
TOOLS_DEB=$(deb dds3366d-tools "$NATIVE_ARCH")
if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
  fail "install the $NATIVE_ARCH packages" "needs root or password-less sudo"
elif ! purge_packages >"$T/apt.log" 2>&1 ||
     ! as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$PLUGIN_DEB" "$TOOLS_DEB" >>"$T/apt.log" 2>&1; then
  fail "install the $NATIVE_ARCH packages" "$(tail -n 5 "$T/apt.log")"
else
  pass "apt-get install dds3366d-plugin dds3366d-tools ($NATIVE_ARCH)"
  # Every path dpkg installed (one package's list after the other's).
  dpkg -L dds3366d-plugin dds3366d-tools | grep '^/' >"$T/listed"
  # Files dpkg keeps out of this machine (a minimal image's path-exclude).
  excluded=""
  if grep -qs '^path-exclude=*/usr/share/man/' /etc/dpkg/dpkg.cfg.d/*; then
    excluded=/usr/share/man/
    echo "note: dpkg excludes /usr/share/man here; the man page is rendered from the package"
  fi
  missing=""
  while read -r f; do
    [ -d "$f" ] && continue
    [ -n "$excluded" ] && [[ $f == $excluded* ]] && continue
    [ -e "$f" ] || missing+=" $f"
  done <"$T/listed"
  while read -r f; do
    grep -qxF "$f" "$T/listed" || missing+=" $f (not listed)"
  done < <(expected_files dds3366d-plugin "$TRIPLET"; expected_files dds3366d-tools "$TRIPLET")
  [ -z "$missing" ] && pass "dpkg -L: the packages' files are listed and there" || fail "dpkg -L" "$missing"

  if [ "$(command -v dds3366d-probe)" = /usr/bin/dds3366d-probe ]; then
    probe_round "installed probe from PATH, no --plugin" "/usr/lib/$TRIPLET/dds3366d/dds3366d.so" dds3366d-probe
  else
    fail "installed probe from PATH" "command -v gives \"$(command -v dds3366d-probe || true)\""
  fi
  check_versions "installed tools: --version" /usr/bin

  if [ -z "$excluded" ]; then
    page=$(MANWIDTH=80 timeout 30 man dds3366d-probe 2>&1 || true)
  else
    mkdir -p "$T/man" && dpkg -x "$TOOLS_DEB" "$T/man"
    page=$(MANWIDTH=80 timeout 30 man -l "$T/man/usr/share/man/man1/dds3366d-probe.1.gz" 2>&1 || true)
  fi
  if grep -q '^NAME' <<<"$page" && grep -q -- '--rounds' <<<"$page" && grep -q -- '--plugin' <<<"$page"; then
    pass "man dds3366d-probe renders"
  else
    fail "man dds3366d-probe" "$(head -n 3 <<<"$page" | tr '\n' ' ')"
  fi
  # The page points to the probe's guide, which the package installed.
  if grep -q '/usr/share/doc/dds3366d-tools/probe.md' <<<"$page" && [ -s /usr/share/doc/dds3366d-tools/probe.md ]; then
    pass "man dds3366d-probe points to its installed guide"
  else
    fail "man dds3366d-probe: guide" "no /usr/share/doc/dds3366d-tools/probe.md named or installed"
  fi

  if id -nG dds3366d 2>/dev/null | tr ' ' '\n' | grep -qx dialout; then
    pass "system user dds3366d in group dialout"
  else
    fail "system user dds3366d" "$(id dds3366d 2>&1)"
  fi

  # systemd-analyze verify needs no running systemd; a trivial unit first
  # tells whether it works on this machine at all.
  UNIT=/usr/lib/systemd/system/dds3366d-collect.service
  printf '[Unit]\nDescription=probe of systemd-analyze\n[Service]\nExecStart=/bin/true\n' >"$T/dds3366d-trivial.service"
  if ! command -v systemd-analyze >/dev/null; then
    skip "systemd-analyze verify" "systemd-analyze not installed (Debian package systemd)"
  elif ! timeout 60 systemd-analyze verify "$T/dds3366d-trivial.service" >"$T/verify.out" 2>&1; then
    skip "systemd-analyze verify" "it cannot run here: $(head -n 1 "$T/verify.out")"
  elif timeout 60 systemd-analyze verify "$UNIT" >"$T/verify.out" 2>&1 && ! grep -q . "$T/verify.out"; then
    pass "systemd-analyze verify dds3366d-collect.service"
  else
    fail "systemd-analyze verify dds3366d-collect.service" "$(tr '\n' ' ' <"$T/verify.out")"
  fi
  # The unit's sandbox as systemd rates it (it needs no running systemd).
  if command -v systemd-analyze >/dev/null; then
    timeout 60 systemd-analyze security --offline=yes --no-pager "$UNIT" >"$T/security.out" 2>&1 || true
    score=$(sed -n 's/.*Overall exposure level for dds3366d-collect.service: \([0-9.]*\).*/\1/p' "$T/security.out")
    if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
      pass "systemd-analyze security: exposure $score (at most 2.0)"
    else
      fail "systemd-analyze security" "exposure ${score:-unknown}: $(grep '✗' "$T/security.out" | tr -s ' ' | tr '\n' ';')"
    fi
  fi
  if grep -qx 'UMask=0027' "$UNIT" && grep -qx 'DevicePolicy=closed' "$UNIT" &&
     [ "$(grep -c '^DeviceAllow=char-tty\(USB\|ACM\|S\|AMA\) rw$' "$UNIT")" -eq 4 ]; then
    pass "service unit: UMask=0027, serial ports through DeviceAllow="
  else
    fail "service unit: UMask, DeviceAllow" "$(grep -E '^(UMask|DevicePolicy|DeviceAllow)=' "$UNIT" | tr '\n' ' ')"
  fi

  # The configuration may hold the MQTT password: root's, readable by the
  # service's group, kept so by a statoverride across a reinstall; and the
  # state folder is the service user's.
  conf_mode() { stat -c '%a %U:%G' /etc/dds3366d/dds3366d-collect.toml; }
  first=$(conf_mode)
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --reinstall "$TOOLS_DEB" >>"$T/apt.log" 2>&1 || true
  again=$(conf_mode)
  state=$(stat -c '%a %U:%G' /var/lib/dds3366d 2>&1)
  if [ "$first" = "640 root:dds3366d" ] && [ "$again" = "640 root:dds3366d" ] && [ "$state" = "750 dds3366d:dds3366d" ]; then
    pass "configuration 0640 root:dds3366d at install and after a reinstall; /var/lib/dds3366d 0750 dds3366d"
  else
    fail "configuration and state folder modes" "install: $first, reinstall: $again, /var/lib/dds3366d: $state"
  fi

  if grep -qx 'User=dds3366d' "$UNIT" && grep -qx 'SupplementaryGroups=dialout' "$UNIT" &&
     grep -qx 'Restart=on-failure' "$UNIT" &&
     grep -qx 'ExecStart=/usr/bin/dds3366d-collect --config /etc/dds3366d/dds3366d-collect.toml' "$UNIT"; then
    pass "service unit: user, dialout, restart, configuration in /etc/dds3366d"
  else
    fail "service unit" "$(grep -E '^(User|SupplementaryGroups|Restart|ExecStart)=' "$UNIT" | tr '\n' ' ')"
  fi

  # The installed collector and simulator with the shipped configuration,
  # only its port (one end of a socat pty pair) and history moved.
  if command -v socat >/dev/null; then
    socat pty,raw,echo=0,link="$T/ttyA" pty,raw,echo=0,link="$T/ttyB" 2>"$T/socat.err" &
    PIDS+=($!)
    for _ in $(seq 600); do [ -e "$T/ttyA" ] && [ -e "$T/ttyB" ] && break; sleep 0.1; done
    dds3366d-sim --port "$T/ttyB" >"$T/sim.out" 2>&1 &
    PIDS+=($!)
    # The collector's first round comes at once, the next a minute later:
    # the simulator must be serving before it starts.
    for _ in $(seq 600); do grep -q 'serving slave' "$T/sim.out" && break; sleep 0.1; done
    sed -e "s|^port = .*|port = \"$T/ttyA\"|" -e "s|^history = .*|history = \"$T/history.db\"|" \
      /etc/dds3366d/dds3366d-collect.toml >"$T/site.toml"
    rc=0
    (cd "$T/run" && timeout 60 dds3366d-collect -v --config "$T/site.toml" --json - --duration 2 >"$T/collect.out" 2>"$T/collect.err") || rc=$?
    if [ "$rc" -eq 0 ] && grep -q '"meter":"meter1".*"type":"round"' "$T/collect.out" &&
       grep -qxF "dds3366d-collect: plug-in /usr/lib/$TRIPLET/dds3366d/dds3366d.so" "$T/collect.err"; then
      pass "installed collector: the shipped configuration on a pty line, the installed plug-in"
    else
      fail "installed collector" "exit $rc; $(grep 'dds3366d-collect:' "$T/collect.err" | tr '\n' ' ')"
    fi
    # The same as the service's user, with its umask, a configuration it
    # reads through its group and the history in its state folder (what
    # systemd adds, the namespaces and filters, needs a systemd host).
    socat pty,raw,echo=0,link="$T/ttyC",user=dds3366d,mode=600 pty,raw,echo=0,link="$T/ttyD" 2>"$T/socat2.err" &
    PIDS+=($!)
    for _ in $(seq 600); do [ -e "$T/ttyC" ] && [ -e "$T/ttyD" ] && break; sleep 0.1; done
    dds3366d-sim --port "$T/ttyD" >"$T/sim2.out" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 600); do grep -q 'serving slave' "$T/sim2.out" && break; sleep 0.1; done
    as_root install -d -m 0750 -o root -g dds3366d "$T/etc"
    sed -e "s|^port = .*|port = \"$T/ttyC\"|" /etc/dds3366d/dds3366d-collect.toml | as_root install -m 0640 -o root -g dds3366d /dev/stdin "$T/etc/site.toml"
    chmod 0711 "$T"
    as_root rm -f /var/lib/dds3366d/history.db
    rc=0
    (cd /var/lib/dds3366d && umask 0027 && as_root timeout 60 setpriv --reuid=dds3366d --regid=dds3366d --init-groups \
      dds3366d-collect --config "$T/etc/site.toml" --duration 2 >"$T/collect2.out" 2>"$T/collect2.err") || rc=$?
    hist=$(stat -c '%a %U' /var/lib/dds3366d/history.db 2>&1)
    # The shipped configuration writes nothing to standard output (the journal).
    if [ "$rc" -eq 0 ] && [ ! -s "$T/collect2.out" ] && grep -qE 'meter meter1 .*completed [1-9]' "$T/collect2.err" &&
       [ "$hist" = "640 dds3366d" ]; then
      pass "installed collector as user dds3366d: its configuration through its group, history 0640 in /var/lib/dds3366d, nothing on standard output"
    else
      fail "installed collector as user dds3366d" "exit $rc; history: $hist; $(grep 'dds3366d-collect:' "$T/collect2.err" | tr '\n' ' ')"
    fi
  else
    fail "installed collector" "socat not found; run ./dev setup"
  fi

  if as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq dds3366d-tools dds3366d-plugin >"$T/purge.log" 2>&1; then
    left=""
    while read -r f; do
      [ -d "$f" ] && continue
      [ -e "$f" ] && left+=" $f"
    done <"$T/listed"
    for d in /etc/dds3366d "/usr/lib/$TRIPLET/dds3366d" /usr/share/doc/dds3366d-tools; do
      [ -e "$d" ] && left+=" $d"
    done
    if installed; then left+=" (still installed)"; fi
    [ -z "$left" ] && pass "apt-get purge: nothing left" || fail "apt-get purge: left behind" "$left"
  else
    fail "apt-get purge" "$(tail -n 5 "$T/purge.log")"
  fi
fi

# --- armhf packages unpacked, run under qemu-arm ---------------------------------
A=$T/armhf
mkdir -p "$A"
if dpkg -x "$(deb dds3366d-plugin armhf)" "$A" && dpkg -x "$(deb dds3366d-tools armhf)" "$A"; then
  why=""
  for f in "$A"/usr/bin/dds3366d-probe "$A"/usr/bin/dds3366d-sim "$A"/usr/bin/dds3366d-collect \
           "$A/usr/lib/$ARM_TRIPLET/dds3366d/dds3366d.so"; do
    h=$(readelf -h "$f" 2>&1 || true)
    grep -Eq 'Class:[[:space:]]+ELF32' <<<"$h" && grep -Eq 'Machine:[[:space:]]+ARM$' <<<"$h" || why+=" ${f#"$A"}"
  done
  [ -z "$why" ] && pass "armhf files are 32-bit ARM ELF" || fail "armhf files not ARM ELF" "$why"
  # The loader and libc come from libc6:armhf, the tools' libraries from the
  # :armhf packages of ./dev setup (/usr/lib/arm-linux-gnueabihf).
  if ! command -v qemu-arm >/dev/null || [ ! -e /lib/ld-linux-armhf.so.3 ]; then
    fail "armhf under qemu-arm" "qemu-arm or libc6:armhf missing; run ./dev package"
  else
    probe_round "armhf probe under qemu-arm, the unpacked plug-in given" \
      "$A/usr/lib/$ARM_TRIPLET/dds3366d/dds3366d.so" \
      qemu-arm "$A/usr/bin/dds3366d-probe" --plugin "$A/usr/lib/$ARM_TRIPLET/dds3366d/dds3366d.so"
    probe_round "armhf probe under qemu-arm finds the unpacked plug-in itself" \
      "$A/usr/lib/$ARM_TRIPLET/dds3366d/dds3366d.so" qemu-arm "$A/usr/bin/dds3366d-probe"
    check_versions "armhf tools under qemu-arm: --version" "$A/usr/bin" qemu-arm
  fi
else
  fail "dpkg -x of the armhf packages"
fi

summary
