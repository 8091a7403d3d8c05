#pragma once

#include <zip.h>

#include <string>
#include <vector>

/// Packs the regular files of a directory tree into one zip archive (deflate, level 9), each
/// entry named by its path relative to the packed directory, with its modification time and
/// Unix mode. Entries of 4 GiB or more use zip64; the others stay readable without it.
class CZip {
  public:
    /// Packs `source` into the new file `zipFile`; a non-empty password encrypts every entry.
    static int Zip(const std::string& source, const std::string& zipFile,
                   const std::string& password, const bool& recursive);

    /// Appends the full paths of the regular files under `directory` (depth first, in the order
    /// the file system lists them) to `files`. Symbolic links and special files are skipped.
    static int getDirContents(std::vector<std::string>& files, const std::string& directory,
                              const bool& recursive);

    /// Writes `files` into a new archive `zipFile` under `names`. Fails rather than leave an
    /// archive that lacks an entry or was not written out whole.
    static int createZipFile(const std::vector<std::string>& files, const std::string& zipFile,
                             const std::vector<std::string>& names, const std::string& password);

    /// The file's st_mode, or 0 when it cannot be read.
    static unsigned long getAttributes(const std::string& file);

    /// Fills `time` with the file's modification time in local time; 1 if it was read, else 0
    /// (and the epoch is used).
    static int filetime(const std::string& file, tm_zip* time, unsigned long* dosDate);

    /// CRC-32 of the file's content, 0 when it cannot be read.
    static unsigned long getCrc(const std::string& file);

    /// Whether the file is too large for a zip entry without zip64 (4 294 967 295 bytes or more).
    static bool isLargeFile(const std::string& file);

    /// The type of a directory entry as readdir gives it (DT_REG, DT_DIR, ...), asked of the
    /// file itself (without following a link) where the file system does not tell (DT_UNKNOWN).
    static unsigned char entryType(unsigned char direntType, const std::string& path);
};
