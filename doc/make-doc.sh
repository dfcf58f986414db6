#!/bin/sh
# Renders qelvo.doc, the plain-text form of the two manual pages, from their
# roff sources: qelvo.1 then tesquil.1, 78 columns, no hyphenation, no
# overstriking, one continuous page each, so the text is the same on every
# run and machine with the same groff.
#   doc/make-doc.sh            rewrite qelvo.doc
#   doc/make-doc.sh --check    fail when qelvo.doc is not what the pages give
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
command -v groff >/dev/null || { echo "make-doc.sh: groff not found (Debian: groff-base)" >&2; exit 2; }

render() {
  LC_ALL=C groff -man -Tascii -ww -rLL=78n -rHY=0 -rcR=1 -P-cbou "$1"
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
{ render "$root/doc/qelvo.1"; render "$root/doc/tesquil.1"; } >"$out"

if [ "${1:-}" = --check ]; then
  if ! cmp -s "$out" "$root/qelvo.doc"; then
    echo "qelvo.doc is out of date with doc/qelvo.1 and doc/tesquil.1: run doc/make-doc.sh" >&2
    diff -u "$root/qelvo.doc" "$out" | head -40 >&2 || true
    exit 1
  fi
else
  cp "$out" "$root/qelvo.doc"
fi
