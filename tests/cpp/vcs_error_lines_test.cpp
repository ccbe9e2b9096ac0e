/*
 * Checks that git's fatal, error and conflict lines get a short "!" form and that other lines pass
 * through unchanged.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "plugins/vcs_git_plugin/error_lines.hpp"

using ql::plugins::vcs_git_plugin::normalize_error_line;

TEST(VcsErrorLines, FlagsFatalErrorAndConflictLinesOnly) {
  // The prefixes need their exact case and the blank after the colon. A conflict keeps what
  // follows its last " in ", which is why the modify/delete row ends as "1a2b3c4.".
  struct Row {
    std::string_view line, expected;
  } rows[] = {
      {"fatal: not a git repository (or any of the parent directories): .git",
       "!fatal:not a git repository (or any of the parent directories): .git"},
      {"error: failed to push some refs to 'origin'", "!error:failed to push some refs to 'origin'"},
      {"CONFLICT (content): Merge conflict in src/a.c", "!CONFLICT:src/a.c"},
      {"CONFLICT (modify/delete): docs/x in y deleted in HEAD and modified in 1a2b3c4.",
       "!CONFLICT:1a2b3c4."},
      {"CONFLICT", "!CONFLICT:"},
      {"CONFLICT  spaced  ", "!CONFLICT:spaced"},
      {"fatal:no space", "fatal:no space"},
      {"error:x", "error:x"},
      {"Fatal: capital", "Fatal: capital"},
      {"conflict in a.c", "conflict in a.c"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_error_line(row.line), row.expected) << row.line;
}
