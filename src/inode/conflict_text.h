#pragma once

// The text a conflicted file reads as: every side of the conflict merged line by line, with the
// regions where the sides disagree written out whole between conflict markers.
//
// The terms are taken in merge order (side 1, base 1, side 2, base 2, ..., side n+1). Regions
// where every term has the same lines are copied once; elsewhere a region resolves to one
// content when the sides' changes do not collide (a change made by one side only, or the same
// change made by every side that changed it), and becomes a conflict region otherwise. Conflict
// regions are written in the snapshot style:
//
//   <<<<<<< conflict 1 of 1
//   +++++++ side #1
//   ...side 1's lines
//   ------- base
//   ...base 1's lines
//   +++++++ side #2
//   ...side 2's lines
//   >>>>>>> conflict 1 of 1 ends
//
// Markers are at least 7 characters and 4 longer than the longest marker-like line of the
// content, so no line of the content can be mistaken for one; marker lines end with a carriage
// return and line feed only when every term's first line does. A conflict region holding a term
// that lacks a final line feed gives each such term's label " (no terminating newline)", ends
// every term of the region with a line ending, and leaves the end marker, the text's last line,
// without one.
//
// Pure function; safe from any thread.

#include <expected>
#include <span>
#include <string>

#include "storage/fs_error.h"

namespace tulv::inode {

// The merged text of sides S1 ... Sn+1 over bases B1 ... Bn (whole contents, in the service's
// order). Fails, without rendering anything, when the shape is not one side more than bases.
std::expected<std::string, storage::FsError> render_conflict_text(
    std::span<const std::string> sides, std::span<const std::string> bases);

}  // namespace tulv::inode
