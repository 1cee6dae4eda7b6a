/*
 * Holds the built-in ignore rules as one raw literal and hands out a view of it without copying.
 * Backslashes such as those in `\#*#` reach the rules text as written. The text starts directly
 * after the opening delimiter, and the line break before the closing one is its final newline, so
 * moving either delimiter changes the bytes served.
 */
#include "data/default_ignore_rules.h"

namespace tulv::data {

namespace {

// Kept as one raw literal so the bytes in the source are the bytes served.
constexpr std::string_view kDefaultIgnoreRules =
    R"rules(# Tulv ignore rules. Files matching these patterns are kept in local
# ephemeral storage: no blob upload, no tree mutation, no ref update.
# Edit this file to customize. Regenerate defaults with:
#   tulv dump-default-tulvignore > ~/.config/tulv/.tulvignore

# .tulvignore files are configuration, never themselves ignored.
!.tulvignore

# Vim swap, backup, undo
*.swp
*.swo
*.swn
*~
.*.sw[a-p]

# Emacs auto-save, lock, backup
\#*#
.\#*
*.elc
.emacs.desktop
.emacs.desktop.lock

# JetBrains — per-user workspace files only (project .idea/ is often committed)
*.iws
.idea/workspace.xml
.idea/tasks.xml
.idea/shelf/
.idea/httpRequests/

# VS Code — crash reports and ephemeral state
*.vsix
.vscode/.ropeproject/
.vscode-server/

# Sublime Text workspace files (project files are often committed)
*.sublime-workspace

# Zed editor
.zed/settings.local.json

# macOS metadata
.DS_Store
.AppleDouble
.LSOverride
._*
.Spotlight-V100
.Trashes
.fseventsd

# Windows metadata
Thumbs.db
ehthumbs.db
Desktop.ini
$RECYCLE.BIN/

# Linux
.Trash-*

# Direnv, nix-direnv
.direnv/

# Version control internals (nested repos)
.hg/

# Core dumps
core
core.[0-9]*
)rules";

}  // namespace

// `CoreOptions::ignore_rules` copies the view into a string of its own, so replacing the rules
// there leaves this text untouched.
std::string_view default_ignore_rules() { return kDefaultIgnoreRules; }

}  // namespace tulv::data
