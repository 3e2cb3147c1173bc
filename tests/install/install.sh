#!/usr/bin/env bash
# The installed tools, as a user gets them. Cases:
#   deb            CPack's .deb of this build, unpacked into a scratch root (no
#                  system change); the installed kelpack builds a package with
#                  neither --loader nor --engine, which verifies.
#   cmake-package  examples/setup-project (a copy) configured against that
#                  root with find_package(Kel): both its packages verify, a
#                  fresh build gives the same bytes, a no-op build builds
#                  nothing, a changed or added payload file builds again.
#   sdk-engine     examples/sdk-engine (a copy) cross-built for 32-bit Windows
#                  against `cmake --install` of this build (through the
#                  installed toolchain file) and against the .deb's root
#                  (through Kel_DIR and a toolchain of its own): each DLL
#                  exports the engine's entry point, and a package of the
#                  latter installs its payload under Wine; a host project
#                  finds no Kel::sdk.
# Environment: KEL_INSTALL_BUILD (this build's folder), KEL_INSTALL_WORK,
# KEL_INSTALL_SOURCE (the source tree), KEL_INSTALL_KELPACK (the build's kelpack).
set -euo pipefail
case_name=$1
build=$KEL_INSTALL_BUILD
work=$KEL_INSTALL_WORK
source=$KEL_INSTALL_SOURCE
root=$work/root
export SOURCE_DATE_EPOCH=1700000000

# The cases after deb run at once: each keeps its own last output.
last=$work/last-$case_name.out
fail() { echo "FAIL: $*" >&2; exit 1; }
run() { "$@" >"$last" 2>&1 || fail "$* => $?: $(cat "$last")"; }

case $case_name in
deb)
  rm -rf "$work"
  mkdir -p "$work"
  run cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack"
  deb=$(find "$work/cpack" -maxdepth 1 -name 'kelpack_*.deb' | head -n 1)
  [ -n "$deb" ] || fail "cpack made no kelpack_*.deb: $(ls "$work/cpack")"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *liblzma* ]] || fail "the package does not depend on liblzma: $depends"
  run dpkg-deb -x "$deb" "$root"
  for f in usr/bin/kelpack usr/share/kel/kel-loader.exe usr/share/kel/sample-engine.dll \
           usr/lib/cmake/Kel/KelConfig.cmake usr/lib/cmake/Kel/KelConfigVersion.cmake \
           usr/lib/cmake/Kel/KelSetupPackage.cmake usr/lib/cmake/Kel/KelSdk-i686-w64-mingw32.cmake \
           usr/lib/i686-w64-mingw32/libkel_sdk.a usr/share/kel/toolchain-i686-w64-mingw32.cmake \
           usr/share/kel/kel-engine.def usr/include/kel/kel_engine_sdk.h; do
    [ -f "$root/$f" ] && [ ! -L "$root/$f" ] || fail "$f is not a file in the package"
  done
  # Neither file is looked for anywhere but beside kelpack or in its
  # ../share/kel: from another folder, with the build tree out of reach.
  mkdir -p "$work/elsewhere"
  cd "$work/elsewhere"
  run "$root/usr/bin/kelpack" build -o "$work/setup.exe" --no-progress "$source/tests/data/demo/payload"
  grep -q "loader $root/usr/share/kel/kel-loader.exe, engine $root/usr/share/kel/sample-engine.dll" \
    "$last" || fail "build did not take the installed files: $(cat "$last")"
  run "$root/usr/bin/kelpack" verify "$work/setup.exe"
  # The engine in the package is the installed default engine.
  run "$root/usr/bin/kelpack" archive extract --section .kelstub --id 0xFFFFFFFFFFFF000F \
    -o "$work/engine.dll" "$work/setup.exe"
  cmp -s "$work/engine.dll" "$root/usr/share/kel/sample-engine.dll" ||
    fail "the package's engine is not the installed sample-engine.dll"
  # Without its files an installed kelpack says where it looked.
  cp "$root/usr/bin/kelpack" "$work/elsewhere/kelpack"
  if "$work/elsewhere/kelpack" build -o "$work/none.exe" "$source/tests/data/demo/payload" >"$last" 2>&1; then
    fail "a kelpack without its files built a package"
  fi
  grep -q "kel-loader.exe: not found in $work/elsewhere nor in $work/share/kel" "$last" ||
    fail "the refusal does not name where it looked: $(cat "$last")"
  [ ! -e "$work/none.exe" ] || fail "a refused build left its output"
  # The build tree's kelpack finds the files the build links beside it.
  run "$KEL_INSTALL_KELPACK" build -o "$work/tree.exe" --no-progress "$source/tests/data/demo/payload"
  run "$root/usr/bin/kelpack" verify "$work/tree.exe"
  ;;
cmake-package)
  [ -x "$root/usr/bin/kelpack" ] || fail "no installed root in $root (the deb case sets it up)"
  project=$work/setup-project
  rm -rf "$project" "$work/example-a" "$work/example-b"
  cp -r "$source/examples/setup-project" "$project"
  packages=(example-setup.exe toml/example-setup.exe)
  for b in example-a example-b; do
    run cmake -S "$project" -B "$work/$b" -G Ninja "-DCMAKE_PREFIX_PATH=$root/usr"
    run cmake --build "$work/$b"
    for p in "${packages[@]}"; do
      run "$root/usr/bin/kelpack" verify "$work/$b/$p"
    done
  done
  for p in "${packages[@]}"; do
    cmp -s "$work/example-a/$p" "$work/example-b/$p" || fail "$p differs between two builds"
  done
  # The version given to the function wins over the project file's.
  run "$root/usr/bin/kelpack" inspect "$work/example-a/toml/example-setup.exe"
  grep -q 'ProductVersion .* 1\.2\.0$' "$last" || fail "toml package: $(grep ProductVersion "$last")"

  a=$work/example-a
  cp "$a/example-setup.exe" "$work/before.exe"
  run cmake --build "$a"
  grep -q "no work to do" "$last" || fail "a build with nothing changed built again: $(cat "$last")"
  # An added file, even one with an old time, builds both packages again.
  echo "new" >"$project/payload/docs/added.txt"
  touch -d @1000000000 "$project/payload/docs/added.txt"
  run cmake --build "$a"
  for p in "${packages[@]}"; do
    run "$root/usr/bin/kelpack" files "$a/$p"
    grep -q "docs/added.txt" "$last" || fail "$p lacks the added file"
  done
  # A changed file builds again.
  cp "$a/example-setup.exe" "$work/added.exe"
  echo "changed" >>"$project/payload/readme.txt"
  run cmake --build "$a"
  cmp -s "$a/example-setup.exe" "$work/added.exe" && fail "a changed payload file did not build again"
  run "$root/usr/bin/kelpack" verify "$a/example-setup.exe"
  ;;
sdk-engine)
  [ -x "$root/usr/bin/kelpack" ] || fail "no installed root in $root (the deb case sets it up)"
  objdump=i686-w64-mingw32-objdump
  prefix=$work/sdk-prefix
  rm -rf "$prefix" "$work"/sdk-engine*
  run cmake --install "$build" --prefix "$prefix"
  # The Windows libraries, not the host's: every member of each is a 32-bit PE object.
  libs=("$prefix"/lib/i686-w64-mingw32/*.a)
  [ "${#libs[@]}" -ge 3 ] || fail "no SDK libraries for Windows in $prefix/lib/i686-w64-mingw32"
  for lib in "${libs[@]}"; do
    formats=$("$objdump" -f "$lib" 2>&1 | sed -n 's/.*file format //p' | sort -u)
    [ "$formats" = pe-i386 ] || fail "$lib holds objects of format [$formats], not pe-i386"
  done
  [ -f "$prefix/lib/i686-w64-mingw32/liblzma.a" ] || fail "the SDK's liblzma is not installed"
  # built_engine NAME CMAKE-ARGUMENT...: the example, copied out and built.
  built_engine() {
    local name=$1
    shift
    cp -r "$source/examples/sdk-engine" "$work/$name"
    run cmake -S "$work/$name" -B "$work/$name/build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
      -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
    run cmake --build "$work/$name/build"
    local dll=$work/$name/build/sdk-example-engine.dll
    [ -f "$dll" ] || fail "$name: no sdk-example-engine.dll"
    "$objdump" -p "$dll" >"$work/$name.exports" 2>&1 || fail "$name: objdump -p failed"
    grep -q '] _KelRunInstallerW@8$' "$work/$name.exports" ||
      fail "$name: the DLL does not export _KelRunInstallerW@8: $(grep -A12 'Export' "$work/$name.exports")"
    # The installed kel-engine.def carries the record kelpack build checks.
    grep -q '] KelEngineManifestVersions$' "$work/$name.exports" ||
      fail "$name: the DLL does not export KelEngineManifestVersions: $(grep -A12 'Export' "$work/$name.exports")"
  }
  built_engine sdk-engine-install "-DCMAKE_TOOLCHAIN_FILE=$prefix/share/kel/toolchain-i686-w64-mingw32.cmake"
  # The project's own toolchain searches packages only in mingw's root.
  built_engine sdk-engine-deb "-DCMAKE_TOOLCHAIN_FILE=$source/cmake/toolchain-mingw32.cmake" \
    "-DKel_DIR=$root/usr/lib/cmake/Kel"
  # A host project is offered no Kel::sdk: the libraries are Windows'.
  cp -r "$source/examples/sdk-engine" "$work/sdk-engine-host"
  if cmake -S "$work/sdk-engine-host" -B "$work/sdk-engine-host/build" -G Ninja \
       "-DCMAKE_PREFIX_PATH=$root/usr" >"$last" 2>&1; then
    fail "a host project found the SDK for Windows"
  fi
  grep -q "Kel::sdk (component sdk) is for a 32-bit Windows project" "$last" ||
    fail "the host project's refusal does not say what the SDK is for: $(cat "$last")"
  # And it installs: packaged by the installed kelpack, run under Wine.
  run "$root/usr/bin/kelpack" build -o "$work/sdk-setup.exe" --no-progress \
    --engine "$work/sdk-engine-deb/build/sdk-example-engine.dll" "$source/tests/data/demo/payload"
  target=$work/sdk-target
  rm -rf "$target"
  run "$source/scripts/wine-run" "$work/sdk-setup.exe" "/target:Z:${target//\//\\}"
  diff -r "$source/tests/data/demo/payload" "$target" >"$last" ||
    fail "the engine installed other files: $(cat "$last")"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "install.$case_name: passed"
