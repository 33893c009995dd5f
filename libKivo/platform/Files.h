// Whole small files, for the key files of the secure mode: read one, with
// a check that nobody else may access it where the system keeps such
// rights, and create one that never replaces an existing file. One backend
// per platform, chosen by the build, like the rest of this folder.
#ifndef KIVO_FILES_H
#define KIVO_FILES_H

#include "Kivo.h"

namespace Kivo {

enum class FileStatus : uint8 {
    Ok,
    Unreadable,  // cannot be opened or read, or is larger than the buffer
    Exposed,     // a private file that its group or others may access
    Exists,      // a file to create is there already
    Unwritable,  // cannot be created or written
};

// Reads the whole file into data[capacity]; *length gets its size, which
// must be less than capacity (a larger file is Unreadable). With
// mustBePrivate, a file that others may access is refused (POSIX: any
// group or other permission bit; Windows keeps such rights in access lists,
// which are not checked: the file's folder decides).
FileStatus ReadWholeFile(const char* path, bool mustBePrivate, uint8* data, uint32 capacity, uint32* length);
// Creates a new file with the bytes, readable and writable by its owner
// alone when isPrivate (POSIX mode 0600; 0644 otherwise). A file left half
// written by a failure is removed.
FileStatus WriteNewFile(const char* path, bool isPrivate, const uint8* data, uint32 length);

} // namespace Kivo

#endif
