#!/usr/bin/env bash
# Signs release files for the lane's update server. The lane installs a program (its own
# build, the display application and its start.sh, the second service) only when the file
# named by the version file has a signature beside it, at the same URL with ".sig" added,
# from a key in its keyring. The signature is Ed25519 over the SHA-256 digest of the whole
# file, written as one line of base64.
#
#   scripts/sign-release.sh --new-key DIR         a key pair: DIR/release.pem (private,
#                                                 mode 0600: keep it off the update server
#                                                 and out of the repository) and
#                                                 DIR/release.pub (for the lanes' keyring)
#   scripts/sign-release.sh --key KEY.pem FILE... writes FILE.sig for each FILE
#   scripts/sign-release.sh --verify KEY.pub FILE checks FILE.sig as a lane would
#
# The public key goes into the package's keys folder (packaging/keys/, installed in
# /usr/share/zivarar/keys) or into a lane's config.yaml as update_keys.
set -euo pipefail

die() { echo "sign-release: $*" >&2; exit 1; }
command -v openssl >/dev/null || die "openssl is needed"

digest_of() { openssl dgst -sha256 -binary "$1"; }

case "${1:-}" in
  --new-key)
    [ $# -eq 2 ] || die "usage: --new-key DIR"
    dir=$2
    mkdir -p "$dir"
    [ -e "$dir/release.pem" ] && die "$dir/release.pem exists: not overwritten"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$dir/release.pem")
    openssl pkey -in "$dir/release.pem" -pubout -out "$dir/release.pub"
    echo "private key: $dir/release.pem (keep it safe); public key: $dir/release.pub"
    ;;
  --key)
    [ $# -ge 3 ] || die "usage: --key KEY.pem FILE..."
    key=$2
    shift 2
    tmp=$(mktemp)
    trap 'rm -f "$tmp"' EXIT
    for f in "$@"; do
      [ -f "$f" ] || die "$f: no such file"
      digest_of "$f" >"$tmp"
      openssl pkeyutl -sign -inkey "$key" -rawin -in "$tmp" | base64 -w0 >"$f.sig"
      echo >>"$f.sig"
      echo "signed $f -> $f.sig"
    done
    ;;
  --verify)
    [ $# -eq 3 ] || die "usage: --verify KEY.pub FILE"
    pub=$2 f=$3
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    digest_of "$f" >"$tmp/digest"
    base64 -d "$f.sig" >"$tmp/sig" 2>/dev/null || die "$f.sig is not base64"
    openssl pkeyutl -verify -pubin -inkey "$pub" -rawin -in "$tmp/digest" -sigfile "$tmp/sig" >/dev/null ||
      die "$f.sig is not a valid signature of $f by $pub"
    echo "$f.sig: valid signature by $pub"
    ;;
  *)
    die "usage: --new-key DIR | --key KEY.pem FILE... | --verify KEY.pub FILE"
    ;;
esac
