#include "CActionUtils.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "DiagStatus.h"

namespace fs = boost::filesystem;

namespace {

// fgets-sized pieces: a line, or 1023 bytes of a longer one.
constexpr std::size_t PIECE_BUFFER_SIZE = 1024;
constexpr unsigned long FLUSH_EVERY_PIECES = 1000;

// Reads one piece the way fgets cuts them (up to size - 1 bytes, ending after a line feed) but
// returns its length, which fgets cannot tell once the output holds NUL bytes.
std::size_t readPiece(FILE* in, char* buffer, std::size_t size) {
    std::size_t length = 0;
    while (length + 1 < size) {
        int c = getc_unlocked(in);
        if (c == EOF) {
            break;
        }
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    return length;
}

// Writes the prefix and the formatted text with one call, so that lines written by the
// commands the tool runs (they share its standard error) do not split a message.
void printLine(FILE* stream, const char* prefix, const char* format, va_list args) {
    va_list sizing;
    va_copy(sizing, args);
    int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    std::string line(prefix);
    if (length > 0) {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<std::size_t>(length));
        line += text;
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void CActionUtils::printError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(stderr, "quvexcolldiag: ERROR: ", format, args);
    va_end(args);
}

void CActionUtils::printInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(stdout, "quvexcolldiag: INFO: ", format, args);
    va_end(args);
}

int CActionUtils::executeCmd(const std::string& command, const std::string& outputFile) {
    if (command.empty() || outputFile.empty()) {
        printError("Command or output file cannot be empty\n");
        return DIAG_INVALID_INPUT;
    }
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        printError("Cannot invoke shell for command: %s", command.c_str());
        return DIAG_INVALID_INPUT;
    }

    int result = DIAG_SUCCESS;
    FILE* output = nullptr;
    std::size_t total = 0;
    unsigned long pieces = 0;
    char buffer[PIECE_BUFFER_SIZE];
    for (;;) {
        std::size_t length = readPiece(pipe, buffer, sizeof buffer);
        if (length == 0) {
            if (total == 0) {
                printError("No ouput for command %s\n", command.c_str());
                result = DIAG_NOT_FOUND;
            }
            break;
        }
        // Created only once there is something to store, so a silent command leaves no file.
        if (output == nullptr) {
            output = std::fopen(outputFile.c_str(), "wb");
            if (output == nullptr) {
                printError("Cannot create file %s to store command output\n", outputFile.c_str());
                result = DIAG_FAILURE;
                break;
            }
        }
        // The cap counts bytes read; the piece that crosses it is dropped whole.
        total += length;
        if (total > sm_maxCommandOutput) {
            printInfo("More output cannot be stored for command %s\nProgram terminating\n",
                      command.c_str());
            break;
        }
        std::fwrite(buffer, 1, length, output);
        if (++pieces % FLUSH_EVERY_PIECES == 0) {
            std::fflush(output);
        }
    }
    // Waits for the command; one cut off at the cap ends on the closed pipe.
    pclose(pipe);
    if (output != nullptr) {
        bool writeFailed = std::ferror(output) != 0;
        if (std::fclose(output) != 0 || writeFailed) {
            printError("Cannot write command output to file %s\n", outputFile.c_str());
            result = DIAG_FAILURE;
        }
    }
    return result;
}

bool CActionUtils::isFile(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    try {
        // status() follows symbolic links and reports a missing path without throwing.
        fs::file_status status = fs::status(path);
        return fs::exists(status) && !fs::is_directory(status);
    } catch (const fs::filesystem_error& e) {
        printError("Cannot perform file check, %s\n", e.what());
        return false;
    }
}

int CActionUtils::CreateDir(const std::string& path) {
    if (path.empty()) {
        return DIAG_INVALID_INPUT;
    }
    try {
        if (fs::is_directory(path)) {
            return DIAG_SUCCESS;
        }
        if (!fs::create_directory(path)) {
            printError("Cannot create directory %s\n", path.c_str());
            return DIAG_FAILURE;
        }
    } catch (const fs::filesystem_error& e) {
        printError("Directory creation failed, %s\n", e.what());
        return DIAG_FAILURE;
    }
    return DIAG_SUCCESS;
}

int CActionUtils::CreatePrivateDir(const std::string& path) {
    if (path.empty()) {
        return DIAG_INVALID_INPUT;
    }
    if (mkdir(path.c_str(), 0700) != 0) {
        printError("Directory creation failed, %s: \"%s\"\n", std::strerror(errno), path.c_str());
        return DIAG_FAILURE;
    }
    return DIAG_SUCCESS;
}
