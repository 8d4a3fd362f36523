#pragma once

#include <juce_core/juce_core.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace retrograb::files
{
    /** What the file system says of an open file or of a name, looked up
        without following a symbolic link. */
    struct FileInfo
    {
        bool regular = false;
        bool ownedByUser = false;
        juce::int64 size = 0;
        juce::int64 modifiedMs = 0;
        /** When the file's contents, name, owner or mode last changed, in ns
            since 1970 (the inode's change time). */
        juce::int64 statusChangedNs = 0;
        /** Names that still refer to the file; 0 once it was removed. */
        juce::int64 links = 0;
        juce::uint64 device = 0, inode = 0;

        bool isSameFileAs (const FileInfo& other) const noexcept { return device == other.device && inode == other.inode; }
    };

    /**
        An open file or folder, closed when the handle goes. Every check and
        every write goes through the same descriptor, and files inside a
        folder are reached relative to the folder's handle without following
        symbolic links, so nobody can swap a name for a link between the check
        and the act. Error values are errno codes.
    */
    class FileHandle
    {
    public:
        FileHandle() = default;
        ~FileHandle();
        FileHandle (FileHandle&& other) noexcept;
        FileHandle& operator= (FileHandle&& other) noexcept;

        bool isOpen() const noexcept { return fd >= 0; }
        void close();

        /** A folder, following a link the user may have made to it. */
        static FileHandle openFolder (const juce::File& folder, int& error);
        /** A folder that is the user's own and no link (its parents may be
            links); fails with ELOOP for a link, EPERM for anyone else's. */
        static FileHandle openOwnFolder (const juce::File& folder, int& error);
        /** A file by its path for reading and writing; a link is refused. */
        static FileHandle openFile (const juce::File& file, int& error);

        /** Creates name in this folder for reading and writing; fails with
            EEXIST when the name is taken, by a link too. */
        FileHandle createExclusive (const juce::String& name, int& error) const;
        /** Opens name in this folder for reading only; a link or a FIFO is no file. */
        FileHandle openForReading (const juce::String& name, int& error) const;
        /** Opens name in this folder for reading and writing in place; a link or a FIFO is no file. */
        FileHandle openForUpdate (const juce::String& name, int& error) const;
        /** The names in this folder (no "." or ".."). */
        juce::StringArray names() const;
        /** A name in this folder (valid UTF-8) and the inode number the listing gave it. */
        struct Entry
        {
            std::string name;
            juce::uint64 inode = 0;
        };
        /** The same names with their inode numbers, in one read of the folder. */
        std::vector<Entry> entries() const;
        /** What name in this folder is, without following a link. */
        std::optional<FileInfo> infoOf (const juce::String& name) const;
        /** Removes name from this folder only while it still is the file
            decided on; false when it changed or could not be removed. */
        bool removeIfStill (const juce::String& name, const FileInfo& decidedOn) const;
        /** Renames from over to in this folder in one step: there is always
            either the old file or the new one at to. */
        bool rename (const juce::String& from, const juce::String& to, int& error) const;
        /** The same into another folder on the same file system (EXDEV across two). */
        bool rename (const juce::String& from, const FileHandle& toFolder, const juce::String& to, int& error) const;
        /** Removes name from this folder. */
        bool remove (const juce::String& name) const;

        std::optional<FileInfo> info() const;
        /** Where the bytes stored from position on end: the start of the
            first hole at or after it in a sparse file, else the file's size.
            A hole reads as zeros, but nothing was ever written there. */
        juce::int64 dataEnd (juce::int64 position) const;
        /** Reads up to bytes at position; the count read, -1 on error. */
        juce::int64 readAt (juce::int64 position, void* dest, size_t bytes) const;
        bool writeAt (juce::int64 position, const void* data, size_t bytes, int& error) const;
        bool truncate (juce::int64 size, int& error) const;
        bool sync (int& error) const;

        /** A buffered stream writing this file from its start; its flush also
            syncs to disk. It keeps its own copy of the descriptor. */
        std::unique_ptr<juce::OutputStream> createOutputStream (size_t bufferSize, int& error) const;
        /** A stream reading this file from its start. */
        std::unique_ptr<juce::InputStream> createInputStream() const;

    private:
        explicit FileHandle (int descriptor) noexcept : fd (descriptor) {}
        int fd = -1;

        JUCE_DECLARE_NON_COPYABLE (FileHandle)
    };

    /** The errno of the last failed write or flush of a stream made by
        FileHandle::createOutputStream, 0 for none or another kind of stream. */
    int streamError (juce::OutputStream* stream);

    /** Why a write or flush on stream just failed: its own error when it
        keeps one, else errno. */
    inline int writeErrorOf (juce::OutputStream* stream)
    {
        const int own = streamError (stream);
        return own != 0 ? own : errno;
    }
}
