#!/usr/bin/env bash
# scripts/run as a newcomer meets it, with the tools it calls (dpkg-query, node, npm, cmake, the
# program) replaced by stand-ins that write down how they were called: without a display it says so
# before it installs or builds anything; with one it installs only what the program needs, builds
# the program's target alone and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin"
calls=$scratch/calls
for tool in dpkg-query node npm cmake sudo apt-get; do
  cat >"$scratch/bin/$tool" <<STANDIN
#!/usr/bin/env bash
echo "$tool \$*" >>"$calls"
case "$tool" in
  dpkg-query) echo "install ok installed" ;;
  node) echo 20 ;;
esac
STANDIN
  chmod +x "$scratch/bin/$tool"
done
mkdir -p "$scratch/build"
printf '#!/usr/bin/env bash\necho "vellumark started" >>"%s"\n' "$calls" >"$scratch/build/vellumark"
chmod +x "$scratch/build/vellumark"

fail() {
  echo "FAILED: $*" >&2
  [[ -f $calls ]] && sed 's/^/  called: /' "$calls" >&2
  exit 1
}

# No display: the one line, status 1, and nothing called.
status=0
env -u DISPLAY PATH="$scratch/bin:$PATH" VELLUMARK_BUILD_DIR="$scratch/build" "$root/scripts/run" \
  >"$scratch/out" 2>"$scratch/err" || status=$?
[[ $status -eq 1 ]] || fail "without a display scripts/run ended with status $status"
[[ $(cat "$scratch/err") == "run: Vellumark needs a graphical desktop, and this session has no display (DISPLAY is not set)." ]] ||
  fail "without a display it said: $(cat "$scratch/err")"
[[ ! -e $calls ]] || fail "without a display it still installed or built"

# A display: the program's target is built, nothing else, and the program starts.
DISPLAY=:99 PATH="$scratch/bin:$PATH" VELLUMARK_BUILD_DIR="$scratch/build" "$root/scripts/run" >/dev/null ||
  fail "scripts/run ended with status $?"
builds=$(grep '^cmake --build' "$calls" || true)
[[ $builds == "cmake --build $scratch/build --target vellumark" ]] || fail "it built: $builds"
# Only what building and running the program takes: no test package, and no test suites configured.
for test_package in libgtest-dev libcpp-httplib-dev xvfb gnome-keyring imagemagick clang; do
  ! grep -q "^dpkg-query .* $test_package\$" "$calls" || fail "it installs the test package $test_package"
done
grep -q "^dpkg-query .* libwebkit2gtk-4.1-dev\$" "$calls" || fail "it did not check the program's libraries"
grep -q "^cmake -S . -B $scratch/build .*-DVELLUMARK_BUILD_TESTS=OFF" "$calls" ||
  fail "it configured the test suites: $(grep '^cmake -S' "$calls")"
[[ $(tail -n 1 "$calls") == "vellumark started" ]] || fail "the program did not start last"
echo "ok"
