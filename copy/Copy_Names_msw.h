#ifndef TAMO_COPY_NAMES_MSW_H
#define TAMO_COPY_NAMES_MSW_H

// The Windows copy's names in the system's wide characters: the destination's parts, and
// the temporaries' names (Copy_Names.h) as the system lists and takes them.

#include <string>

namespace copy_msw {

// Whether `path` begins with a drive letter and colon ("E:").
bool startsWithDriveId(const std::wstring& path);

// Splits the destination into its folder (empty for the current directory, otherwise
// ending in a separator) and the file's name; false when the name is unusable.
bool splitDestination(std::wstring destination, std::wstring& folder, std::wstring& name);

// A listed name in plain ASCII, as every temporary's name is; false for any other.
bool asciiName(const std::wstring& listed, std::string& name);
// An ASCII name (a temporary's) in wide characters.
std::wstring wideName(const std::string& name);

} // namespace copy_msw

#endif
