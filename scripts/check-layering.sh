#!/usr/bin/env bash
# Checks the subsystem graph of src/layers.txt, the one statement of it:
#   - every folder under src/ is a subsystem of the graph, and every
#     subsystem of the graph has its folder;
#   - a subsystem's include lines name only itself and what it may include
#     ("tarnfold/<subsystem>/..." and "Kite/..."), and no relative include
#     leaves the subsystem's folder ("../install/StagedTree.h");
#   - each subsystem's library links exactly what the graph lists
#     (target_link_libraries of tarnfold_<subsystem> in its CMakeLists.txt);
#   - docs/architecture.md holds the graph's lines as they are.
# The build enforces includes through each library's include folders too;
# this check names the offending line even when an include path leaks.
# Usage: check-layering.sh [ROOT] (default: the project's root).
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

graph=src/layers.txt
declare -A allowed=()
status=0
fail() {
  echo "layering: $*" >&2
  status=1
}

while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
  if [[ ! $line =~ ^([a-z]+):([A-Za-z ]*)$ ]]; then
    fail "$graph: not a graph line: $line"
    continue
  fi
  allowed[${BASH_REMATCH[1]}]=$(xargs <<<"${BASH_REMATCH[2]}")
done <"$graph"

for dir in src/*/; do
  sub=$(basename "$dir")
  [[ -v allowed[$sub] ]] || fail "src/$sub is not in $graph"
done
for sub in "${!allowed[@]}"; do
  [ -d "src/$sub" ] || fail "$graph names $sub, which has no folder src/$sub"
done

# The includes of one subsystem.
check_includes() {
  local sub="$1" hit file line text target name resolved
  local include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*)[">]'
  while IFS= read -r hit; do
    file=${hit%%:*}
    hit=${hit#*:}
    line=${hit%%:*}
    text=${hit#*:}
    [[ $text =~ $include_re ]] || continue
    target=${BASH_REMATCH[1]}
    if [[ $target =~ ^tarnfold/([A-Za-z_]+)/ ]] || [[ $target =~ ^(Kite)/ ]]; then
      name=${BASH_REMATCH[1]}
      if [ "$name" != "$sub" ] && [[ " ${allowed[$sub]} " != *" $name "* ]]; then
        fail "$file:$line: $sub includes $name"
      fi
    elif [[ $target == *..* ]]; then
      resolved=$(realpath -m --relative-to=. "$(dirname "$file")/$target")
      [[ $resolved == src/$sub/* ]] || fail "$file:$line: $sub includes $target, outside src/$sub"
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "src/$sub" || true)
}

# The subsystems that tarnfold_<sub> links, as graph names.
linked() {
  local sub="$1"
  tr '\n' ' ' <"src/$sub/CMakeLists.txt" |
    grep -oE "target_link_libraries\([[:space:]]*tarnfold_$sub[[:space:]][^)]*\)" |
    grep -oE '\b(tarnfold_[a-z_]+|kite_ipc)\b' | sed -E 's/^kite_ipc$/Kite/; s/^tarnfold_//; s/_(protocol|shared)$//' |
    grep -vxE "$sub|${sub}_protocol|warnings|wx" | sort -u | xargs
}

for sub in "${!allowed[@]}"; do
  [ -d "src/$sub" ] || continue
  check_includes "$sub"
  want=$(tr ' ' '\n' <<<"${allowed[$sub]}" | sort -u | xargs)
  if [ ! -f "src/$sub/CMakeLists.txt" ]; then
    fail "src/$sub has no CMakeLists.txt"
  elif [ "$(linked "$sub")" != "$want" ]; then
    fail "src/$sub/CMakeLists.txt: tarnfold_$sub links '$(linked "$sub")', $graph says '$want'"
  fi
done

while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
  grep -qxF "$line" docs/architecture.md || fail "docs/architecture.md lacks the graph line '$line'"
done <"$graph"

[ $status -eq 0 ] && echo "layering: ok"
exit $status
