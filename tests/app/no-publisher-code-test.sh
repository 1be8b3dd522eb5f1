#!/usr/bin/env bash
# The shipped updater verifies and decodes only: its symbols (its own and
# those it takes from shared libraries) must show no signing, secret key or
# compression code. Usage: no-publisher-code-test.sh UPDATER
set -euo pipefail
updater="$1"

# What only a publisher needs: libsodium's signing, key making and key
# derivation, libzstd's compression, and our own publisher classes.
forbidden=(
  'crypto_sign_detached'
  'crypto_sign_keypair'
  'crypto_sign_seed_keypair'
  'crypto_pwhash_scryptsalsa208sha256'
  'ZSTD_compress'
  'ZSTD_createCCtx'
  'ZSTD_CCtx_'
  'CMinisignSecretKey'
  'CZstdEncoder'
)

symbols=$( (nm -C "$updater"; nm -C -D "$updater") 2>/dev/null)
if [ -z "$symbols" ]; then
  echo "no symbols read from $updater" >&2
  exit 1
fi
# The check must see what the updater does use, or it proves nothing.
for needed in crypto_sign_verify_detached ZSTD_decompressStream; do
  grep -q "$needed" <<<"$symbols" || {
    echo "expected $needed in $updater: the symbol table is not what this check reads" >&2
    exit 1
  }
done
status=0
for pattern in "${forbidden[@]}"; do
  if hits=$(grep -E "(^|[^A-Za-z_])$pattern" <<<"$symbols"); then
    echo "publisher code in the updater ($pattern):" >&2
    head -5 <<<"$hits" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "no publisher code in $updater"
exit $status
