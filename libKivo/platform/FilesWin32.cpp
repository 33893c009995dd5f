// Whole files on Windows, through the C runtime's descriptors. A file's
// access rights live in its access list, inherited from its folder; they
// are not checked here, so a private file is as private as its folder.
#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace Kivo {

FileStatus ReadWholeFile(const char* path, bool, uint8* data, uint32 capacity, uint32* length) {
    int file = _open(path, _O_RDONLY | _O_BINARY);
    if (file < 0)
        return FileStatus::Unreadable;
    FileStatus result = FileStatus::Ok;
    uint32 done = 0;
    while (result == FileStatus::Ok) {
        int got = _read(file, data + done, capacity - done);
        if (got < 0)
            result = FileStatus::Unreadable;
        else if (got == 0)
            break;
        else if ((done += uint32(got)) == capacity)
            result = FileStatus::Unreadable; // larger than the buffer
    }
    _close(file);
    if (result == FileStatus::Ok)
        *length = done;
    return result;
}

FileStatus WriteNewFile(const char* path, bool, const uint8* data, uint32 length) {
    int file = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (file < 0)
        return errno == EEXIST ? FileStatus::Exists : FileStatus::Unwritable;
    bool ok = true;
    uint32 done = 0;
    while (ok && done < length) {
        int put = _write(file, data + done, length - done);
        if (put <= 0)
            ok = false;
        else
            done += uint32(put);
    }
    ok = _commit(file) == 0 && ok;
    ok = _close(file) == 0 && ok;
    if (!ok) {
        _unlink(path);
        return FileStatus::Unwritable;
    }
    return FileStatus::Ok;
}

} // namespace Kivo
