#!/usr/bin/env bash
# Certificates for the HTTPS tests, made with the openssl command line tool into DIR:
#   ca.pem              the test CA the client is told to trust
#   good.pem/.key       for localhost, 127.0.0.1 and ::1, valid now
#   expired.pem/.key    the same names, valid 2020 to 2021
#   future.pem/.key     the same names, valid from 2099
#   othername.pem/.key  for other.invalid only
#   unknownca.pem/.key  the good names, signed by a CA nobody trusts
#   selfsigned.pem/.key the good names, signed by its own key
# EC P-256 keys throughout: quick to make. Exits non-zero on the first failure.
set -euo pipefail
DIR=${1:?usage: make_test_certs.sh DIR}
mkdir -p "$DIR"
cd "$DIR"
NAMES="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# A CA of its own for each name, with the files `openssl ca` keeps.
make_ca() {
  local name=$1
  mkdir -p "$name.db/new"
  : > "$name.db/index.txt"
  echo "unique_subject = no" > "$name.db/index.txt.attr"
  echo 1000 > "$name.db/serial"
  newkey "$name.key"
  openssl req -x509 -new -key "$name.key" -out "$name.pem" -days 30 -subj "/CN=Rovozizi $name" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  cat > "$name.cnf" <<CNF
[ ca ]
default_ca = this_ca
[ this_ca ]
database = $DIR/$name.db/index.txt
new_certs_dir = $DIR/$name.db/new
serial = $DIR/$name.db/serial
certificate = $DIR/$name.pem
private_key = $DIR/$name.key
default_md = sha256
policy = any_cn
copy_extensions = none
[ any_cn ]
commonName = supplied
CNF
}

# leaf NAME CA SAN START END
leaf() {
  newkey "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl ca -batch -notext -config "$2.cnf" -in "$1.csr" -out "$1.pem" -extfile "$1.ext" \
    -startdate "$4" -enddate "$5" 2>/dev/null
}

make_ca ca
make_ca otherca
NOW=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
SOON=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)
leaf good ca "$NAMES" "$NOW" "$SOON"
leaf expired ca "$NAMES" 20200101000000Z 20210101000000Z
leaf future ca "$NAMES" 20990101000000Z 21000101000000Z
leaf othername ca "subjectAltName=DNS:other.invalid" "$NOW" "$SOON"
leaf unknownca otherca "$NAMES" "$NOW" "$SOON"
newkey selfsigned.key
openssl req -x509 -new -key selfsigned.key -out selfsigned.pem -days 30 -subj "/CN=localhost" -addext "$NAMES"
