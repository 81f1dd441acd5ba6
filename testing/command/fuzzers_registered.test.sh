#!/usr/bin/env bash
# Every fuzzer source in the tree is a CMake fuzz target (corvane_add_fuzzer beside the
# code it reads): scripts/fuzz.sh runs what the build registers, so a fuzzer left out of
# CMake would never run. Usage: fuzzers_registered.test.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
fail=0 seen=0
while IFS= read -r src; do
  seen=$((seen + 1))
  dir=$(dirname "$(dirname "$src")")
  name=$(basename "$src" .cpp)
  if grep -Eq "corvane_add_fuzzer\\($name[[:space:]]+SOURCE[[:space:]]+fuzz/$name\\.cpp([[:space:]]|\$)" "$dir/CMakeLists.txt" 2>/dev/null; then
    echo "ok: $src is the fuzz target $name of $dir/CMakeLists.txt"
  else
    echo "FAIL: $src is no corvane_add_fuzzer($name SOURCE fuzz/$name.cpp ...) in $dir/CMakeLists.txt"
    fail=1
  fi
done < <(find . -path ./node_modules -prune -o -path './build*' -prune -o -path '*/fuzz/fuzz_*.cpp' -print | sed 's|^\./||' | sort)
if [ "$seen" = 0 ]; then
  echo "FAIL: no fuzzer source (*/fuzz/fuzz_*.cpp) found under $1"
  fail=1
fi
exit $fail
