#!/usr/bin/env bash
# Feeds scripts/check-layering.sh copies of the project's tree, each broken
# in one way, and expects it to fail naming the break; the unbroken copy
# must pass. Usage: check-layering-test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/layering-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

# name | how the copy is broken | what the check must say
cases=(
  "clean tree|:|layering: ok"
  "include of a higher subsystem|echo '#include \"tarnfold/app/UpdaterApp.h\"' >>src/model/Settings.cpp|model includes app"
  "include of a subsystem outside the graph|echo '#include \"tarnfold/install/Install.h\"' >>src/link/UpdateClient.cpp|link includes install"
  "Kite outside the link|echo '#include \"Kite/IPC/X.h\"' >>src/core/Log.cpp|core includes Kite"
  "relative include out of the subsystem|echo '#include \"../install/StagedTree.h\"' >>src/transfer/Download.cpp|outside src/transfer"
  "relative include out of src|echo '#include \"../../include/Kite/IPC/X.h\"' >>src/model/Settings.cpp|outside src/model"
  "folder not in the graph|mkdir src/extra && echo x >src/extra/X.cpp|src/extra is not in src/layers.txt"
  "graph entry without a folder|echo 'extra: core' >>src/layers.txt|names extra, which has no folder"
  "library links less than the graph|sed -i 's/tarnfold_link tarnfold_model/tarnfold_link/' src/app/CMakeLists.txt|tarnfold_app links"
  "library links more than the graph|sed -i 's/PUBLIC tarnfold_core/PUBLIC tarnfold_link tarnfold_core/' src/model/CMakeLists.txt|tarnfold_model links"
  "graph differs from the document|sed -i 's/^publish: core model$/publish: core/' src/layers.txt|lacks the graph line 'publish: core'"
  "malformed graph line|echo 'app core' >>src/layers.txt|not a graph line"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name break expected <<<"$entry"
  copy="$work/copy"
  rm -rf "$copy"
  mkdir -p "$copy/scripts" "$copy/docs"
  cp -r "$source_dir/src" "$copy/"
  cp "$source_dir/docs/architecture.md" "$copy/docs/"
  cp "$source_dir/scripts/check-layering.sh" "$copy/scripts/"
  (cd "$copy" && eval "$break")
  status=0
  output=$(bash "$copy/scripts/check-layering.sh" "$copy" 2>&1) || status=$?
  if [ "$expected" = "layering: ok" ]; then
    want_status=0
  else
    want_status=1
  fi
  if [ $status -ne $want_status ] || [[ $output != *"$expected"* ]]; then
    echo "FAIL: $name: exit $status (expected $want_status), output:" >&2
    echo "$output" >&2
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
done
[ $failures -eq 0 ]
