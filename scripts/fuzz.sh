#!/usr/bin/env bash
# Runs every libFuzzer target for FUZZ_SECONDS from its seed corpus in tests/fuzz/corpus.
# New inputs go to <build>/corpus, crashes to <build>/artifacts; a summary line per
# target gives the executions reached. Fails when any target finds a fault.
set -uo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/artifacts"
status=0
summary=()
for bin in "$build"/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p "$build/corpus/$name"
  log="$build/$name.log"
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" "$root/tests/fuzz/corpus/$name" \
    >"$log" 2>&1
  rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    status=1
    echo "fuzz: $name FAILED (exit $rc); last lines of $log:"
    tail -40 "$log"
  fi
  summary+=("$name: ${execs:-?} executions, ${cov:-cov: ?}, exit $rc")
done
echo "fuzz summary (${seconds}s each):"
printf '  %s\n' "${summary[@]}"
exit $status
