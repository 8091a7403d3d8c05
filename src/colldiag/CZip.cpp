/*
 * Packs a directory into a new zip archive. Zip lists the regular files with getDirContents and
 * turns each path into an entry name relative to the source. createZipFile then writes each file
 * as a deflated entry. Each entry carries the file's modification time, its Unix mode in the
 * external attributes, a per-entry zip64 flag from isLargeFile and, when a password is given, a
 * CRC from getCrc computed before the entry is opened. minizip opens the archive only through
 * openNewArchive, and zipClose runs on every path once the archive is open.
 */
#include "CZip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "CActionUtils.h"
#include "DiagStatus.h"

namespace {

// One buffer size serves both the copy into the archive and the CRC pass.
constexpr std::size_t CHUNK_SIZE = 16384;
// The highest deflate level, traded for speed.
constexpr int COMPRESSION_LEVEL = 9;
// Entry sizes from here on need zip64 (0xFFFFFFFF itself marks a zip64 field).
constexpr std::streamoff LARGE_FILE_SIZE = 0xFFFFFFFF;
// "Made by" Unix, version 3.0 (APPNOTE 4.4.2): readers then take the upper 16 bits of the
// external attributes as the Unix mode. Left as MS-DOS, those bits would be read as DOS
// attributes, and a file of mode 0755 would look like a volume label that unzip skips.
constexpr unsigned long VERSION_MADE_BY_UNIX = (3UL << 8) | 30UL;

// Creates the archive as a new file only: the destination may be a shared directory such as
// /tmp where somebody else could have planted a link under the predictable name.
voidpf ZCALLBACK openNewArchive(voidpf /*opaque*/, const void* filename, int mode) {
    // Only creation is served, so any request to open an existing archive returns null and
    // zipOpen2_64 fails.
    if (filename == nullptr || (mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) {
        return nullptr;
    }
    // O_EXCL fails if any file already has the name, and O_NOFOLLOW fails on a final symbolic
    // link. The archive is created with mode 0600.
    int fd = open(static_cast<const char*>(filename),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    // If the descriptor cannot be wrapped in a stream, it is closed here and null is returned.
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

}  // namespace

int CZip::Zip(const std::string& source, const std::string& zipFile, const std::string& password,
              const bool& recursive) {
    // This check also guarantees that source.back() below reads a real character.
    if (source.empty() || zipFile.empty()) {
        CActionUtils::printError("Source or destination cannot be empty\n");
        return DIAG_INVALID_INPUT;
    }
    std::vector<std::string> files;
    int status = getDirContents(files, source, recursive);
    if (status != DIAG_SUCCESS) {
        CActionUtils::printError("Cannot get files from source: %s\n", source.c_str());
        return status;
    }
    // Entry names are relative to the packed directory, with or without its trailing slash.
    std::size_t prefix = source.size() + (source.back() == '/' ? 0 : 1);
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const std::string& file : files) {
        // For source /tmp/w the prefix is 7, so /tmp/w/a/b.txt becomes a/b.txt. std::min keeps
        // substr within range for a path no longer than the prefix.
        names.push_back(file.substr(std::min(prefix, file.size())));
    }
    status = createZipFile(files, zipFile, names, password);
    if (status != DIAG_SUCCESS) {
        CActionUtils::printError("Cannot create zip\n");
        return status;
    }
    return DIAG_SUCCESS;
}

unsigned char CZip::entryType(unsigned char direntType, const std::string& path) {
    // A type reported by readdir is used as is, and lstat is asked only when the file system
    // leaves it unknown.
    if (direntType != DT_UNKNOWN) {
        return direntType;
    }
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        // An entry that cannot be examined comes back as DT_UNKNOWN, which getDirContents neither
        // lists nor descends into.
        return DT_UNKNOWN;
    }
    if (S_ISREG(status.st_mode)) {
        return DT_REG;
    }
    if (S_ISDIR(status.st_mode)) {
        return DT_DIR;
    }
    if (S_ISLNK(status.st_mode)) {
        return DT_LNK;
    }
    return DT_UNKNOWN;
}

int CZip::getDirContents(std::vector<std::string>& files, const std::string& directory,
                         const bool& recursive) {
    std::string base = directory;
    // The trailing slash lets base + name form a full path.
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) {
        // A path that cannot be opened as a directory is recorded as a single file, with the added
        // slash, and the call still reports success.
        files.push_back(base);
        return DIAG_SUCCESS;
    }
    int status = DIAG_SUCCESS;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        std::string path = base + name;
        unsigned char type = entryType(entry->d_type, path);
        if (type == DT_DIR) {
            // Skipping . and .. prevents endless recursion. Without recursive, sub-directories are
            // passed over entirely.
            if (name != "." && name != ".." && recursive) {
                status = getDirContents(files, path, recursive);
                if (status != DIAG_SUCCESS) {
                    break;
                }
            }
        } else if (type == DT_REG) {
            files.push_back(path);
        }
    }
    // The directory handle is closed whether the loop finished or broke out early.
    closedir(dir);
    return status;
}

int CZip::createZipFile(const std::vector<std::string>& files, const std::string& zipFile,
                        const std::vector<std::string>& names, const std::string& password) {
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    // The standard fopen64 functions are filled in and only open is replaced, so reads, writes,
    // seeks and close still go through stdio on the FILE* that openNewArchive returns.
    io.zopen64_file = openNewArchive;
    ::zipFile zf = zipOpen2_64(zipFile.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (zf == nullptr) {
        CActionUtils::printError("Cannot create zip\n");
        return DIAG_ZIP_OPEN_FAILED;
    }

    std::vector<char> buffer(CHUNK_SIZE);
    int last = ZIP_OK;
    // The loop stops at the shorter of files and names, and it also stops at the first error
    // recorded in last.
    for (std::size_t i = 0; i < files.size() && i < names.size() && last == ZIP_OK; ++i) {
        const std::string& file = files[i];
        zip_fileinfo info{};
        // dosDate stays 0, so minizip derives the DOS time from tmz_date.
        if (filetime(file, &info.tmz_date, &info.dosDate) == 0) {
            CActionUtils::printError("Failed to get file time attribute\n");
        }
        // The mode sits in the upper 16 bits, so mode 0100644 (0x81A4) becomes 0x81A40000.
        info.external_fa = getAttributes(file) << 16;
        info.internal_fa = 0;
        int zip64 = isLargeFile(file) ? 1 : 0;
        // Without a password, or when the file cannot be read for its CRC, crc stays 0 and the
        // entry is written unencrypted.
        unsigned long crc = password.empty() ? 0 : getCrc(file);
        // Traditional encryption checks the password against the CRC, so it needs a known one.
        const char* entryPassword = (!password.empty() && crc != 0) ? password.c_str() : nullptr;

        // A negative window size (-MAX_WBITS) gives the raw deflate stream that zip entries carry,
        // without a zlib header.
        last = zipOpenNewFileInZip4_64(zf, names[i].c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       Z_DEFLATED, COMPRESSION_LEVEL, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                       Z_DEFAULT_STRATEGY, entryPassword, crc, VERSION_MADE_BY_UNIX,
                                       0, zip64);
        if (last != ZIP_OK) {
            break;
        }

        // A file that vanished since the listing stays an empty entry.
        std::ifstream in(file, std::ios::binary);
        if (in.is_open()) {
            // gcount also catches the final partial chunk, which is read in the same pass that
            // sets eof.
            while (last == ZIP_OK && in.good()) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                std::streamsize count = in.gcount();
                if (count > 0) {
                    last = zipWriteInFileInZip(zf, buffer.data(), static_cast<unsigned>(count));
                }
            }
            in.close();
        }
        // The write result is kept so the entry is still closed before the error is acted on.
        int written = last;
        if (written != ZIP_OK) {
            CActionUtils::printError("Cannot write %s into zip\n", file.c_str());
        }
        last = zipCloseFileInZip(zf);
        // If closing the entry fails, the archive is closed at once and the call fails.
        if (last < 0) {
            zipClose(zf, nullptr);
            CActionUtils::printError("zipCloseFileInZip\n");
            return DIAG_FAILURE;
        }
        if (written != ZIP_OK) {
            // Restoring the write error ends the loop and makes the function return DIAG_FAILURE.
            last = written;
        }
    }
    // The central directory is written here: an archive without it is unreadable.
    int closed = zipClose(zf, nullptr);
    // Either a failed entry or a failed final close makes the whole archive count as failed.
    if (last != ZIP_OK || closed != ZIP_OK) {
        return DIAG_FAILURE;
    }
    return DIAG_SUCCESS;
}

unsigned long CZip::getAttributes(const std::string& file) {
    struct stat status;
    // Unlike entryType, stat follows links. A failure yields 0, which stores no permission bits.
    if (stat(file.c_str(), &status) != 0) {
        return 0;
    }
    return status.st_mode;
}

int CZip::filetime(const std::string& file, tm_zip* time, unsigned long* /*dosDate*/) {
    int result = 0;
    std::time_t modified = 0;
    // The name - is treated as having no file, so it gets the epoch time and result 0.
    if (file != "-") {
        struct stat status;
        if (stat(file.c_str(), &status) == 0) {
            modified = status.st_mtime;
            result = 1;
        }
    }
    std::tm local{};
    // The epoch is converted in local time, so it can fall on 31 December 1969 west of UTC.
    // tm_year counts from 1900 and tm_mon from 0, the same as in tm_zip.
    localtime_r(&modified, &local);
    time->tm_sec = static_cast<uInt>(local.tm_sec);
    time->tm_min = static_cast<uInt>(local.tm_min);
    time->tm_hour = static_cast<uInt>(local.tm_hour);
    time->tm_mday = static_cast<uInt>(local.tm_mday);
    time->tm_mon = static_cast<uInt>(local.tm_mon);
    time->tm_year = static_cast<uInt>(local.tm_year);
    return result;
}

unsigned long CZip::getCrc(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        CActionUtils::printError("Cannot open crc: %s\n", file.c_str());
        return 0;
    }
    std::vector<char> buffer(CHUNK_SIZE);
    // crc32 called with Z_NULL returns the starting value that the running updates build on.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (in.good()) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::streamsize count = in.gcount();
        if (count > 0) {
            crc =
                crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(count));
        }
    }
    return crc;
}

bool CZip::isLargeFile(const std::string& file) {
    // Opening with ate positions the stream at the end, so tellg gives the size in bytes.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in.is_open()) {
        CActionUtils::printError("Cannot open: %s\n", file.c_str());
        return false;
    }
    // A size of 4294967295 or more needs zip64, and so does a size exactly at the marker value.
    return static_cast<std::streamoff>(in.tellg()) >= LARGE_FILE_SIZE;
}
