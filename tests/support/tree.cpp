/*
 * Reads a tree into a map from relative path to content and compares two such maps, so times and
 * modes play no part.
 */
#include "tests/support/tree.h"

#include <filesystem>

#include "tests/support/sandbox.h"

namespace morvex::testing {

namespace fs = std::filesystem;

TreeSnapshot SnapshotTree(const std::string& root, const std::set<std::string>& skip) {
  TreeSnapshot out;
  const fs::path top = U8Path(root);
  if (!fs::exists(top)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    // is_regular_file follows links, so a link to a file would pass without the first test.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    std::string rel = U8String(fs::relative(entry.path(), top));
    if (skip.contains(rel)) continue;
    out[rel] = ReadFile(U8String(entry.path()));
  }
  return out;
}

std::string TreeDiff(const TreeSnapshot& actual, const TreeSnapshot& expected) {
  std::string out;
  for (const auto& [name, content] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      out += "missing " + name + "\n";
    } else if (it->second != content) {
      out += "differs " + name + "\n";
    }
  }
  // Names only actual has escape the first loop: {a, c} against {a, b} gives "missing b", then
  // "extra c".
  for (const auto& [name, content] : actual)
    if (!expected.contains(name)) out += "extra " + name + "\n";
  return out;
}

}  // namespace morvex::testing
