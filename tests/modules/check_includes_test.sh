#!/usr/bin/env bash
# The module check itself, on small trees: a clean one passes, and each way of breaking the
# table is caught, with the line that says where.
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check_includes.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# base <- net <- lane: lane may use both, net only base.
tree() {
  rm -rf "$tmp/src" && mkdir -p "$tmp/src/base" "$tmp/src/net/http" "$tmp/src/lane"
  printf 'base:\nnet: base\nlane: net base\n' >"$tmp/src/modules.txt"
  printf 'struct Error {\n  int code;\n};\n' >"$tmp/src/base/error.h"
  printf '#include "base/error.h"\nclass Client final : public Base {\n};\n' >"$tmp/src/net/http/client.h"
  printf '#include "net/http/client.h"\n#include "base/error.h"\nclass Lane {\n};\nclass Client;\n' >"$tmp/src/lane/lane.h"
}
# case name | what breaks the tree | a line the check must print
cases=(
  'clean||'
  'include from a subfolder|printf "#include \"lane/lane.h\"\n" >>"$tmp/src/net/http/client.h"|net/http/client.h:4 includes lane/'
  'forward declaration that reaches up|printf "class Lane;\n" >>"$tmp/src/net/http/client.h"|net/http/client.h:4 declares Lane ahead, which lane defines'
  'cycle in the table|sed -i "s/^base:.*/base: lane/" "$tmp/src/modules.txt"|a cycle: base lane'
  'arrow to no module|sed -i "s/^lane: net base/lane: net base ui/" "$tmp/src/modules.txt"|lane lists ui, which is no module'
  'folder the table lacks|mkdir "$tmp/src/ui" && : >"$tmp/src/ui/x.h"|src/ui: a module folder'
  'grep that fails|mkdir -p "$tmp/bin" && printf "#!/bin/sh\nexit 2\n" >"$tmp/bin/grep" && chmod 755 "$tmp/bin/grep"|grep failed (2)'
)
for c in "${cases[@]}"; do
  IFS='|' read -r name breaks want <<<"$c"
  tree
  [ -z "$breaks" ] || eval "$breaks"
  rc=0
  out=$(PATH="$tmp/bin:$PATH" bash "$check" "$tmp/src" 2>&1) || rc=$?
  rm -rf "$tmp/bin"
  if [ -z "$want" ]; then
    [ "$rc" -eq 0 ] || { echo "FAIL: $name: status $rc: $out"; failures=$((failures + 1)); }
  elif [ "$rc" -eq 0 ] || ! grep -qF -- "$want" <<<"$out"; then
    echo "FAIL: $name: status $rc, want a line with '$want': $out"; failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "check_includes_test: ok"
exit "$failures"
