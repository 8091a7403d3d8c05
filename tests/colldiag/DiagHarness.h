#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

/// quvexcolldiag refuses to run without root, and the namespaces need it too.
#define COLLDIAG_REQUIRE_ROOT()                                                    \
    do {                                                                           \
        if (geteuid() != 0) {                                                      \
            GTEST_SKIP() << "needs root: runs quvexcolldiag in a mount namespace"; \
        }                                                                          \
    } while (0)

namespace colldiagtest {

/// Path of the built quvexcolldiag.
const char* diagProgram();

/// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

  private:
    std::string dir;
};

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

/// Runs `command` (no shell) with `extraEnv` added to this process's environment and
/// collects its exit status and both output streams. A process still running after
/// `timeout` is killed and reported with exit code -1.
RunResult runProcess(const std::vector<std::string>& command,
                     const std::vector<std::pair<std::string, std::string>>& extraEnv = {},
                     std::chrono::seconds timeout = std::chrono::seconds(180));

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

/// One entry of a zip archive as python3's zipfile reads it.
struct ZipEntry {
    std::string name;
    std::uint64_t size = 0;
    /// "YYYY-mm-dd HH:MM:SS" as stored (two-second resolution).
    std::string dateTime;
    /// The upper 16 bits of the external attributes: the Unix mode.
    unsigned mode = 0;
    int createSystem = -1;
    bool isDir = false;
    bool encrypted = false;
    std::uint32_t crc = 0;
};

/// The central directory of `zipFile`, in archive order; fails the test (and returns nothing)
/// when python3 cannot read the archive.
std::vector<ZipEntry> listZip(const std::string& zipFile);

/// Extracts `zipFile` with unzip into a new directory and returns every regular file found
/// there, by path relative to it.
std::map<std::string, std::string> extractZip(const std::string& zipFile, const TempDir& scratch);

/// Runs quvexcolldiag as root in a private mount namespace in which its fixed configuration
/// directory, and optionally /etc's release files, /var/log and the destination, are the test's
/// own. Nothing outside the namespace is changed.
class Sandbox {
  public:
    Sandbox();

    /// Host path of the directory that the program sees as /opt/quvex/conf.
    const std::string& confDir() const { return conf; }
    /// An empty destination directory for the bundles.
    const std::string& dest() const { return destination; }
    const TempDir& scratch() const { return tmp; }

    void writeConfig(const std::string& json) const;

    /// Shows /etc through an overlay that holds /etc/lsb-release and /etc/redhat-release only
    /// as asked.
    void setReleaseFiles(bool lsbRelease, bool redhatRelease);
    /// Shows `hostDir` as /var/log.
    void setVarLog(const std::string& hostDir) { varLog = hostDir; }
    /// Mounts a tmpfs of `size` (mount's notation, e.g. "512k") over the destination.
    void setDestinationSize(const std::string& size) { destSize = size; }

    /// Runs `command` in the namespace (for example setpriv ... quvexcolldiag ...).
    RunResult run(const std::vector<std::string>& command,
                  const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) const;
    /// Runs quvexcolldiag with `args`.
    RunResult diag(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) const;

    /// The entries of the destination directory (names only).
    std::vector<std::string> destEntries() const;

    /// Exit status of run() when the overlay over /etc cannot be mounted on this machine.
    static constexpr int OVERLAY_UNAVAILABLE = 97;

  private:
    TempDir tmp;
    std::string mountPoint;
    std::string mountSource;
    std::string conf;
    std::string destination;
    bool overlayEtc = false;
    bool lsb = false;
    bool redhat = false;
    std::string varLog;
    std::string destSize;
};

/// `text` as a JSON string, quotes included.
std::string jsonQuote(const std::string& text);

/// The bundle name's time stamp ("%Y%m%d-%H%M%S") for `when` in a zone `offsetSeconds` east of
/// UTC.
std::string stampAt(std::time_t when, long offsetSeconds);

}  // namespace colldiagtest
