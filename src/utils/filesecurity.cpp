#include "utils/filesecurity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <log4cplus/loggingmacros.h>
#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

namespace {

/// The account the daemon runs as once it has dropped root.
constexpr const char* SERVICE_USER = "quvex";
constexpr const char* SERVICE_GROUP = "quvex";

/// Names longer than this are compared on their first this-many characters only.
constexpr std::size_t NAME_COMPARE_LENGTH = 64;

std::size_t lookupBufferSize(int sysconfName) {
    const long suggested = sysconf(sysconfName);
    return suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
}

// The reentrant look-ups write into a caller's buffer, so concurrent validations never
// share a result; the buffer grows while the entry does not fit.
boost::optional<std::string> userName(uid_t uid) {
    std::vector<char> buffer(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
    for (;;) {
        struct passwd entry;
        struct passwd* result = nullptr;
        const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) {
            return boost::none;
        }
        return std::string(result->pw_name);
    }
}

boost::optional<std::string> groupName(gid_t gid) {
    std::vector<char> buffer(lookupBufferSize(_SC_GETGR_R_SIZE_MAX));
    for (;;) {
        struct group entry;
        struct group* result = nullptr;
        const int rc = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) {
            return boost::none;
        }
        return std::string(result->gr_name);
    }
}

}  // namespace

FileSecurity& FileSecurity::GetInstance() {
    static FileSecurity instance;
    return instance;
}

FileSecurity::FileSecurity() : logger(log4cplus::Logger::getInstance("FileSecurity")) {
    buildConfigMap();
}

void FileSecurity::buildConfigMap() {
    configMap[UNASSIGNED] = {0444, SERVICE_USER, SERVICE_GROUP};
    configMap[SERVER_CERTIFICATE] = {0400, SERVICE_USER, SERVICE_GROUP};
    configMap[SERVER_PRIVATE_KEY] = {0400, SERVICE_USER, SERVICE_GROUP};
    configMap[SERVER_KEY_PASSWORD] = {0400, SERVICE_USER, SERVICE_GROUP};
    configMap[ROOT_CA] = {0400, SERVICE_USER, SERVICE_GROUP};

    for (const auto& row : configMap) {
        try {
            LOG4CPLUS_TRACE_FMT(logger, "Filetype : %d perms : %o user : %s group : %s",
                                static_cast<int>(row.first), boost::any_cast<int>(row.second[0]),
                                boost::any_cast<const char*>(row.second[1]),
                                boost::any_cast<const char*>(row.second[2]));
        } catch (const boost::bad_any_cast& e) {
            LOG4CPLUS_ERROR_FMT(logger, "Exception thrown while trying to read configuration : %s",
                                e.what());
        }
    }
}

bool FileSecurity::ValidateFile(FileTags tag, const std::string& path) {
    LOG4CPLUS_INFO_FMT(logger, "Validating file : %s", path.c_str());

    // Follows symbolic links; only absence is answered here, any other failure is thrown.
    const boost::filesystem::file_status status = boost::filesystem::status(path);
    if (!boost::filesystem::exists(status)) {
        LOG4CPLUS_ERROR_FMT(logger, "File not found");
        return false;
    }

    const auto row = configMap.find(tag);
    if (row == configMap.end()) {
        LOG4CPLUS_INFO_FMT(logger, "No security configuration defined for file. continuing");
        return true;
    }

    try {
        const int expectedPerms = boost::any_cast<int>(row->second.at(0));
        const char* expectedUser = boost::any_cast<const char*>(row->second.at(1));
        const char* expectedGroup = boost::any_cast<const char*>(row->second.at(2));

        const int actualPerms =
            static_cast<int>(status.permissions() & boost::filesystem::perms_mask);
        if (!validatePermissions(expectedPerms, actualPerms)) {
            LOG4CPLUS_ERROR_FMT(logger,
                                "%s permission is not matching security configuration. Should be "
                                "%o but is %o",
                                path.c_str(), expectedPerms, actualPerms);
            return false;
        }

        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            LOG4CPLUS_ERROR_FMT(logger, "Failed to fetch file info");
            return false;
        }
        const auto owner = userName(info.st_uid);
        const auto group = groupName(info.st_gid);
        if (!owner || !group || expectedUser == nullptr || expectedGroup == nullptr) {
            LOG4CPLUS_ERROR_FMT(logger, "Failed to fetch file info");
            return false;
        }
        if (std::strncmp(expectedUser, owner->c_str(), NAME_COMPARE_LENGTH) != 0) {
            LOG4CPLUS_ERROR_FMT(logger,
                                "%s ownership is not matching security configuration. should be "
                                "%s but is %s",
                                path.c_str(), expectedUser, owner->c_str());
            return false;
        }
        if (std::strncmp(expectedGroup, group->c_str(), NAME_COMPARE_LENGTH) != 0) {
            LOG4CPLUS_ERROR_FMT(logger,
                                "%s group is not matching security configuration. should be %s "
                                "but is %s",
                                path.c_str(), expectedGroup, group->c_str());
            return false;
        }
    } catch (const boost::bad_any_cast& e) {
        LOG4CPLUS_ERROR_FMT(logger, "Exception thrown : %s", e.what());
        return false;
    }

    LOG4CPLUS_INFO_FMT(logger, "Validation succeeded for %s", path.c_str());
    return true;
}

bool FileSecurity::validatePermissions(int expected, int actual) {
    const int expectedDigits[] = {(expected / 64) % 8, (expected / 8) % 8, expected % 8};
    const int actualDigits[] = {(actual / 64) % 8, (actual / 8) % 8, actual % 8};
    for (int i = 0; i < 3; ++i) {
        if ((expectedDigits[i] & 1) != 0 || (actualDigits[i] & 1) != 0) {
            LOG4CPLUS_FATAL_FMT(logger, "Execute permission is not allowed on configuration files");
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if ((actualDigits[i] & ~expectedDigits[i]) != 0) {
            return false;
        }
    }
    return true;
}
