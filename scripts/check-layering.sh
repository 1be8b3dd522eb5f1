#!/usr/bin/env bash
# Fails when a subsystem includes a header of a subsystem above it. The
# graph (a subsystem may include itself and what is listed):
#   core <- model <- {install, link} <- transfer <- app
# The build enforces the same through each library's include folders; this
# check names the offending line even when an include path leaks.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [core]="core"
  [model]="core model"
  [install]="core model install"
  [link]="core model link Kite"
  [transfer]="core model install link transfer"
  [app]="core model install link transfer app"
)

status=0
for sub in "${!allowed[@]}"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's@.*#include "(tarnfold/)?([A-Za-z]+)/.*@\2@' <<<"${rest#*:}")
    if [[ " ${allowed[$sub]} " != *" $target "* ]]; then
      echo "layering: $file:$line: $sub includes $target" >&2
      status=1
    fi
  done < <(grep -rnE '#include "(tarnfold/[a-z]+|Kite)/' "src/$sub" || true)
done
[ $status -eq 0 ] && echo "layering: ok"
exit $status
