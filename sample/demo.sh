#!/bin/sh
# Runs tagrun on a copy of the bundled sample, in a temporary folder: find
# mode, then rewrite mode, and lists the bytes that changed. tagrun opens
# its file for reading and writing in both modes, so the demo never opens
# the sample itself, and runs from a checkout that the user cannot write.
# Usage: sample/demo.sh [PATH-TO-TAGRUN]
set -eu
tagrun=${1:-build/tagrun}
sample=$(dirname "$0")/values.bin

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/values.bin
cp "$sample" "$copy"
# A copy of a read-only sample is read-only too.
chmod u+w "$copy"

echo "== find mode on a copy: $tagrun COPY 1000"
"$tagrun" "$copy" 1000

echo
echo "== rewrite mode on the copy: $tagrun COPY 1000 5000"
"$tagrun" "$copy" 1000 5000

echo
echo "== bytes changed (offset: before -> after, in hex)"
cmp -l "$sample" "$copy" | while read -r offset before after; do
  printf '%6d: %02x -> %02x\n' "$((offset - 1))" "0$before" "0$after"
done
