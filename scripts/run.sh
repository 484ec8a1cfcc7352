#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the example agent turn.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
if [[ -f examples/run_turn_demo.py ]]; then
  PYTHONPATH=build/agent_runtime exec /usr/bin/python3 examples/run_turn_demo.py
fi
echo "run: nothing to run yet"
