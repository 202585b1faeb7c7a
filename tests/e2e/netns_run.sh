#!/usr/bin/env bash
# Runs a command inside a private network, mount and PID namespace that
# stands for the internet of the production build:
#   - only loopback, plus one veth address that nothing ever sends to, so
#     that getaddrinfo(AI_ADDRCONFIG) in GLib's resolver still answers;
#   - /etc/hosts maps the .example hosts of the build to 127.0.0.1;
#   - /etc/ssl holds only a CA made for this run, which signs the server
#     certificate that the command's loopback servers present;
#   - /etc/resolv.conf points at loopback, so no name lookup leaves.
# The PID namespace ends every process the command left behind when it ends,
# and --kill-child ends the namespace when this runner is killed (a ctest
# time-out included).
#
# Usage: netns_run.sh COMMAND [ARGS...]
# The command sees LUMIVANE_E2E_TLS_DIR holding ca.crt, server.crt, server.key.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

if [[ "${LUMIVANE_E2E_IN_NETNS:-}" != 1 ]]; then
  export LUMIVANE_E2E_IN_NETNS=1
  userns=()
  if [[ $(id -u) -ne 0 ]]; then
    userns=(--user --map-root-user)
  fi
  exec unshare "${userns[@]}" --net --mount --pid --fork --mount-proc --kill-child -- "$0" "$@"
fi

if [[ $# -eq 0 ]]; then
  echo "netns_run.sh: no command given" >&2
  exit 2
fi

mount --make-rprivate /
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 192.0.2.1/32 dev v0
ip link set v0 up
ip link set v1 up

work=$(mktemp -d /tmp/lumivane-netns.XXXXXX)
cleanup() {
  rm -rf "$work"
}
trap cleanup EXIT

tls="$work/tls"
mkdir -p "$tls"
openssl_quiet() {
  if ! out=$(openssl "$@" 2>&1); then
    echo "netns_run.sh: openssl $1 failed: $out" >&2
    exit 1
  fi
}
openssl_quiet req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tls/ca.key" -out "$tls/ca.crt" -days 2 -subj "/CN=Lumivane Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl_quiet req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=app.lumivane.example"
cat >"$tls/server.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:app.lumivane.example,DNS:api.lumivane.example,DNS:downloads.lumivane.example,DNS:news.example,DNS:widgets.example,DNS:payments.example,DNS:video.example
EOF
openssl_quiet x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
  -CAcreateserial -out "$tls/server.crt" -days 2 -extfile "$tls/server.ext"

# The replacement /etc/ssl: the test CA is the only trusted certificate,
# as a bundle (GnuTLS, libcurl) and as a hashed directory (OpenSSL).
ssl="$work/ssl"
mkdir -p "$ssl/certs" "$ssl/private"
cp "$tls/ca.crt" "$ssl/certs/ca-certificates.crt"
cp "$tls/ca.crt" "$ssl/certs/lumivane-test-ca.pem"
ln -s lumivane-test-ca.pem "$ssl/certs/$(openssl x509 -hash -noout -in "$tls/ca.crt").0"
if [[ -f /etc/ssl/openssl.cnf ]]; then
  cp /etc/ssl/openssl.cnf "$ssl/openssl.cnf"
fi

cat >"$work/hosts" <<'EOF'
127.0.0.1 localhost
::1 localhost
127.0.0.1 app.lumivane.example
127.0.0.1 api.lumivane.example
127.0.0.1 downloads.lumivane.example
127.0.0.1 news.example
127.0.0.1 widgets.example
127.0.0.1 payments.example
127.0.0.1 video.example
127.0.0.1 other.example
EOF
echo "nameserver 127.0.0.1" >"$work/resolv.conf"

mount --bind "$work/hosts" /etc/hosts
mount --bind "$ssl" /etc/ssl
if [[ -e /etc/resolv.conf ]]; then
  mount --bind "$work/resolv.conf" "$(readlink -f /etc/resolv.conf)"
fi

export LUMIVANE_E2E_TLS_DIR="$tls"
set +e
"$@"
status=$?
set -e
exit "$status"
