#!/usr/bin/env bash
# Runs the service against a local broker. Grows with the bus connection.
set -euo pipefail
echo "The demo needs the bus connection, which is not built yet: it will start a"
echo "local mosquitto broker, the hub simulator and build/bin/waryfox."
