#!/usr/bin/env bash
# Makes the development CA and the localhost certificate that the development
# relay serves. Usage: scripts/make-dev-certs.sh DIR [--test-extras]
#
# Every key is made here, on this machine; none is kept in the repository.
# Files that already exist are kept, so the script can run before every test
# run. With --test-extras it also makes the broken certificates that the
# bad-certificate tests serve (untrusted, wrong host, expired, not yet valid,
# self-signed, missing intermediate) and the good chain that contrasts them.
set -euo pipefail

usage() { echo "usage: $0 DIR [--test-extras]" >&2; exit 2; }
[ $# -ge 1 ] || usage
dir="$1"; shift
extras=no
for arg in "$@"; do
  case "$arg" in
    --test-extras) extras=yes ;;
    *) usage ;;
  esac
done

command -v openssl >/dev/null || { echo "openssl not found" >&2; exit 1; }
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

localhost_san="DNS:localhost,IP:127.0.0.1,IP:::1"

# Extension sections for every kind of certificate made here.
cat >"$work/ext.cnf" <<'EOF'
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[intermediate_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[leaf_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = ${ENV::LEAF_SAN}

[selfsigned_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
subjectAltName = ${ENV::LEAF_SAN}
EOF
# `req` wants a distinguished_name section even when -subj gives the name, and
# takes extension sections only from its own config, not from an -extfile.
{ printf '[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n'; cat "$work/ext.cnf"; } >"$work/req.cnf"
export LEAF_SAN="$localhost_san"

have() { [ -s "$dir/$1.pem" ] && [ -s "$dir/$1.key" ]; }

# Moves a finished pair into DIR only at the end, so an interrupted run never
# leaves a certificate without its key.
install_pair() {  # stem
  chmod 600 "$work/$1.key"
  mv "$work/$1.key" "$dir/$1.key"
  mv "$work/$1.pem" "$dir/$1.pem"
}

new_key() {  # path
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

make_ca() {  # stem common-name
  have "$1" && return 0
  new_key "$work/$1.key"
  openssl req -config "$work/req.cnf" -new -x509 -key "$work/$1.key" -subj "/CN=$2" \
    -days 3650 -sha256 -extensions ca_ext -out "$work/$1.pem"
  install_pair "$1"
}

new_csr() {  # stem common-name
  new_key "$work/$1.key"
  openssl req -config "$work/req.cnf" -new -key "$work/$1.key" -subj "/CN=$2" -out "$work/$1.csr"
}

serial() { echo "0x$(openssl rand -hex 15)"; }

# A certificate for `stem`, signed by the CA `issuer`, with the given extensions.
make_signed() {  # stem common-name issuer extensions
  have "$1" && return 0
  new_csr "$1" "$2"
  openssl x509 -req -in "$work/$1.csr" -CA "$dir/$3.pem" -CAkey "$dir/$3.key" \
    -set_serial "$(serial)" -days 825 -sha256 -extfile "$work/ext.cnf" -extensions "$4" \
    -out "$work/$1.pem" 2>/dev/null
  install_pair "$1"
}

# A localhost leaf signed by the development CA with a chosen validity window;
# `x509 -req` cannot set the start date, `ca` can.
make_dated() {  # stem start end
  have "$1" && return 0
  new_csr "$1" localhost
  local db="$work/ca-$1"
  mkdir -p "$db"
  : >"$db/index.txt"
  cat >"$db/ca.cnf" <<EOF
[ca]
default_ca = dev
[dev]
database = $db/index.txt
new_certs_dir = $db
certificate = $dir/ca.pem
private_key = $dir/ca.key
rand_serial = yes
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
EOF
  openssl ca -batch -notext -config "$db/ca.cnf" -in "$work/$1.csr" -out "$work/$1.pem" \
    -startdate "$2" -enddate "$3" -extfile "$work/ext.cnf" -extensions leaf_ext 2>/dev/null
  install_pair "$1"
}

make_ca ca "Zorvane Development CA"
make_signed localhost localhost ca leaf_ext

if [ "$extras" = yes ]; then
  make_ca other-ca "Zorvane Other CA"
  make_signed untrusted localhost other-ca leaf_ext

  LEAF_SAN="DNS:wrong.invalid" make_signed wronghost wrong.invalid ca leaf_ext

  make_dated expired 20200101000000Z 20210101000000Z
  make_dated notyet 20450101000000Z 20460101000000Z

  if ! have selfsigned; then
    new_key "$work/selfsigned.key"
    openssl req -config "$work/req.cnf" -new -x509 -key "$work/selfsigned.key" -subj "/CN=localhost" \
      -days 825 -sha256 -extensions selfsigned_ext -out "$work/selfsigned.pem"
    install_pair selfsigned
  fi

  make_signed intermediate "Zorvane Development Intermediate" ca intermediate_ext
  make_signed nochain localhost intermediate leaf_ext
  # The same leaf served with its intermediate: the good case beside nochain.
  if ! have chain; then
    cat "$dir/nochain.pem" "$dir/intermediate.pem" >"$work/chain.pem"
    cp "$dir/nochain.key" "$work/chain.key"
    install_pair chain
  fi
fi
