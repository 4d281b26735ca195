#!/bin/sh
# Makes the certificates and key databases of the TLS tests in directory $1,
# with the key database password taken from $TLX_TEST_PW:
#   ca.pem                 the test CA (the trust anchor of the key databases)
#   server.pem/.key        app server 127.0.0.1 and localhost, serial 51A7E5
#   expired.pem/.key       same names, signed by the CA, expired in 2020
#   selfsigned.pem/.key    same names, self-signed
#   wronghost.pem/.key     signed by the CA for other.example only
#   keyring.p12            client certificate "quelta-client" with its key and the CA
#   labels.p12             two client keys labelled "first" and "second" (first.pem,
#                          second.pem) and the CA, written by $MAKE_KEYRING
#   trust.p12              the CA alone
#   keyring.sth            the password, mode 0600; open.sth the same, mode 0644
#   corrupt.p12            not a key database
set -eu
dir=$1
: "${MAKE_KEYRING:?the path of the make_keyring test tool}"
cd "$dir"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
names="subjectAltName=DNS:localhost,IP:127.0.0.1"

openssl req -x509 $ec -keyout ca.key -out ca.pem -days 30 -subj "/O=Quelta Test/CN=Quelta Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

issue() { # name subject extensions serial
  openssl req -new $ec -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$4" -days 30 -out "$1.pem" \
    -extfile "$1.ext" 2>/dev/null
}
issue server "/O=Quelta Test/CN=localhost" "$names" 0x51A7E5
issue wronghost "/O=Quelta Test/CN=other.example" "subjectAltName=DNS:other.example" 0x51A7E6
issue client "/O=Quelta Test/CN=quelta-client" "extendedKeyUsage=clientAuth" 0x51A7E7
issue first "/O=Quelta Test/CN=first-client" "extendedKeyUsage=clientAuth" 0x51A7E9
issue second "/O=Quelta Test/CN=second-client" "extendedKeyUsage=clientAuth" 0x51A7EA

# An expired certificate needs explicit dates, which only "openssl ca" sets.
openssl req -new $ec -keyout expired.key -out expired.csr -subj "/O=Quelta Test/CN=localhost" 2>/dev/null
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
x509_extensions = names
[any]
commonName = supplied
organizationName = optional
[names]
$names
CNF
: > index.txt
echo 51A7E8 > serial
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -notext 2>/dev/null

openssl req -x509 $ec -keyout selfsigned.key -out selfsigned.pem -days 30 -subj "/O=Quelta Test/CN=localhost" \
  -addext "$names" 2>/dev/null

openssl pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem -name quelta-client \
  -passout env:TLX_TEST_PW -out keyring.p12
openssl pkcs12 -export -nokeys -in ca.pem -passout env:TLX_TEST_PW -out trust.p12
"$MAKE_KEYRING" labels.p12 ca.pem first=first second=second
printf '%s\n' "$TLX_TEST_PW" > keyring.sth
chmod 600 keyring.sth
cp keyring.sth open.sth
chmod 644 open.sth
head -c 700 /dev/urandom > corrupt.p12
