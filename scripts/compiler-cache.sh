# Sourced by the build scripts: the compiler cache, when the machine has ccache. Paths are taken
# relative to the checkout and the build folder is not hashed, so that another clone of the
# repository on this machine (CI's) reuses what this one compiled.
cache_flags=()
if command -v ccache >/dev/null; then
  # Five builds (ci, asan, tsan, fuzz, windows) with debug information outgrow ccache's 5 GB.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
  cache_flags=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
