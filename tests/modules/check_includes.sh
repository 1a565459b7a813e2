#!/usr/bin/env bash
# Holds src/ to the module table src/modules.txt: a file anywhere under src/<m>/ may
# include "<m>/..." and "<n>/..." for each n that the table lists for m, and may declare
# ahead (class X; struct X;) only types that m itself or such an n defines. The table
# itself must name only module folders and have no cycle. Prints every break of that and
# every module folder the table lacks; exits 1 then.
#   tests/modules/check_includes.sh [src folder]
set -euo pipefail
src=${1:-$(dirname "$0")/../../src}
declare -A allowed
while IFS= read -r line; do
  [[ $line =~ ^([a-z_]+):(.*)$ ]] || continue
  allowed[${BASH_REMATCH[1]}]=" ${BASH_REMATCH[1]} $(tr -s ' ' <<<"${BASH_REMATCH[2]}" | sed 's/^ //; s/ $//') "
done <"$src/modules.txt"
bad=0
say() { echo "$*"; bad=1; }

# The table: every arrow to a listed module, and no module reaching itself through others.
for m in "${!allowed[@]}"; do
  for n in ${allowed[$m]}; do
    [[ -n ${allowed[$n]:-} ]] || say "src/modules.txt: $m lists $n, which is no module of the table"
  done
done
declare -A state  # 1 on the path being walked, 2 done
walk() {  # module, path so far
  local m=$1 n
  state[$m]=1
  for n in ${allowed[$m]}; do
    [[ $n == "$m" || -z ${allowed[$n]:-} ]] && continue
    if [[ ${state[$n]:-0} == 1 ]]; then
      say "src/modules.txt: a cycle: $2 $n"
    elif [[ ${state[$n]:-0} == 0 ]]; then
      walk "$n" "$2 $n"
    fi
  done
  state[$m]=2
}
for m in $(printf '%s\n' "${!allowed[@]}" | sort); do
  [[ ${state[$m]:-0} == 0 ]] && walk "$m" "$m"
done

# grep into the file $hits, in this shell, so that an error of its own (exit 2, not the
# exit 1 of finding nothing) ends the check.
hits=$(mktemp)
trap 'rm -f "$hits"' EXIT
search() {
  local rc=0
  grep -rHnE --include='*.h' --include='*.cpp' "$@" >"$hits" || rc=$?
  ((rc <= 1)) || { echo "check_includes: grep failed ($rc) on $*" >&2; exit 2; }
}

# Which modules define each type: "Name module" lines.
defs=""
for dir in "$src"/*/; do
  mod=$(basename "$dir")
  search '^[[:space:]]*(class|struct)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*([[:space:]]+final)?[[:space:]]*(:[^:]|\{|$)' "$dir"
  defs+=$(sed -E 's/^[^:]*:[0-9]+:[[:space:]]*(class|struct)[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*$/\2/' "$hits" |
    sed "s/\$/ $mod/")$'\n'
done

for dir in "$src"/*/; do
  mod=$(basename "$dir")
  if [[ -z ${allowed[$mod]:-} ]]; then
    say "src/$mod: a module folder that src/modules.txt does not list"
    continue
  fi
  search '^[[:space:]]*#[[:space:]]*include "[a-z_]+/' "$dir"
  while IFS= read -r hit; do
    [[ -n $hit ]] || continue
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/^.*#[[:space:]]*include "([a-z_]+)\/.*$/\1/' <<<"$rest")
    if [[ ${allowed[$mod]} != *" $target "* ]]; then
      say "${file#"$src"/}:$line includes $target/ (src/modules.txt lets $mod include:$(sed 's/ $//' <<<"${allowed[$mod]}"))"
    fi
  done <"$hits"
  # A type declared ahead is one the module may name: defined in a module it may include
  # (or by no module of src/: a library's own type).
  search '^[[:space:]]*(class|struct)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*;' "$dir"
  while IFS= read -r hit; do
    [[ -n $hit ]] || continue
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    name=$(sed -E 's/^[0-9]+:[[:space:]]*(class|struct)[[:space:]]+([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*;.*$/\2/' <<<"$rest")
    owners=$(awk -v n="$name" '$1 == n { print $2 }' <<<"$defs")
    [[ -n $owners ]] || continue
    ok=0
    for o in $owners; do [[ ${allowed[$mod]} == *" $o "* ]] && ok=1; done
    ((ok)) || say "${file#"$src"/}:$line declares $name ahead, which $(tr '\n' ' ' <<<"$owners" | sed 's/ $//') defines (src/modules.txt lets $mod include:$(sed 's/ $//' <<<"${allowed[$mod]}"))"
  done <"$hits"
done
if ((bad)); then
  echo "check_includes: the code or the table breaks the module table (see src/modules.txt)" >&2
  exit 1
fi
echo "check_includes: every include and forward declaration of src/ follows src/modules.txt, which has no cycle"
