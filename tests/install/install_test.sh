#!/usr/bin/env bash
# install_test.sh SOURCE_DIR BUILD_DIR CMAKE CXX GENERATOR
# The install of a build, seen by a user: what lands in the prefix, an agent of one's own built
# against it two ways, and that agent's sealed file and window; then a configure without the
# test packages. Everything happens in a temporary directory, removed at the end.
set -euo pipefail
src=$1 build=$2 cmake=$3 cxx=$4 generator=$5
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dv-install-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# ---- the install ----------------------------------------------------------------------------
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
for f in bin/dvreader bin/dvcomment bin/dravik-server bin/dvhost bin/oskd \
         lib/libdv_runtime.a lib/libdv_keld.a lib/libdv_agents_common.a \
         lib/cmake/DravikAgents/DravikAgentsConfig.cmake lib/pkgconfig/dravik-agents.pc \
         include/dravik/runtime/runtime.h include/dravik/agents/common/agents.h \
         include/dravik/dv_version.h share/doc/dravik/README.md \
         share/doc/dravik/examples/hello-agent/CMakeLists.txt; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
if ls "$prefix"/share/man/man1/*.1 >/dev/null 2>&1; then
  for p in dvreader dvcomment dravik-server dvhost oskd; do
    [ -s "$prefix/share/man/man1/$p.1" ] || fail "no manual page for $p"
  done
  grep -q 'KELD_HOST_DATA_DIR' "$prefix/share/man/man1/dvreader.1" ||
    fail "dvreader.1 does not carry the settings of --help"
elif [ "${CI:-}" = true ]; then
  fail "no manual pages installed (help2man missing?)"
else
  echo "SKIP: manual pages (help2man was not found when the build was configured)"
fi
[ -e "$prefix/include/dravik/dv_build_settings.h" ] && fail "the header with the keys is installed"

# The keys live in the libraries as bytes; no text file of the prefix may spell them out.
setting() { grep "^$1:" "$build/CMakeCache.txt" | cut -d= -f2 | tr 'A-F' 'a-f'; }
key=$(setting DV_SEAL_KEY) tag_key=$(setting DV_SEAL_TAG_KEY)
if grep -rIil -e "$key" -e "$tag_key" "$prefix" >"$tmp/leaks"; then
  fail "a seal key in the clear in: $(cat "$tmp/leaks")"
fi

# ---- --version: the same fingerprint everywhere, and the one of this build's settings -------
want=$(printf 'DV_SEAL_KEY=%s;DV_SEAL_TAG_KEY=%s;DV_SEAL_SEED=%s;DV_DIGIT_SOURCE_STATE=%s' \
  "$key" "$tag_key" "$(setting DV_SEAL_SEED)" "$(setting DV_DIGIT_SOURCE_STATE)" |
  sha256sum | cut -c1-8)
version=$(sed -n 's/^project(dravik VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
got=$("$prefix/bin/dvreader" --version)
[ "$got" = "dvreader $version (build settings $want)" ] && pass "$got" ||
  fail "dvreader --version: \"$got\", expected \"dvreader $version (build settings $want)\""

# ---- hello-agent with the CMake package -----------------------------------------------------
"$cmake" -S "$src/examples/hello-agent" -B "$tmp/hello" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/hello-configure.log" 2>&1 ||
  { cat "$tmp/hello-configure.log"; exit 1; }
"$cmake" --build "$tmp/hello" >"$tmp/hello-build.log" 2>&1 || { cat "$tmp/hello-build.log"; exit 1; }
hello=$tmp/hello/hello-agent
got=$("$hello" --version)
[ "$got" = "hello-agent $version (build settings $want)" ] && pass "$got" ||
  fail "hello-agent --version: \"$got\""

# Run under the installed Keld with the script frontend: the window shows the greeting that came
# back out of the sealed file, and the file on the host holds the seal, not the text.
run_hello() {  # run_hello DATA_DIR: the rendering in DATA_DIR/render.txt; the exit code
  printf '%s\n' 'expect-window "Hello, Dravik"' \
    'expect-value Greeting "Unsealed from hello.dat: Hello from an agent of your own."' \
    'press Close' 'expect-closed' >"$1/hello.script"
  env -u KELD_HOST -u KELD_OSK KELD_OSK_FRONTEND=script KELD_OSK_SCRIPT="$1/hello.script" \
    KELD_OSK_RENDER="$1/render.txt" KELD_HOST_DATA_DIR="$1" KELD_DEBUG_LOG="$1/keld.log" \
    timeout 30 "$2" </dev/null
}
mkdir -p "$tmp/data"
status=0
run_hello "$tmp/data" "$hello" || status=$?
if [ "$status" -eq 0 ] && grep -q '^script: passed' "$tmp/data/render.txt"; then
  pass "hello-agent shows its unsealed greeting and closes"
else
  fail "hello-agent (exit $status):"; cat "$tmp/data/render.txt" "$tmp/data/keld.log" 2>/dev/null || true
fi
dat=$tmp/data/hello.dat
if [ -f "$dat" ]; then
  # [u32 S][S bytes]: 32 greeting bytes seal to 16 * ((32 + 68) / 16 + 1) = 112.
  size=$(stat -c %s "$dat")
  [ "$size" -eq 116 ] || fail "hello.dat is $size bytes, expected 4 + 112"
  [ "$(od -An -tu4 -N4 "$dat" | tr -d ' ')" = 112 ] || fail "hello.dat does not start with S = 112"
  grep -q 'Hello from an agent' "$dat" && fail "hello.dat holds the greeting in the clear"
else
  fail "hello.dat was not written"
fi

# ---- the same agent with pkg-config ---------------------------------------------------------
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
if "$cxx" -O1 -o "$tmp/hello-pc" "$src/examples/hello-agent/hello_agent.cpp" \
     $(pkg-config --cflags --libs dravik-agents) >"$tmp/pc.log" 2>&1; then
  mkdir -p "$tmp/data-pc"
  status=0
  run_hello "$tmp/data-pc" "$tmp/hello-pc" || status=$?
  [ "$status" -eq 0 ] && grep -q '^script: passed' "$tmp/data-pc/render.txt" &&
    pass "hello-agent built with pkg-config runs" ||
    { fail "hello-agent built with pkg-config (exit $status)"; cat "$tmp/data-pc/render.txt" || true; }
else
  fail "hello-agent does not build with pkg-config:"; cat "$tmp/pc.log"
fi

# ---- a configure without GoogleTest and Google Benchmark ------------------------------------
# A user's build: it must configure, say why the tests are skipped, and define no test target.
if "$cmake" -S "$src" -B "$tmp/user" -G "$generator" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
     -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$tmp/user.log" 2>&1; then
  grep -q 'Tests skipped' "$tmp/user.log" || fail "configure without GoogleTest gives no reason"
  grep -q 'DV_TESTS:BOOL=OFF' "$tmp/user/CMakeCache.txt" || fail "DV_TESTS is not off"
  grep -q 'DV_WERROR:BOOL=OFF' "$tmp/user/CMakeCache.txt" || fail "DV_WERROR is not off"
  [ -d "$tmp/user/agents/reader" ] || fail "the user's build has no dvreader"
  for dir in tests/bignum tests/e2e bench; do
    [ -d "$tmp/user/$dir" ] && fail "the user's build still configures $dir"
  done
  pass "configure without the test packages"
else
  fail "configure without GoogleTest:"; cat "$tmp/user.log"
fi
if "$cmake" -S "$src" -B "$tmp/asked" -G "$generator" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
     -DDV_TESTS=ON >"$tmp/asked.log" 2>&1; then
  fail "DV_TESTS=ON without GoogleTest configured anyway"
else
  tr -s ' \n' ' ' <"$tmp/asked.log" | grep -q 'install-deps --dev' || fail "DV_TESTS=ON without GoogleTest: no hint"
fi

[ "$failures" -eq 0 ] && echo "install_test: passed" || { echo "install_test: $failures failed"; exit 1; }
