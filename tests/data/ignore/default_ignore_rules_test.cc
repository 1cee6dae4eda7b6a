/*
 * Compares the built-in ignore rules with an expected list, first by total size and then line by
 * line, so that a mismatch points at the entry that differs. The text is split on line feeds
 * alone, which keeps blank lines as empty entries and any carriage return as part of its line.
 */
#include "data/default_ignore_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulv::data {
namespace {

// The expected text, one entry per line, so that a difference shows the line it is on.
const std::vector<std::string> kExpectedLines = {
    "# Tulv ignore rules. Files matching these patterns are kept in local",
    "# ephemeral storage: no blob upload, no tree mutation, no ref update.",
    "# Edit this file to customize. Regenerate defaults with:",
    "#   tulv dump-default-tulvignore > ~/.config/tulv/.tulvignore",
    "",
    "# .tulvignore files are configuration, never themselves ignored.",
    "!.tulvignore",
    "",
    "# Vim swap, backup, undo",
    "*.swp",
    "*.swo",
    "*.swn",
    "*~",
    ".*.sw[a-p]",
    "",
    "# Emacs auto-save, lock, backup",
    "\\#*#",
    ".\\#*",
    "*.elc",
    ".emacs.desktop",
    ".emacs.desktop.lock",
    "",
    "# JetBrains \u2014 per-user workspace files only (project .idea/ is often committed)",
    "*.iws",
    ".idea/workspace.xml",
    ".idea/tasks.xml",
    ".idea/shelf/",
    ".idea/httpRequests/",
    "",
    "# VS Code \u2014 crash reports and ephemeral state",
    "*.vsix",
    ".vscode/.ropeproject/",
    ".vscode-server/",
    "",
    "# Sublime Text workspace files (project files are often committed)",
    "*.sublime-workspace",
    "",
    "# Zed editor",
    ".zed/settings.local.json",
    "",
    "# macOS metadata",
    ".DS_Store",
    ".AppleDouble",
    ".LSOverride",
    "._*",
    ".Spotlight-V100",
    ".Trashes",
    ".fseventsd",
    "",
    "# Windows metadata",
    "Thumbs.db",
    "ehthumbs.db",
    "Desktop.ini",
    "$RECYCLE.BIN/",
    "",
    "# Linux",
    ".Trash-*",
    "",
    "# Direnv, nix-direnv",
    ".direnv/",
    "",
    "# Version control internals (nested repos)",
    ".hg/",
    "",
    "# Core dumps",
    "core",
    "core.[0-9]*",
};

TEST(DefaultIgnoreRules, IsTheBuiltInTextByteForByte) {
  const std::string_view text = default_ignore_rules();
  EXPECT_EQ(text.size(), 1148u);

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Has to abort: with npos, end + 1 would wrap round to 0 and the loop would start over without
    // end.
    ASSERT_NE(end, std::string_view::npos) << "the text must end with a line feed";
    // The line feed is left out, so "a\n\nb\n" would give "a", "" and "b", with no extra empty
    // entry after the last one.
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Equal counts are required before the loop, which indexes both vectors with the same i.
  ASSERT_EQ(lines.size(), kExpectedLines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], kExpectedLines[i]) << "line " << i + 1;
  }
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
}

}  // namespace
}  // namespace tulv::data
