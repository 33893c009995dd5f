#!/usr/bin/env bash
# Line coverage of libKivo by the fuzz corpora.
#
#   bash fuzz/coverage.sh [CORPUS_ROOT [TARGET...]]
#
# Builds the coverage preset (clang's source-based coverage, the targets'
# standalone drivers), replays each target's seed corpus (written afresh)
# and CORPUS_ROOT/TARGET (default build/fuzz/corpus, what run-fuzz.sh keeps),
# and prints the line coverage of each library file and of the library as a
# whole. TARGET defaults to every fuzz target. The counted files are the
# library's sources built on Linux and the internal headers; the Windows
# backend and entry point (platform/PlatformWin32.cpp, frame/EntryPoint.cpp)
# are not built here, and the public C++ layer and loader
# (include/KivoCpp.h, include/KivoLoader.h) are compiled into callers, not
# into the library. An HTML report with every line is left in
# build/coverage/html.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh
ensure_packages clang llvm cmake ninja-build

corpusRoot="${1:-build/fuzz/corpus}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(FuzzIncoming FuzzFragments FuzzLink FuzzSecure)
declare -A seedFolder=([FuzzIncoming]=incoming [FuzzFragments]=fragments [FuzzLink]=link [FuzzSecure]=secure)
build=build/coverage

echo "== building the coverage preset"
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$(nproc)" --target "${targets[@]}" KivoFuzzCorpus >/dev/null

rm -rf "$build/seeds" "$build/profiles" "$build/html"
mkdir -p "$build/profiles"
LLVM_PROFILE_FILE=/dev/null "$build/bin/KivoFuzzCorpus" "$build/seeds" >/dev/null

objects=()
for target in "${targets[@]}"; do
  inputs=("$build/seeds/${seedFolder[$target]}")
  [ -d "$corpusRoot/$target" ] && inputs+=("$corpusRoot/$target")
  echo "== $target: $(find "${inputs[@]}" -type f | wc -l) inputs"
  LLVM_PROFILE_FILE="$build/profiles/$target.profraw" "$build/bin/$target" "${inputs[@]}" >/dev/null
  objects+=(-object "$build/bin/$target")
done

# The targets each define the fuzzer entry point and their seeds: the tools
# warn that those functions differ between the programs, which is no news.
quiet() { "$@" 2> >(grep -v -e "functions have mismatched data" -e $'^\e\[0m$' >&2); }
quiet llvm-profdata merge -sparse "$build"/profiles/*.profraw -o "$build/profiles/merged.profdata"
sources=$(find libKivo -name '*.cpp' -o -name '*.h' | grep -v -e PlatformWin32.cpp -e EntryPoint.cpp \
  -e include/KivoCpp.h -e include/KivoLoader.h | sort)
# shellcheck disable=SC2086 # one argument per file
quiet llvm-cov show -format=html -output-dir="$build/html" -instr-profile="$build/profiles/merged.profdata" \
  "${objects[@]:1}" $sources >/dev/null
# shellcheck disable=SC2086
quiet llvm-cov export -use-color=false -format=text -summary-only -instr-profile="$build/profiles/merged.profdata" "${objects[@]:1}" \
  $sources | python3 -c '
import json, os, sys
files = json.load(sys.stdin)["data"][0]["files"]
root = os.getcwd() + "/"
rows = sorted((f["filename"].replace(root, ""), f["summary"]["lines"]) for f in files)
rows = [(name, lines["covered"], lines["count"]) for name, lines in rows if lines["count"]]
covered = sum(row[1] for row in rows)
total = sum(row[2] for row in rows)
print("%-36s %13s %8s" % ("file", "lines", "covered"))
for name, hit, count in rows + [("total", covered, total)]:
    print("%-36s %6d/%-6d %7.1f%%" % (name, hit, count, 100.0 * hit / count))
'
echo "every line: $build/html/index.html"
