// Matching a buffer's format string against a declared element type.
#pragma once

#include "view.hpp"

namespace qb {

// Checks that `format` (buffer-protocol notation; null means "B") describes elements of
// `type`. Throws Raised with a ValueError naming the first mismatch.
void match_format(const char *format, const TypeInfo &type, bool readonly);

}  // namespace qb
