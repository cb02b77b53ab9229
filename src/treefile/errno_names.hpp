// FreeBSD's error names (EPERM, EIO, ...) and this system's numbers for them, for the
// tree file's @fails(ERRNAME) values.
#pragma once

#include <optional>
#include <string_view>

namespace kelvo::treefile {

// This system's number for a FreeBSD error name; nullopt for names it does not have.
std::optional<int> errno_from_name(std::string_view name);
// The name of an error number, or nullptr if it has none in the list.
const char *errno_name(int error);

}  // namespace kelvo::treefile
