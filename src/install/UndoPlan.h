// BuildUndoPlan: the reverse of an install's plan, made before the plan is
// committed, for an install that may have to be undone (a health-checked
// release whose new client does not confirm that it started).
//
// Every live file that the plan replaces or removes is kept under a name
// of its own (".tarnfold-kept-<n>", a hard link, so no byte is copied and
// the disk held is at most the replaced files) in the nearest folder of it
// that the plan does not remove. The undo plan is then, step by step in
// the reverse order of the install's plan:
// - a replaced file: its kept name renamed back over the new file;
// - a new file: removed; a new folder: everything below it removed, files
//   first, then the folders deepest first;
// - a removed file: its kept name renamed back; a removed folder: made
//   again with its old permissions (before its files come back);
// - a permission change: the old permissions set again;
// and last the old version record, when there is one. Every step is one of
// the journal's idempotent steps, so the undo plan is carried out by the
// same replay, with the same guarantees, as the install's plan.
//
// Reads the live tree (lstat, the staged folders' contents): call it after
// every draft is written and before the commit. Install thread.
#pragma once

#include "InstallJournal.h"

#include <string>
#include <utility>
#include <vector>

namespace tarnfold
{

// The prefix of a kept file's name.
inline constexpr char KEPT_PREFIX[] = ".tarnfold-kept-";

struct SUndoPlan
{
    std::vector<CInstallJournal::SOp> steps;
    // The live files to keep before the commit: (live path, kept path).
    std::vector<std::pair<std::string, std::string>> keeps;
    // False when a change cannot be undone (a live entry that is neither a
    // file, a link nor a folder): then no undo is offered.
    bool complete = true;
};

// plan: the install's plan (its version record is passed over);
// oldVersion: the version to record back, empty for none.
SUndoPlan BuildUndoPlan(const std::vector<CInstallJournal::SOp>& plan,
                        const std::string& oldVersion);

// True when path names a kept file (what a confirmation frees).
bool IsKeptPath(const std::string& path);

// Makes every kept name of undo (a hard link; a stale one there is replaced).
// False when one cannot be made: then the install cannot be undone.
bool MakeKeptFiles(const SUndoPlan& undo);

} // namespace tarnfold
