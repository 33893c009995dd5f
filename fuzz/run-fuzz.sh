#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each one for SECONDS (default 60) on
# its generated seed corpus, with an allocation limit just above the largest
# packet a receiver reassembles (32 MiB) and a 512 MiB resident limit.
#
#   bash fuzz/run-fuzz.sh [SECONDS]
#
# Any crash, sanitizer report, leak, allocation over the limit or memory
# blow-up fails its target; the artifact is kept under build/fuzz/artifacts.
# Exits non-zero when a target failed, after a closing "N passed, N failed".
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds="${1:-60}"
targets=(FuzzIncoming FuzzFragments FuzzLink FuzzSecure)
build=build/fuzz

# The compiler and the fuzzer runtime come from Debian's packages.
missing=()
for package in clang libclang-rt-14-dev cmake ninja-build; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq || exit 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null || exit 1
fi

echo "== building the fuzz preset"
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}" KivoFuzzCorpus || exit 1

# Seeds are made from the wire format each run; what the fuzzer finds is
# kept in corpus/ for the next run.
rm -rf "$build/seeds"
"$build/bin/KivoFuzzCorpus" "$build/seeds" >/dev/null || exit 1
mkdir -p "$build/artifacts" "$build/logs"

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"

declare -A seedFolder=([FuzzIncoming]=incoming [FuzzFragments]=fragments [FuzzLink]=link [FuzzSecure]=secure)
passed=0
failed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus"
  echo "== $target for $seconds s"
  "$build/bin/$target" \
    -max_total_time="$seconds" \
    -malloc_limit_mb=64 \
    -rss_limit_mb=512 \
    -max_len=4096 \
    -timeout=30 \
    -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" \
    "$corpus" "$build/seeds/${seedFolder[$target]}" >"$log" 2>&1
  status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$status" -eq 0 ]; then
    echo "$target: passed (${runs:-?} inputs)"
    passed=$((passed + 1))
  else
    echo "$target: FAILED (exit $status); log $log"
    tail -n 40 "$log"
    failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
