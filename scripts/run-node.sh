#!/usr/bin/env bash
# Installs what is missing, builds, and starts zeltad with its defaults
# (data in ./data, P2P on 0.0.0.0:4000, RPC on 0.0.0.0:4001). Extra arguments
# go to zeltad, e.g. scripts/run-node.sh --no-mining --peer 127.0.0.1:4000
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
exec build/zlt-node/zeltad "$@"
