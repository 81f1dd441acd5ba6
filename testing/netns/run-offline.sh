#!/usr/bin/env bash
# run-offline.sh CMD [ARGS...]
# Runs CMD in a fresh network + mount namespace whose only interface is `lo`,
# with /etc/resolv.conf naming 127.0.0.1, so nothing it does can leave the machine.
# Refuses (exit 125) instead of running CMD unisolated. CMD's exit status is passed on.
set -euo pipefail

refuse() { echo "run-offline: $*; refusing to run the command" >&2; exit 125; }

# Lists the interfaces of the current network namespace (not /sys, which shows
# the namespace that mounted it).
interfaces() { awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/self/net/dev; }

# Second stage, already inside the new namespaces (the checks below also guard a
# direct call of this stage on the host: it has more than `lo`).
if [ "${1:-}" = "--corvane-inside-namespace" ]; then
  shift
  ip link set lo up 2>/dev/null || refuse "cannot bring up lo"
  others=$(interfaces | grep -vx lo || true)
  [ -z "$others" ] || refuse "namespace has interfaces besides lo: $(echo $others)"
  stray=$( { ip -4 route show; ip -6 route show; } 2>/dev/null | grep -v ' dev lo\b' || true)
  [ -z "$stray" ] || refuse "namespace has routes off loopback: $stray"
  # A nested run finds the parent's bind (of an unlinked file) there: drop it first.
  for _ in 1 2 3; do umount /etc/resolv.conf 2>/dev/null || break; done
  if [ -e /etc/resolv.conf ]; then
    conf=$(mktemp "${TMPDIR:-/tmp}/run-offline-resolv.XXXXXX")
    echo "nameserver 127.0.0.1" > "$conf"
    chmod 644 "$conf"
    mount --bind "$conf" /etc/resolv.conf || { rm -f "$conf"; refuse "cannot bind-mount resolv.conf"; }
    rm -f "$conf"   # the bind mount keeps the file alive
    grep -qx "nameserver 127.0.0.1" /etc/resolv.conf || refuse "resolv.conf not replaced"
  fi
  export CORVANE_OFFLINE=1
  exec "$@"
fi

[ $# -gt 0 ] || { echo "usage: run-offline.sh CMD [ARGS...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || refuse "not root (network namespaces need CAP_SYS_ADMIN)"
command -v unshare >/dev/null || refuse "unshare not found (util-linux)"
command -v ip >/dev/null || refuse "ip not found (iproute2)"
# Private propagation so the resolv.conf bind never leaks into the parent namespace.
exec unshare --net --mount --propagation private --fork -- bash "$0" --corvane-inside-namespace "$@"
