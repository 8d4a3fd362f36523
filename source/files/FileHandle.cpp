/*
 * Wraps POSIX descriptors so that files are opened, checked, renamed and removed relative to an
 * open folder, and read or written at explicit positions. A folder handle comes first, its
 * openat-style methods give handles to the files inside, and those can hand out streams that own a
 * duplicate of the descriptor. Failing calls that take an error argument store an errno code there
 * and leave it alone on success, so callers judge by the returned handle or bool. Without POSIX
 * calls, a second set of definitions reports failure instead.
 */
#include "FileHandle.h"
#include "DescriptorStream.h"

#include <cerrno>
#include <cstring>
#include <vector>

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
 #include <dirent.h>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
 #define RETROGRAB_POSIX_HANDLES 1
#endif

namespace retrograb::files
{
#if RETROGRAB_POSIX_HANDLES
    namespace
    {
        // Shared by infoOf and info, so a look-up by name and one by descriptor can be compared
        // field by field.
        FileInfo toInfo (const struct stat& s)
        {
            FileInfo info;
            info.regular = S_ISREG (s.st_mode);
            // The effective user is compared, the same identity the kernel uses for access checks.
            info.ownedByUser = s.st_uid == ::geteuid();
            info.size = (juce::int64) s.st_size;
 #if JUCE_MAC
            // Widened before multiplying so the arithmetic is done in 64 bits; 5 s and 250000000
            // ns give 5250 ms.
            info.modifiedMs = (juce::int64) s.st_mtimespec.tv_sec * 1000 + s.st_mtimespec.tv_nsec / 1000000;
            info.statusChangedNs = (juce::int64) s.st_ctimespec.tv_sec * 1000000000 + s.st_ctimespec.tv_nsec;
 #else
            info.modifiedMs = (juce::int64) s.st_mtim.tv_sec * 1000 + s.st_mtim.tv_nsec / 1000000;
            info.statusChangedNs = (juce::int64) s.st_ctim.tv_sec * 1000000000 + s.st_ctim.tv_nsec;
 #endif
            info.links = (juce::int64) s.st_nlink;
            info.device = (juce::uint64) s.st_dev;
            info.inode = (juce::uint64) s.st_ino;
            return info;
        }

        // Repeats pwrite until every byte is out, since one call may accept only part of the data.
        // On failure, error holds the errno, and a leading part may already be in the file.
        bool writeAll (int fd, juce::int64 position, const char* data, size_t bytes, int& error)
        {
            while (bytes > 0)
            {
                const auto n = ::pwrite (fd, data, bytes, (off_t) position);
                if (n < 0)
                {
                    // A signal arrived before anything was written, so the same piece is tried
                    // again.
                    if (errno == EINTR)
                        continue;
                    error = errno;
                    return false;
                }
                // No progress and no errno: reported as a full disk, because trying again could
                // loop forever.
                if (n == 0)
                {
                    error = ENOSPC;
                    return false;
                }
                data += n;
                bytes -= (size_t) n;
                position += n;
            }
            return true;
        }

        /** Writes through its own descriptor with positioned writes, so it
            never depends on (or moves) a file offset shared with the handle. */
        class DescriptorOutputStream : public juce::OutputStream
        {
        public:
            // The stream owns the descriptor and closes it in its destructor. The buffer has at
            // least 4096 bytes, even when 0 is asked for.
            DescriptorOutputStream (int descriptor, size_t bufferSize)
                : fd (descriptor), buffer (juce::jmax<size_t> (bufferSize, 4096)) {}

            ~DescriptorOutputStream() override
            {
                // Buffered bytes still reach the file here, but without fsync and with nobody to
                // hear of an error. A caller that needs either calls flush first and then asks
                // streamError.
                flushBuffer();
                ::close (fd);
            }

            bool write (const void* data, size_t bytes) override
            {
                // The first error sticks: later writes are refused with the same errno, so data
                // after a gap is never added as if all were well.
                if (error != 0)
                {
                    errno = error;
                    return false;
                }

                // With a 4096-byte buffer holding 4000 bytes, a write of 200 first empties the
                // buffer and is then buffered itself. A write of 5000 goes straight to the file
                // after the same flush, which keeps the bytes in order.
                if (used + bytes > buffer.size())
                {
                    if (! flushBuffer())
                        return false;
                    if (bytes >= buffer.size())
                    {
                        if (! writeAll (fd, position, static_cast<const char*> (data), bytes, error))
                            return failed();
                        position += (juce::int64) bytes;
                        return true;
                    }
                }

                std::memcpy (buffer.data() + used, data, bytes);
                used += bytes;
                return true;
            }

            void flush() override
            {
                // fsync runs only once the buffer is out. The errno is set again at the end
                // because writeErrorOf, or a caller of its own, may look there after a flush that
                // returns nothing.
                if (flushBuffer() && ::fsync (fd) != 0 && error == 0)
                    error = errno;
                if (error != 0)
                    errno = error;
            }

            // Counts the buffered bytes too, so callers see the place where their next byte goes.
            juce::int64 getPosition() override { return position + (juce::int64) used; }

            bool setPosition (juce::int64 newPosition) override
            {
                // The buffered bytes belong to the old position and must be written before it
                // changes.
                if (newPosition < 0 || ! flushBuffer())
                    return false;
                position = newPosition;
                return true;
            }

            int lastError() const noexcept { return error; }

        private:
            bool failed()
            {
                errno = error;
                return false;
            }

            bool flushBuffer()
            {
                if (used == 0)
                    return error == 0;
                if (error == 0 && ! writeAll (fd, position, buffer.data(), used, error))
                    return failed();
                position += (juce::int64) used;
                used = 0;
                return error == 0;
            }

            // The file offset of the first buffered byte is position; used counts the bytes
            // waiting behind it. An error of 0 means that nothing has failed so far.
            int fd;
            std::vector<char> buffer;
            size_t used = 0;
            juce::int64 position = 0;
            int error = 0;
        };
    }

    FileHandle::~FileHandle() { close(); }

    // The source is left at -1, so exactly one of the two handles closes the descriptor.
    FileHandle::FileHandle (FileHandle&& other) noexcept : fd (std::exchange (other.fd, -1)) {}

    FileHandle& FileHandle::operator= (FileHandle&& other) noexcept
    {
        // Without this test, assigning a handle to itself would close the descriptor it is meant
        // to keep.
        if (this != &other)
        {
            close();
            fd = std::exchange (other.fd, -1);
        }
        return *this;
    }

    void FileHandle::close()
    {
        if (fd >= 0)
            ::close (fd);
        // Makes a second close, or the destructor after a close, do nothing instead of closing a
        // number the system may have given to another file by then.
        fd = -1;
    }

    FileHandle FileHandle::openFolder (const juce::File& folder, int& error)
    {
        const int d = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0)
            error = errno;
        return FileHandle (d);
    }

    FileHandle FileHandle::openOwnFolder (const juce::File& folder, int& error)
    {
        FileHandle handle (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (! handle.isOpen())
        {
            error = errno;
            return handle;
        }
        struct stat s
        {
        };
        // The checks look at the opened descriptor, not at the path again, so they hold for the
        // very folder the handle will use. A failed fstat, something other than a folder, and a
        // different owner all come back as EPERM with a closed handle.
        if (::fstat (handle.fd, &s) != 0 || ! S_ISDIR (s.st_mode) || s.st_uid != ::geteuid())
        {
            error = EPERM;
            handle.close();
        }
        return handle;
    }

    FileHandle FileHandle::openFile (const juce::File& file, int& error)
    {
        // O_NONBLOCK keeps the open from waiting on a special file but does not refuse one; a
        // caller that needs a regular file checks info() afterwards.
        const int d = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (d < 0)
            error = errno;
        return FileHandle (d);
    }

    FileHandle FileHandle::createExclusive (const juce::String& name, int& error) const
    {
        // O_EXCL makes the test for an existing name and the creation one step, so two writers
        // cannot both get the same new name. The mode 0644 is further narrowed by the process's
        // umask.
        const int d = ::openat (fd, name.toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (d < 0)
            error = errno;
        return FileHandle (d);
    }

    FileHandle FileHandle::openForReading (const juce::String& name, int& error) const
    {
        // Non-blocking, so a FIFO planted under the name cannot hang the writer.
        const int d = ::openat (fd, name.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (d < 0)
            error = errno;
        return FileHandle (d);
    }

    FileHandle FileHandle::openForUpdate (const juce::String& name, int& error) const
    {
        // Needs an existing file, since nothing is created, and leaves its contents as they are,
        // since nothing is truncated.
        const int d = ::openat (fd, name.toRawUTF8(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (d < 0)
            error = errno;
        return FileHandle (d);
    }

    juce::StringArray FileHandle::names() const
    {
        juce::StringArray result;
        for (const auto& entry : entries())
            result.add (juce::String::fromUTF8 (entry.name.data(), (int) entry.name.size()));
        return result;
    }

    // Returns an empty list for an empty folder and also when the folder cannot be read, so an
    // empty result does not prove there are no files.
    std::vector<FileHandle::Entry> FileHandle::entries() const
    {
        std::vector<Entry> result;
        // Opening "." gives a separate read position. A duplicated descriptor would share its
        // position with this handle, and a second listing would start where the first one ended.
        const int copy = ::openat (fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (copy < 0)
            return result;

        // From here on dir owns the copy and closedir closes it; only when fdopendir fails must
        // the copy be closed by hand.
        DIR* dir = ::fdopendir (copy);
        if (dir == nullptr)
        {
            ::close (copy);
            return result;
        }

        while (auto* entry = ::readdir (dir))
        {
            // A name that is no valid UTF-8 is none of ours, and JUCE's string
            // functions may read past the end of one.
            if (! juce::CharPointer_UTF8::isValidString (entry->d_name, (int) std::strlen (entry->d_name)))
                continue;
            if (std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0)
                continue;
            result.push_back ({ std::string (entry->d_name), (juce::uint64) entry->d_ino });
        }
        ::closedir (dir);
        return result;
    }

    // Give a plain name, here and in the other by-name methods: an absolute path makes the system
    // ignore the folder descriptor. A symbolic link is described itself, so its regular flag is
    // false.
    std::optional<FileInfo> FileHandle::infoOf (const juce::String& name) const
    {
        struct stat s
        {
        };
        if (::fstatat (fd, name.toRawUTF8(), &s, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt;
        return toInfo (s);
    }

    bool FileHandle::removeIfStill (const juce::String& name, const FileInfo& decidedOn) const
    {
        // Only device and inode are compared, so a file rewritten in place still matches, while a
        // new file put under the same name does not.
        const auto now = infoOf (name);
        return now.has_value() && now->isSameFileAs (decidedOn) && ::unlinkat (fd, name.toRawUTF8(), 0) == 0;
    }

    bool FileHandle::rename (const juce::String& from, const juce::String& to, int& error) const
    {
        if (::renameat (fd, from.toRawUTF8(), fd, to.toRawUTF8()) == 0)
            return true;
        error = errno;
        return false;
    }

    bool FileHandle::rename (const juce::String& from, const FileHandle& toFolder, const juce::String& to, int& error) const
    {
        if (::renameat (fd, from.toRawUTF8(), toFolder.fd, to.toRawUTF8()) == 0)
            return true;
        error = errno;
        return false;
    }

    bool FileHandle::remove (const juce::String& name) const
    {
        return ::unlinkat (fd, name.toRawUTF8(), 0) == 0;
    }

    std::optional<FileInfo> FileHandle::info() const
    {
        struct stat s
        {
        };
        if (fd < 0 || ::fstat (fd, &s) != 0)
            return std::nullopt;
        return toInfo (s);
    }

    // With 12288 bytes stored except for a hole from 4096 to 8192, position 0 gives 4096, 5000
    // lies in the hole and gives 5000, and 9000 gives 12288. A closed handle or a failed fstat
    // gives 0.
    juce::int64 FileHandle::dataEnd (juce::int64 position) const
    {
        struct stat s
        {
        };
        if (fd < 0 || ::fstat (fd, &s) != 0)
            return 0;
        const auto size = (juce::int64) s.st_size;
        if (position >= size)
            return size;
 #ifdef SEEK_HOLE
        // Every read here is positioned, so moving the descriptor's offset is harmless.
        const auto hole = (juce::int64)::lseek (fd, (off_t) juce::jmax<juce::int64> (0, position), SEEK_HOLE);
        // The file may have grown since fstat, so the answer is held to the size read above.
        if (hole >= 0)
            return juce::jmin (hole, size);
 #endif
        return size; // no way to ask: every byte counts as stored
    }

    // Retries only when a signal interrupted the read. Fewer bytes than asked for may come back,
    // and 0 means the end of the file, so callers compare the count with what they need.
    juce::int64 FileHandle::readAt (juce::int64 position, void* dest, size_t bytes) const
    {
        ssize_t n;
        do
            n = ::pread (fd, dest, bytes, (off_t) position);
        while (n < 0 && errno == EINTR);
        return (juce::int64) n;
    }

    bool FileHandle::writeAt (juce::int64 position, const void* data, size_t bytes, int& error) const
    {
        return writeAll (fd, position, static_cast<const char*> (data), bytes, error);
    }

    bool FileHandle::truncate (juce::int64 size, int& error) const
    {
        if (::ftruncate (fd, (off_t) size) == 0)
            return true;
        error = errno;
        return false;
    }

    bool FileHandle::sync (int& error) const
    {
        if (::fsync (fd) == 0)
            return true;
        error = errno;
        return false;
    }

    std::unique_ptr<juce::OutputStream> FileHandle::createOutputStream (size_t bufferSize, int& error) const
    {
        // The duplicate lets the stream outlive this handle. The file is not truncated: a shorter
        // text written over a longer one leaves the old tail in place unless truncate is called.
        const int copy = ::fcntl (fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
        {
            error = errno;
            return nullptr;
        }
        return std::make_unique<DescriptorOutputStream> (copy, bufferSize);
    }

    std::unique_ptr<juce::InputStream> FileHandle::createInputStream() const
    {
        const int copy = ::fcntl (fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return nullptr;
        // The temporary handle takes over the duplicate, so this handle may be closed while the
        // stream is still in use.
        return std::make_unique<DescriptorStream> (FileHandle (copy));
    }

    int streamError (juce::OutputStream* stream)
    {
        // The stream class is private to this source file, so this is how outside code reaches its
        // error. A null pointer fails the cast too and gives 0.
        if (auto* s = dynamic_cast<DescriptorOutputStream*> (stream))
            return s->lastError();
        return 0;
    }
#else
    // Other systems have no descriptor-relative calls here yet: every
    // operation fails, so nothing is written or deleted by name.
    FileHandle::~FileHandle() = default;
    FileHandle::FileHandle (FileHandle&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    FileHandle& FileHandle::operator= (FileHandle&& other) noexcept
    {
        fd = std::exchange (other.fd, -1);
        return *this;
    }
    void FileHandle::close() { fd = -1; }
    FileHandle FileHandle::openFolder (const juce::File&, int& error)
    {
        error = ENOSYS;
        return {};
    }
    FileHandle FileHandle::openOwnFolder (const juce::File&, int& error)
    {
        error = ENOSYS;
        return {};
    }
    FileHandle FileHandle::openFile (const juce::File&, int& error)
    {
        error = ENOSYS;
        return {};
    }
    FileHandle FileHandle::createExclusive (const juce::String&, int& error) const
    {
        error = ENOSYS;
        return {};
    }
    FileHandle FileHandle::openForReading (const juce::String&, int& error) const
    {
        error = ENOSYS;
        return {};
    }
    FileHandle FileHandle::openForUpdate (const juce::String&, int& error) const
    {
        error = ENOSYS;
        return {};
    }
    juce::StringArray FileHandle::names() const { return {}; }
    std::vector<FileHandle::Entry> FileHandle::entries() const { return {}; }
    std::optional<FileInfo> FileHandle::infoOf (const juce::String&) const { return std::nullopt; }
    bool FileHandle::removeIfStill (const juce::String&, const FileInfo&) const { return false; }
    bool FileHandle::rename (const juce::String&, const juce::String&, int& error) const
    {
        error = ENOSYS;
        return false;
    }
    bool FileHandle::rename (const juce::String&, const FileHandle&, const juce::String&, int& error) const
    {
        error = ENOSYS;
        return false;
    }
    bool FileHandle::remove (const juce::String&) const { return false; }
    std::optional<FileInfo> FileHandle::info() const { return std::nullopt; }
    juce::int64 FileHandle::dataEnd (juce::int64) const { return 0; }
    // A count of -1 reads as an error; 0 would look like the end of an empty file.
    juce::int64 FileHandle::readAt (juce::int64, void*, size_t) const { return -1; }
    bool FileHandle::writeAt (juce::int64, const void*, size_t, int& error) const
    {
        error = ENOSYS;
        return false;
    }
    bool FileHandle::truncate (juce::int64, int& error) const
    {
        error = ENOSYS;
        return false;
    }
    bool FileHandle::sync (int& error) const
    {
        error = ENOSYS;
        return false;
    }
    std::unique_ptr<juce::OutputStream> FileHandle::createOutputStream (size_t, int& error) const
    {
        error = ENOSYS;
        return nullptr;
    }
    std::unique_ptr<juce::InputStream> FileHandle::createInputStream() const { return nullptr; }
    // With no stream of this kind ever made here, writeErrorOf falls back to errno.
    int streamError (juce::OutputStream*) { return 0; }
#endif
}
