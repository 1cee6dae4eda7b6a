/*
 * Renders a target by testing the variant's alternatives in turn; whatever is neither bookmark nor
 * change prints as EmptyRoot.
 */
#include "client/repo_target.h"

#include "client/error.h"

namespace tulv::client {

std::string RepoTarget::debug_string() const {
  if (const auto* b = std::get_if<Bookmark>(&value)) return "Bookmark(" + quoted(b->name) + ")";
  if (const auto* c = std::get_if<Change>(&value)) return "Change(" + c->id.debug_string() + ")";
  return "EmptyRoot";
}

}  // namespace tulv::client
