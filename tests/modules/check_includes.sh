#!/usr/bin/env bash
# Holds the includes of src/ to the module table src/modules.txt: a file in src/<m>/ may
# include "<m>/..." and "<n>/..." for each n that the table lists for m. Prints every
# include that breaks the table, and every module folder the table lacks; exits 1 then.
set -euo pipefail
src=${1:-$(dirname "$0")/../../src}
declare -A allowed
while IFS= read -r line; do
  [[ $line =~ ^([a-z_]+):(.*)$ ]] || continue
  allowed[${BASH_REMATCH[1]}]=" ${BASH_REMATCH[1]} ${BASH_REMATCH[2]} "
done <"$src/modules.txt"
bad=0
for dir in "$src"/*/; do
  mod=$(basename "$dir")
  if [[ -z ${allowed[$mod]:-} ]]; then
    echo "src/$mod: a module folder that src/modules.txt does not list"
    bad=1
    continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/^.*#include "([a-z_]+)\/.*$/\1/' <<<"$rest")
    if [[ ${allowed[$mod]} != *" $target "* ]]; then
      echo "src/$mod/$(basename "$file"):$line includes $target/ (src/modules.txt lets $mod include:$(tr -s " " <<<"${allowed[$mod]}" | sed "s/ $//"))"
      bad=1
    fi
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include "[a-z_]+/' "$dir"* || true)
done
if ((bad)); then
  echo "check_includes: includes that point the wrong way (see src/modules.txt)" >&2
  exit 1
fi
echo "check_includes: every include of src/ follows src/modules.txt"
