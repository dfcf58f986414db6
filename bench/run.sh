#!/bin/sh
# Time qelvo against single-threaded peers on the corpus of make_corpus.sh
# and print one table (Markdown) of MB/s, ratios and peak RSS.
#
#   bench/run.sh [options]
#     -a LIST    archives, comma-separated (default: all ten, mixed,mixed-7z,
#                text,text-7z,small,small-7z,big,big-7z,stored,stored-7z)
#     -m LIST    modes (default test,pipe,extract)
#     -n PAIRS   rounds, each running qelvo and every peer once (default 5)
#     -q QELVO   the binary to time (default build/qelvo, built Release if
#                missing)
#     -C DIR     the corpus (default bench/corpus)
#     -c CORE    the core everything is pinned to (default the last one)
#     -d DIR     where to extract, on tmpfs (default /dev/shm)
#     -r REF     the libdeflate reference program (default
#                build/bench/bench_ref_inflate, built if libdeflate is
#                installed); -r '' leaves the reference rows out
#     --csv FILE every single run's time, peak RSS and CPU time
#
# The default run takes some 9 minutes on one core of a machine of this
# kind.  Progress goes to standard error, the table to standard output.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

missing=
command -v 7zz >/dev/null 2>&1 || missing="$missing 7zip"
command -v bsdtar >/dev/null 2>&1 || missing="$missing libarchive-tools"
command -v taskset >/dev/null 2>&1 || missing="$missing util-linux"
[ -x /usr/bin/time ] || missing="$missing time"
command -v python3 >/dev/null 2>&1 || missing="$missing python3"
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "run: installing$missing" >&2
    apt-get install -y $missing >/dev/null ||
      { apt-get update >/dev/null && apt-get install -y $missing >/dev/null; }
  else
    echo "run: please install$missing (apt-get install$missing)" >&2
    exit 1
  fi
fi

own_qelvo=yes
for a in "$@"; do
  [ "$a" = -q ] && own_qelvo=no
done
build=$root/build
if [ $own_qelvo = yes ] && [ ! -x "$build/qelvo" ]; then
  echo "run: building a Release qelvo in $build" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j8 --target qelvo >/dev/null
fi
ref=$build/bench/bench_ref_inflate
if [ ! -x "$ref" ] && [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --target bench_ref_inflate >/dev/null 2>&1 || true
fi
if [ ! -x "$ref" ]; then
  echo "run: no libdeflate reference (install libdeflate-dev, then" \
       "cmake --build build --target bench_ref_inflate)" >&2
  ref=
fi

exec python3 "$here/run.py" -q "$build/qelvo" -C "$here/corpus" -r "$ref" "$@"
