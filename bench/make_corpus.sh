#!/bin/sh
# Build the benchmark corpus (see make_corpus.py for what it holds).
#
#   bench/make_corpus.sh [OUTDIR] [-j JOBS] [--only LIST] [--no-methods]
#                                    OUTDIR defaults to bench/corpus
#
# Besides the deflated and stored archives it writes those of the other
# methods and of encryption (see make_corpus.py); the zstd ones only where
# the zstd command is installed (Debian package zstd).
# Needs Python 3 and 7-Zip (Debian package 7zip, command 7zz); bench/run.sh
# also needs bsdtar (libarchive-tools).  Run as root, this installs the
# missing packages; otherwise it names them.  About 1.1 GB of trees and
# 1.6 GB of archives; a few minutes on one machine of this kind.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=$here/corpus
case ${1-} in
  ''|-*) ;;
  *) out=$1; shift ;;
esac

missing=
command -v 7zz >/dev/null 2>&1 || missing="$missing 7zip"
command -v bsdtar >/dev/null 2>&1 || missing="$missing libarchive-tools"
command -v python3 >/dev/null 2>&1 || missing="$missing python3"
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "make_corpus: installing$missing"
    apt-get install -y $missing >/dev/null ||
      { apt-get update >/dev/null && apt-get install -y $missing >/dev/null; }
  else
    echo "make_corpus: please install$missing (apt-get install$missing)" >&2
    exit 1
  fi
fi

exec python3 "$here/make_corpus.py" "$out" "$@"
