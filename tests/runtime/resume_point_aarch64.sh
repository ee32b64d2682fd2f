#!/usr/bin/env bash
# Cross-compiles the resume point test for aarch64 and runs it under qemu-aarch64: with the C
# library (static), and without it under branch protection, where qemu enforces the landing pads.
# Each at -O0 and -O2, since the compiler keeps values in registers only when it optimises.
# Without the cross compiler or qemu it reports SKIP, and fails instead under CI=true.
# Arguments: SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1
work=$2
driver=$source_dir/tests/runtime/resume_point_test.cpp

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null 2>&1 || missing+=(qemu-user)
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: ${missing[*]} not installed (scripts/install-deps --dev)"
  [ "${CI:-}" = "true" ] && exit 1
  exit 0
fi

mkdir -p "$work"
common=(-std=c++20 -Wall -Wextra -Werror -static -I"$source_dir")
no_libc=(-nostdlib -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-stack-protector -mbranch-protection=standard -DDV_RESUME_TEST_NO_LIBC)
failed=0
for level in -O0 -O2; do
  for kind in libc no-libc; do
    program=$work/resume_point_aarch64$level-$kind
    flags=("${common[@]}" "$level")
    [ $kind = no-libc ] && flags+=("${no_libc[@]}")
    if ! aarch64-linux-gnu-g++ "${flags[@]}" "$driver" -o "$program"; then
      echo "FAILED to build: $kind $level"
      failed=1
      continue
    fi
    # -cpu max: a processor with branch target identification, so a bad landing traps.
    if ! qemu-aarch64 -cpu max "$program"; then
      echo "FAILED: $kind $level"
      failed=1
    fi
  done
done
exit $failed
