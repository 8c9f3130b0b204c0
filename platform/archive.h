// Unpacking of downloaded zip archives into a folder (in place of the shell's own archive
// tool), refusing any entry that would land outside that folder.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace velloc::platform {

// Unpacks the zip file `archive` into the existing folder `dest`, creating sub-folders as the
// entries need them and replacing files that already exist. Entries keep their executable
// bits (set-id bits are dropped; the process umask applies). Before anything is written,
// every entry is checked; the whole archive is refused when one has an absolute name, a ".."
// component, a type other than file, folder or symbolic link, a symbolic link whose target
// is absolute or could resolve outside `dest`, or a path that passes through a link entry.
// Paths are taken literally: no character of either path has a special meaning.
// Blocking. Fails with "extracting {file name of archive} failed" over the reason, also when
// any write of an entry's data fails ("Write failed: No space left on device"). A failure
// after the checks leaves what was written so far in `dest`, the last file possibly cut
// short or padded to its size: the caller discards it.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace velloc::platform
