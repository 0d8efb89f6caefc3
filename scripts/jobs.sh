# Sourced by the other scripts: `jobs` is the number of CPUs to build and test on. macOS has no
# nproc.
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || getconf _NPROCESSORS_ONLN)
