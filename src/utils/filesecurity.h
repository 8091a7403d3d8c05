#pragma once

#include <map>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <boost/any.hpp>

/// Decides whether a certificate, key, key password or CA file is safe to use: it must
/// exist, carry no execute bit, be no more permissive than its kind allows and belong to
/// the service account's user and group.
///
/// One read-only instance per process, safe to use from several threads at once.
class FileSecurity {
  public:
    /// The kinds of security-relevant file.
    enum FileTags {
        UNASSIGNED = 0,
        SERVER_CERTIFICATE = 1,
        SERVER_PRIVATE_KEY = 2,
        SERVER_KEY_PASSWORD = 3,
        ROOT_CA = 4,
    };

    static FileSecurity& GetInstance();

    /// True when the file at `path` may be used as a file of kind `tag`; every refusal is
    /// logged. Throws boost::filesystem::filesystem_error when the file's status cannot be
    /// taken for a reason other than its absence.
    bool ValidateFile(FileTags tag, const std::string& path);

    /// True when `actual` grants nothing that `expected` does not and neither has an
    /// execute bit; the set-user-id, set-group-id and sticky bits are not looked at.
    bool validatePermissions(int expected, int actual);

    /// Fills the table of expected mode, user and group per kind.
    void buildConfigMap();

    FileSecurity(const FileSecurity&) = delete;
    FileSecurity& operator=(const FileSecurity&) = delete;

  private:
    FileSecurity();
    ~FileSecurity() = default;

    /// Per kind: expected permissions (int), owner user name and owner group name
    /// (const char*).
    std::map<FileTags, std::vector<boost::any>> configMap;
    log4cplus::Logger logger;
};
