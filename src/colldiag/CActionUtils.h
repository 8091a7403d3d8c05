#pragma once

#include <cstddef>
#include <string>

/// Helpers shared by the collection actions: running a command into a file, file tests,
/// directory creation and the tool's message lines.
class CActionUtils {
  public:
    /// Runs `command` through the shell and stores its standard output in `outputFile`, at most
    /// sm_maxCommandOutput bytes of it. A command that prints nothing leaves no file.
    static int executeCmd(const std::string& command, const std::string& outputFile);

    /// True for an existing path that is not a directory (symbolic links are followed).
    static bool isFile(const std::string& path);

    /// Creates one directory level; an existing directory is fine.
    static int CreateDir(const std::string& path);

    /// Creates one directory level that nobody else can enter (mode 0700). Fails if anything
    /// already exists under that name, so a name planted in a shared directory (a symbolic link
    /// or a directory owned by someone else) is never reused.
    static int CreatePrivateDir(const std::string& path);

    /// "quvexcolldiag: ERROR: " and the formatted text on standard error.
    static void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));

    /// "quvexcolldiag: INFO: " and the formatted text on standard output.
    static void printInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

    /// Most bytes of one command's output that are stored.
    static constexpr std::size_t sm_maxCommandOutput = 20000000;
};
