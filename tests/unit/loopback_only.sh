#!/usr/bin/env bash
# Runs the whole unit suite under strace, in a network namespace of its own
# (so nothing can leave even if something tried), and fails when any process
# of it connects or sends to an address outside loopback. Exit code 77 (skipped) where strace or network
# namespaces are not available.
#
#   loopback_only.sh <unit test binary>
set -uo pipefail

binary=$1
if ! command -v strace >/dev/null 2>&1; then
  echo "strace is not installed: skipped"
  exit 77
fi
if ! unshare --net true 2>/dev/null; then
  echo "no private network namespace here (needs root): skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Traces a command inside a fresh namespace with loopback up.
traced() {
  local log=$1
  shift
  unshare --net -- bash -c 'ip link set lo up && exec strace -f -qq -e trace=connect,sendto,sendmsg,sendmmsg -o "$0" "$@"' \
    "$log" "$@"
}

# Prints the traced calls that reach beyond loopback: IPv4 outside
# 127.0.0.0/8, IPv6 other than ::1 and mapped 127.x (a DNS query shows up
# here as a connect or send to port 53 of the configured server).
outside_loopback() {
  grep -E 'sa_family=AF_INET,' "$1" | grep -v 'inet_addr("127\.'
  grep -E 'sa_family=AF_INET6,' "$1" | grep -vE 'inet_pton\(AF_INET6, "(::1|::ffff:127\.[0-9.]+)"'
}

# The check must be able to fail: a connection attempt to a documentation
# address (it cannot get out of the namespace) has to be caught.
traced "$work/self.log" bash -c 'exec 3<>/dev/tcp/192.0.2.1/9' 2>/dev/null
if [[ -z $(outside_loopback "$work/self.log") ]]; then
  echo "the trace scanner missed a connection to 192.0.2.1; trace was:"
  cat "$work/self.log"
  exit 1
fi

traced "$work/unit.log" "$binary" --gtest_brief=1 >"$work/unit.out" 2>&1
if ! grep -qE '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran' "$work/unit.out"; then
  echo "the unit suite did not run to its end under strace:"
  tail -n 40 "$work/unit.out"
  exit 1
fi

found=$(outside_loopback "$work/unit.log")
if [[ -n $found ]]; then
  echo "unit tests reached beyond loopback:"
  echo "$found"
  exit 1
fi
echo "$(grep -c 'connect(' "$work/unit.log") connect calls traced, none outside loopback"
