#!/bin/sh
# Time qelvo against single-threaded peers on the corpus of make_corpus.sh
# and print tables (Markdown) of MB/s, ratios, speedups and peak RSS.
#
#   bench/run.sh [options]
#     -a LIST    archives, comma-separated (default: all ten, mixed,mixed-7z,
#                text,text-7z,small,small-7z,big,big-7z,stored,stored-7z);
#                by name only: mixed-crypt and mixed-aes (encrypted, each
#                paired round by round with mixed-7z) and T-deflate64,
#                T-bzip2, T-lzma, T-xz, T-zstd for T = mixed, text, and
#                big-deflate64 (one member decoded in chunks), big-bzip2,
#                big-xz (one member decoded by blocks)
#     -m LIST    modes (default test,pipe,extract)
#     -R LIST    rows (default one,ref,lib,threads,scale):
#                  one      qelvo pinned to one core, QELVO_THREADS=1, and
#                           the peers (pinned to the same core)
#                  ref      the libdeflate reference against one-core -t
#                  lib      the method's own decoder (bzip2 -dc, xz -dc,
#                           zstd -dc) on the members' data, against
#                           one-core -t (archives of those methods)
#                  threads  qelvo with its default threads on the cores of
#                           -P, against the same one-core peers
#                  scale    QELVO_THREADS=1,2,4,8,16 and the default on the
#                           cores of -P (test and extract, archives of -s)
#     -n PAIRS   rounds, each running every program of a mode once
#                (default 5)
#     -q QELVO   the binary to time (default build/qelvo, built Release if
#                missing)
#     -C DIR     the corpus (default bench/corpus)
#     -c CORE    the core the one-core runs are pinned to (default the last
#                one this process may use)
#     -P CPUS    the cores of the threaded runs, as taskset takes them
#                (0-7,12); default every core this process may use
#     -s LIST    archives of the scaling table (default mixed,mixed-7z,text,
#                text-7z,small,small-7z, the encrypted and the other
#                methods' archives; only those also in -a run)
#     -t LIST    thread counts of the scaling table (default 1,2,4,8,16; 1
#                is always run, the default count is added)
#     --thread-cap N  the most threads the binary takes by default (8), for
#                the label of the default rows
#     -d DIR     where to extract, on tmpfs (default /dev/shm)
#     -r REF     the libdeflate reference program (default
#                build/bench/bench_ref_inflate, built if libdeflate is
#                installed); -r '' leaves the reference rows out
#     --quick    a check of the threaded rows in a minute or two: -a
#                mixed,small -R one,threads,scale -n 1 unless those options
#                are given
#     --csv FILE every single run's time, peak RSS and CPU time
#     --password PW  the password of the encrypted archives (make_corpus's)
#     --password-by pty|fd  how qelvo gets it: typed at its prompt on a
#                pseudo-terminal, or QELVO_PASSWORD_FD (default: pty for
#                the traditional cipher, fd for AES)
#
# A qelvo run that skips members (a method or cipher this build does not
# decode) shows "skipped N" and is not timed again.
#
# The default run takes some 10 to 12 minutes on a machine of this kind.
# Progress goes to standard error, the tables to standard output.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

missing=
command -v 7zz >/dev/null 2>&1 || missing="$missing 7zip"
command -v bsdtar >/dev/null 2>&1 || missing="$missing libarchive-tools"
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
