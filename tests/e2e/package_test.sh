#!/usr/bin/env bash
# The Debian package built from the test build: its files, its control data,
# the binary it holds, and the systemd unit as systemd reads it.
#   package_test.sh <build dir>
set -uo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
deb=$(bash "$source_dir/scripts/package" --build-dir "$build_dir" --out "$work/dist" | tail -n 1) || {
  echo "FAIL: scripts/package failed" >&2
  exit 1
}
[ "$(basename "$deb")" = "korvane_${version}_$(dpkg --print-architecture).deb" ] || fail "package name: $deb"

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/korvane ./etc/korvane/config.yaml ./lib/systemd/system/korvane.service \
  ./usr/lib/sysusers.d/korvane.conf ./usr/share/doc/korvane/README.md ./usr/share/doc/korvane/copyright; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the package"
done
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/korvane$' <<<"$contents" || fail "usr/bin/korvane not 0755 root:root"

info=$(dpkg-deb --info "$deb")
grep -q "^ Package: korvane$" <<<"$info" || fail "control: Package"
grep -q "^ Version: $version$" <<<"$info" || fail "control: Version is not $version"
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for lib in libc6 libstdc++6 libgrpc++1 libprotobuf; do
  grep -q "$lib" <<<"$depends" || fail "Depends names no $lib: $depends"
done
[ "$(dpkg-deb --info "$deb" conffiles)" = "/etc/korvane/config.yaml" ] || fail "conffiles is not /etc/korvane/config.yaml"

dpkg-deb -x "$deb" "$work/root"
got=$("$work/root/usr/bin/korvane" --version 2>&1) || fail "the packaged binary's --version failed: $got"
grep -q "v$version" <<<"$got" || fail "the packaged binary prints no v$version: $got"
cmp -s "$work/root/etc/korvane/config.yaml" "$source_dir/configs/config.yaml" || fail "config.yaml is not the sample"

unit=$work/root/lib/systemd/system/korvane.service
for line in "ExecStart=/usr/bin/korvane -c /etc/korvane/config.yaml" "Restart=on-failure" "User=korvane" \
  "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes"; do
  grep -qx "$line" "$unit" || fail "the unit has no line $line"
done
# The stop timeout must exceed the shipped service.timeout plus a pass (another service.timeout).
timeout_s=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
service_s=$(sed -n '/^service:/,$ s/^  timeout: \([0-9]*\)s$/\1/p' "$source_dir/configs/config.yaml")
if [ -z "$timeout_s" ] || [ -z "$service_s" ] || [ "$timeout_s" -le $((2 * service_s)) ]; then
  fail "TimeoutStopSec=${timeout_s}s is not above twice service.timeout (${service_s}s)"
fi

if command -v systemd-analyze >/dev/null; then
  # verify wants the command to exist on this machine: the unpacked binary
  # stands in for /usr/bin/korvane. It reports a setting it cannot read only
  # as a warning, so any output fails the check.
  mkdir "$work/unit"
  sed "s|^ExecStart=/usr/bin/korvane |ExecStart=$work/root/usr/bin/korvane |" "$unit" >"$work/unit/korvane.service"
  if ! out=$(systemd-analyze verify "$work/unit/korvane.service" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "skip: systemd-analyze is not installed; the unit is not verified"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package ok: $(basename "$deb")"
