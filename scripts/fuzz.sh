#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in a build folder of their own and runs each
# for a bounded time: QUILLFERN_FUZZ_SECONDS (default 15; with configuring and building, about a minute in all) per target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLFERN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${QUILLFERN_FUZZ_SECONDS:-15}"
targets=(directory_identity_records file_layout_parser usn_page shell_link_format sddl)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILLFERN_FUZZ=ON -DQUILLFERN_TESTS=OFF -DQUILLFERN_BENCH=OFF >/dev/null
for target in "${targets[@]}"; do
  cmake --build "$build" --target "${target}_fuzzer"
done

passed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  log="$build/$target.log"
  echo "fuzzing $target for ${seconds}s"
  if "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$corpus" "$root/fuzz/seeds/$target" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
    passed=$((passed + 1))
  else
    cat "$log"
    echo "fuzz: $passed passed, 1 failed ($target; inputs kept in $artifacts)"
    exit 1
  fi
done
echo "fuzz: $passed passed, 0 failed"
