#!/usr/bin/env bash
# Starts one development node with the default settings. The first run makes
# a development authority key in .dev-authority.key (mode 0600), which later
# runs reuse, so the node mines blocks. Landing site: http://localhost:3001/,
# explorer: http://explorer.localhost:3001/.
set -euo pipefail
bin="${1:-build/vantrel}"
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
key_file="$here/.dev-authority.key"
if [ ! -s "$key_file" ]; then
  umask 077
  # A P-256 private scalar as 64 hex characters.
  hex=$(openssl ecparam -name prime256v1 -genkey -noout -outform DER 2>/dev/null \
    | openssl ec -inform DER -text -noout 2>/dev/null \
    | awk '/priv:/{f=1;next} /pub:/{f=0} f' | tr -d ' :\n')
  hex=$(printf '%064s' "${hex: -64}" | tr ' ' 0)
  printf '%s\n' "$hex" > "$key_file"
  chmod 600 "$key_file"
  echo "Made a development authority key in $key_file"
fi
export VANTREL_AUTHORITY_KEY_FILE="$key_file"
export VANTREL_EXPLORER_HOST="${VANTREL_EXPLORER_HOST:-explorer.localhost}"
exec "$bin" "${@:2}"
