/*
 * Copies one configured file, or the regular files directly inside a configured directory, into
 * the module directory. Execute decides which case applies and picks each output name. CopyFile
 * does the byte copy with plain POSIX calls and never replaces anything already at the output
 * path. For a directory, the copies go into a sub-directory named after the source directory, and
 * one failed file does not stop the others.
 */
#include "CFileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "CActionUtils.h"
#include "CConfigParser.h"
#include "DiagStatus.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t COPY_CHUNK_SIZE = 65536;

// Loops because write may store fewer bytes than asked; a write that fails with EINTR is retried,
// and any other error leaves errno for the caller.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

int CFileCopy::SetParams(const std::pair<const std::string, boost::property_tree::ptree>& action) {
    try {
        const boost::property_tree::ptree& members = action.second;
        sourcePath = members.get<std::string>(CConfigParser::sm_szSrcKey);
        // An empty extension selects every file of a directory; an empty output name means the
        // source's own file name is used.
        extension = members.get<std::string>(CConfigParser::sm_szExtensionKey, "");
        outputFileName = members.get<std::string>(CConfigParser::sm_szOutputKey, "");
    } catch (const std::exception& e) {
        CActionUtils::printError("Cannot set parameters, %s\n", e.what());
        return DIAG_BAD_PARAMS;
    }
    return DIAG_SUCCESS;
}

int CFileCopy::Execute() {
    int result = DIAG_SUCCESS;
    // Keeps the first failure but copies everything it can.
    auto note = [&result](int status) {
        if (result == DIAG_SUCCESS) {
            result = status;
        }
    };
    try {
        if (!fs::exists(sourcePath)) {
            CActionUtils::printError("Source file path not found, %s\n", sourcePath.c_str());
            return DIAG_NOT_FOUND;
        }
        if (CActionUtils::isFile(sourcePath)) {
            if (outputFileName.empty()) {
                // Only when the configuration gave no output name: "/var/log/syslog" is stored as
                // "syslog".
                outputFileName = fs::path(sourcePath).filename().string();
            }
            outputPath = moduleDir + "/" + outputFileName;
            return CopyFile(sourcePath);
        }
        if (!fs::is_directory(sourcePath)) {
            return result;
        }

        std::string directory = sourcePath;
        // Drops trailing slashes so that "/var/log/" yields the name "log" below; the size check
        // keeps "/" itself intact.
        while (directory.size() > 1 && directory.back() == '/') {
            directory.pop_back();
        }
        // moduleDir itself now points at the sub-directory, e.g. "<module dir>/log", for the paths
        // built in the loop.
        moduleDir += "/" + fs::path(directory).filename().string();
        int status = CActionUtils::CreateDir(moduleDir);
        if (status != DIAG_SUCCESS) {
            return status;
        }
        // Only the directory's own entries are visited; sub-directories fail the isFile test and
        // are not descended into.
        for (const fs::directory_entry& entry : fs::directory_iterator(sourcePath)) {
            const fs::path& entryPath = entry.path();
            if (!CActionUtils::isFile(entryPath.string())) {
                continue;
            }
            // extension() includes the dot, so the configuration must say ".log", not "log", to
            // match "messages.log".
            if (!extension.empty() && entryPath.extension().string() != extension) {
                continue;
            }
            outputFileName = entryPath.filename().string();
            outputPath = moduleDir + "/" + outputFileName;
            note(CopyFile(entryPath.string()));
        }
    } catch (const fs::filesystem_error& e) {
        CActionUtils::printError("Cannot copy file, %s\n", e.what());
        return DIAG_FAILURE;
    }
    return result;
}

int CFileCopy::CopyFile(const std::string& sourceFile) {
    if (sourceFile.empty()) {
        CActionUtils::printError("Source path cannot be empty\n");
        return DIAG_INVALID_INPUT;
    }
    auto fail = [&](int error) {
        CActionUtils::printError("Cannot copy file, %s: \"%s\", \"%s\"\n", std::strerror(error),
                                 sourceFile.c_str(), outputPath.c_str());
        return DIAG_FAILURE;
    };
    struct stat existing;
    // Anything already at the output path, even a dangling symbolic link, counts as done and is
    // left untouched.
    if (lstat(outputPath.c_str(), &existing) == 0) {
        return DIAG_SUCCESS;
    }

    // Copied by hand: Boost 1.74's copy_file fails with EXDEV when the source and the output
    // are on different file systems, as logs and the destination often are.
    int in = open(sourceFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return fail(errno);
    }
    struct stat source;
    if (fstat(in, &source) != 0) {
        int error = errno;
        close(in);
        return fail(error);
    }
    // O_EXCL keeps whatever appeared at the output path meanwhile, and follows no link there.
    int out =
        open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, source.st_mode & 07777);
    if (out < 0) {
        int error = errno;
        close(in);
        return error == EEXIST ? DIAG_SUCCESS : fail(error);
    }

    int error = 0;
    std::vector<char> buffer(COPY_CHUNK_SIZE);
    for (;;) {
        ssize_t count = read(in, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of zero is end of file and ends the copy with no error; a read error other than
        // EINTR is kept.
        if (count <= 0) {
            error = count < 0 ? errno : 0;
            break;
        }
        if (!writeAll(out, buffer.data(), static_cast<std::size_t>(count))) {
            error = errno;
            break;
        }
    }
    // The mode as the source has it, whatever the umask took away.
    if (error == 0 && fchmod(out, source.st_mode & 07777) != 0) {
        error = errno;
    }
    close(in);
    // A close error can be the first report of a failed write, so it counts too unless an earlier
    // error is already kept.
    if (close(out) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        // A cut-off copy would pass for the whole file in the bundle.
        unlink(outputPath.c_str());
        return fail(error);
    }
    return DIAG_SUCCESS;
}
