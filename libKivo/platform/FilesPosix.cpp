// Whole files on POSIX systems: open, then check the permissions of what
// was opened (fstat), so that the file checked is the file read.
#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kivo {

FileStatus ReadWholeFile(const char* path, bool mustBePrivate, uint8* data, uint32 capacity, uint32* length) {
    int file;
    do
        file = open(path, O_RDONLY | O_CLOEXEC);
    while (file < 0 && errno == EINTR);
    if (file < 0)
        return FileStatus::Unreadable;
    struct stat status;
    FileStatus result = FileStatus::Ok;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || uint64_t(status.st_size) >= capacity)
        result = FileStatus::Unreadable;
    else if (mustBePrivate && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        result = FileStatus::Exposed;
    uint32 done = 0;
    while (result == FileStatus::Ok) {
        ssize_t got = read(file, data + done, capacity - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            result = FileStatus::Unreadable;
        else if (got == 0)
            break;
        else if ((done += uint32(got)) == capacity)
            result = FileStatus::Unreadable; // grew past the buffer while being read
    }
    close(file);
    if (result == FileStatus::Ok)
        *length = done;
    return result;
}

FileStatus WriteNewFile(const char* path, bool isPrivate, const uint8* data, uint32 length) {
    int file;
    do
        file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, isPrivate ? 0600 : 0644);
    while (file < 0 && errno == EINTR);
    if (file < 0)
        return errno == EEXIST ? FileStatus::Exists : FileStatus::Unwritable;
    // The mode given to open passes through the umask, which may only take
    // rights away; a private file gets exactly the owner's.
    bool ok = !isPrivate || fchmod(file, 0600) == 0;
    uint32 done = 0;
    while (ok && done < length) {
        ssize_t put = write(file, data + done, length - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            ok = false;
        else
            done += uint32(put);
    }
    ok = fsync(file) == 0 && ok;
    ok = close(file) == 0 && ok;
    if (!ok) {
        unlink(path);
        return FileStatus::Unwritable;
    }
    return FileStatus::Ok;
}

} // namespace Kivo
