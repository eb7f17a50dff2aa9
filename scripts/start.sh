#!/usr/bin/env bash
# Sets Velto up on a fresh Debian 12 machine (installing what is missing) and starts it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing "${VELTO_PACKAGES[@]}"
build_velto velto
stage "starting $VELTO_BUILD/velto"
exec "$VELTO_BUILD/velto" "$@"
