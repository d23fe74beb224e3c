#!/usr/bin/env bash
# Encryption library: encode, decode and re-encode a short text, and make password digits.
set -euo pipefail
vexa=$1/tools/vexa
echo
echo "== zqcrypt: password and text encryption"
export DEMO_CRYPT_KEY="demo-key-2026"   # the key stays in the environment, never on screen
text="Order 4711"
b64=$("$vexa" crypt encode -m 4 "$text")
echo "Base64 of '$text':           $b64"
des=$("$vexa" crypt reencode --from 4 --to 1 --to-key-env DEMO_CRYPT_KEY "$b64")
echo "re-encoded to DES (hex):      $des"
echo "DES decoded again:            $("$vexa" crypt decode -m 1 --key-env DEMO_CRYPT_KEY "$des")"
complex=$("$vexa" crypt encode -m 6 --key-env DEMO_CRYPT_KEY "$text")
echo "complex method:               $complex"
echo "complex method decoded:       $("$vexa" crypt decode -m 6 --key-env DEMO_CRYPT_KEY "$complex")"
echo "simple method of 'abc123':    $("$vexa" crypt encode -m 5 --key-env DEMO_CRYPT_KEY abc123)"
echo "24-digit password of 'pass1': $("$vexa" crypt password pass1)"
if [ -n "${DEMO_SUMMARY:-}" ]; then
  echo "crypt: a text encoded, re-encoded and decoded with Base64, DES, the complex and simple methods" >> "$DEMO_SUMMARY"
fi
