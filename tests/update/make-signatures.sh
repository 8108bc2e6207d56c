#!/usr/bin/env bash
# Makes a small certificate authority for the update tests and signs copies of
# the launcher, of the test installer and of the update test program with it.
# Everything, private keys included, is made fresh in the output folder of the
# build tree at test time; nothing here is ever committed or trusted by Linux.
#
#   make-signatures.sh <Kalnora.exe> <testInstaller.exe> <updateTests.exe> <output folder>
#
# Certificates (RSA 2048, code signing):
#   root        "Kalnora Test Root", SHA-256; trusted in the test prefix by the tests
#   publisher   CN=Kalnora Test Publisher, O=Kalnora Test, C=PL   (the launcher's signer)
#   renewed     the same subject, a new key and serial             (a renewed certificate)
#   lookalike   CN=Kalnora Test Publisher, O=Someone Else, C=PL   (same display name, other subject)
#   nameless    an empty subject: no display name
#   stray-root / untrusted: a SHA-256 chain whose root nobody trusts, leaf with the publisher's subject
#   sha1-root / sha1-trusted: a SHA-1 chain whose root the tests trust, leaf with the publisher's subject
#   sha1-stray-root / sha1-untrusted: a SHA-1 chain whose root nobody trusts, same leaf subject
# Wine checks chain trust only for SHA-1-signed certificates, hence the two SHA-1 chains.
set -euo pipefail

launcher=$1 installer=$2 program=$3 out=$4
rm -rf "$out"
mkdir -p "$out/ca"
ca=$out/ca
publisher="/C=PL/O=Kalnora Test/CN=Kalnora Test Publisher"

cat >"$ca/leaf.ext" <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
cat >"$ca/root.ext" <<'EOF'
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF

# root <name> <digest> <subject>
root() {
    openssl req -x509 -new -newkey rsa:2048 -nodes -"$2" -days 3650 -subj "$3" \
        -keyout "$ca/$1.key" -out "$ca/$1.pem" -extensions v3_ca -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3_ca]\n'; cat "$ca/root.ext") 2>/dev/null
    openssl x509 -in "$ca/$1.pem" -outform DER -out "$out/$1.der"
}

# leaf <name> <issuer> <digest> <subject>
leaf() {
    openssl req -new -newkey rsa:2048 -nodes -subj "$4" -keyout "$ca/$1.key" -out "$ca/$1.csr" 2>/dev/null
    openssl x509 -req -in "$ca/$1.csr" -CA "$ca/$2.pem" -CAkey "$ca/$2.key" -set_serial "0x$(openssl rand -hex 8)" \
        -"$3" -days 825 -extfile "$ca/leaf.ext" -out "$ca/$1.pem" 2>/dev/null
    # The certificate itself, and the SHA-256 thumbprint of its encoding as the launcher logs it.
    openssl x509 -in "$ca/$1.pem" -outform DER -out "$out/$1.der"
    sha256sum "$out/$1.der" | cut -d' ' -f1 >"$out/$1.thumbprint"
}

# sign <leaf> <issuer> <input> <output>
sign() {
    cat "$ca/$1.pem" "$ca/$2.pem" >"$ca/$1.chain.pem"
    osslsigncode sign -certs "$ca/$1.chain.pem" -key "$ca/$1.key" -h sha256 -in "$3" -out "$4" >/dev/null
}

root root sha256 "/CN=Kalnora Test Root"
leaf publisher root sha256 "$publisher"
leaf renewed root sha256 "$publisher"
leaf lookalike root sha256 "/C=PL/O=Someone Else/CN=Kalnora Test Publisher"
leaf nameless root sha256 "/"
root stray-root sha256 "/CN=Kalnora Test Stray Root"
leaf untrusted stray-root sha256 "$publisher"
root sha1-root sha1 "/CN=Kalnora Test SHA-1 Root"
leaf sha1-trusted sha1-root sha1 "$publisher"
root sha1-stray-root sha1 "/CN=Kalnora Test SHA-1 Stray Root"
leaf sha1-untrusted sha1-stray-root sha1 "$publisher"

# The launcher: signed by the publisher, and as built (unsigned).
sign publisher root "$launcher" "$out/Kalnora-signed.exe"
cp "$launcher" "$out/Kalnora-unsigned.exe"

# The update test program, which hosts the application's update flow: signed
# by the publisher, and unsigned.
sign publisher root "$program" "$out/host-signed.exe"
cp "$program" "$out/host-unsigned.exe"

# Installers.
sign publisher root "$installer" "$out/installer-publisher.exe"
sign renewed root "$installer" "$out/installer-renewed.exe"
sign lookalike root "$installer" "$out/installer-lookalike.exe"
sign nameless root "$installer" "$out/installer-nameless.exe"
sign untrusted stray-root "$installer" "$out/installer-untrusted.exe"
sign sha1-trusted sha1-root "$installer" "$out/installer-sha1-trusted.exe"
sign sha1-untrusted sha1-stray-root "$installer" "$out/installer-sha1-untrusted.exe"
cp "$installer" "$out/installer-unsigned.exe"
# Signed, then one byte of its code changed.
cp "$out/installer-renewed.exe" "$out/installer-changed.exe"
python3 - "$out/installer-changed.exe" <<'EOF'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
pe = struct.unpack_from('<I', data, 0x3C)[0]
sections = pe + 24 + struct.unpack_from('<H', data, pe + 20)[0]
raw = struct.unpack_from('<I', data, sections + 20)[0]  # the first section's file offset: the code
data[raw + 16] ^= 0xFF
open(path, 'wb').write(data)
EOF
echo "signatures made in $out"
