// A snapshot of a file tree and the difference of two, for tests that check
// what a sync left behind.
//
//   EXPECT_EQ(TreeDiff(SnapshotTree(target, {"App.ini"}), SnapshotTree(master)), "");
//
// The diff names files, one per line ("missing a", "differs b", "extra c"), so
// a failure does not print their contents.
#pragma once

#include <map>
#include <set>
#include <string>

namespace morvex::testing {

// Relative path ("/" between components) -> content, for every regular file
// below root; symbolic links are not followed and not listed. Names in skip
// (relative paths) are left out. A missing root gives an empty snapshot.
using TreeSnapshot = std::map<std::string, std::string>;
[[nodiscard]] TreeSnapshot SnapshotTree(const std::string& root,
                                        const std::set<std::string>& skip = {});

// "" when equal; otherwise one line per name that is missing from actual,
// differs in content, or is extra in actual.
[[nodiscard]] std::string TreeDiff(const TreeSnapshot& actual, const TreeSnapshot& expected);

}  // namespace morvex::testing
