#!/bin/sh
# The quick start's demo from a checkout that its user cannot write: the
# sample and the demo copied into a read-only folder, run as a user other
# than root when the test runs as root (root writes read-only files), and
# the sample left as it was.
# Usage: tests/demo_test.sh SOURCE-DIR PATH-TO-TAGRUN
set -eu
source_dir=$1
tool=$2
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
mkdir "$work/checkout" "$work/checkout/bin"
cp -r "$source_dir/sample" "$work/checkout/"
cp "$tool" "$work/checkout/bin/tagrun"
chmod -R a-w "$work/checkout"
chmod a+rx "$work" "$work/checkout" "$work/checkout/bin"

run='cd "$1" && sample/demo.sh bin/tagrun'
if [ "$(id -u)" -eq 0 ]; then
  if ! command -v setpriv > /dev/null; then
    echo "setpriv is missing: cannot run the demo as another user" >&2
    exit 77
  fi
  output=$(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
    sh -c "$run" sh "$work/checkout")
else
  output=$(sh -c "$run" sh "$work/checkout")
fi
printf '%s\n' "$output"
cmp "$source_dir/sample/values.bin" "$work/checkout/sample/values.bin"
printf '%s\n' "$output" | grep -qx 'found 1000 at location 15 '
printf '%s\n' "$output" | grep -qx 'to: 5005 '
printf '%s\n' "$output" | grep -qx '    62: ed -> 8d'
