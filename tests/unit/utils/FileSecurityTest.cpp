/*
 * Tests FileSecurity's file validation on real files in a fresh temporary directory, checking both
 * the verdict and the exact log lines captured from its logger, grouped by level. The mode rule is
 * tested directly through validatePermissions. The owner, group, symbolic link and concurrency
 * cases need a file owned by the service account and are skipped unless the test support can
 * create one. Each test clears the capture just before the call it checks, so messages from setup
 * do not leak into the comparison.
 */
#include "utils/filesecurity.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>
#include <boost/filesystem.hpp>

#include "support/HecEndpoint.h"
#include "support/LogCapture.h"

namespace {

namespace fs = boost::filesystem;

// Skips the test when the process cannot make files owned by the service account. It is used as
// the first statement of a test, so nothing runs before the skip.
#define REQUIRE_SERVICE_FILES()              \
    if (!testsupport::canMakeServiceFiles()) \
    GTEST_SKIP() << "needs root and the quvex account (scripts/install-deps)"

// log4cplus levels as ints, used to select captured messages by level.
constexpr int kInfo = log4cplus::INFO_LOG_LEVEL;
constexpr int kError = log4cplus::ERROR_LOG_LEVEL;
constexpr int kFatal = log4cplus::FATAL_LOG_LEVEL;

/// A fresh directory with one file in it, removed afterwards.
class FileSecurityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // unique_path replaces each % with a random hex digit, so concurrent runs get separate
        // directories.
        dir = fs::temp_directory_path() / fs::unique_path("quvex-filesec-%%%%-%%%%");
        fs::create_directories(dir);
        file = (dir / "ca.pem").string();
        // The tests depend only on the file's existence, mode and ownership, never on its
        // contents.
        std::ofstream(file) << "not really a certificate\n";
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        boost::system::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    /// The file with owner and group "quvex" and the given mode.
    void serviceFile(mode_t mode) { testsupport::makeServiceFile(file, mode); }

    // Searches upwards from 54321 for a uid with no passwd entry. It returns 0 when none is found,
    // which the caller treats as a failed precondition.
    static uid_t unnamedUid() {
        for (uid_t uid = 54321; uid < 64000; ++uid) {
            if (getpwuid(uid) == nullptr) {
                return uid;
            }
        }
        return 0;
    }

    FileSecurity& security = FileSecurity::GetInstance();
    // Captures the messages logged under the FileSecurity name, so tests can compare them by
    // level.
    testsupport::LogCapture log{"FileSecurity"};
    fs::path dir;
    std::string file;
};

// As the cases show, the actual permission bits must be a subset of the expected ones: 0440
// against 0400 adds group read and is refused. The setuid and setgid bits (04000, 02000) are
// ignored. Any execute bit in either value is refused with a fatal message, even when it comes
// only from the expected mode, as with 0500 against 0400.
TEST_F(FileSecurityTest, PermissionRuleAllowsStricterAndRefusesLooserOrExecutable) {
    struct Case {
        int expected;
        int actual;
        bool allowed;
        bool executeMessage;
    };
    const Case cases[] = {
        {0400, 0400, true, false},  {0400, 0000, true, false},  {0444, 0400, true, false},
        {0444, 0444, true, false},  {0400, 0440, false, false}, {0400, 0600, false, false},
        {0400, 0404, false, false}, {0400, 04400, true, false}, {0400, 02400, true, false},
        {0400, 0500, false, true},  {0400, 0410, false, true},  {0444, 0445, false, true},
        {0500, 0400, false, true},
    };
    for (const auto& c : cases) {
        // std::oct makes a failing case print its modes in octal, matching how they are written in
        // the table.
        SCOPED_TRACE(testing::Message() << std::oct << c.expected << " " << c.actual);
        log.clear();
        EXPECT_EQ(security.validatePermissions(c.expected, c.actual), c.allowed);
        EXPECT_EQ(log.messages(kFatal),
                  c.executeMessage ? std::vector<std::string>{"Execute permission is not allowed "
                                                              "on configuration files"}
                                   : std::vector<std::string>{});
    }
}

TEST_F(FileSecurityTest, CorrectOwnerGroupAndModeIsAccepted) {
    REQUIRE_SERVICE_FILES();
    // 0000 passes because it is stricter than 0400, and 04400 passes because the setuid bit is not
    // compared.
    for (const mode_t mode : {0400, 0000, 04400}) {
        serviceFile(mode);
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        log.clear();
        EXPECT_TRUE(security.ValidateFile(FileSecurity::ROOT_CA, file));
        EXPECT_EQ(log.messages(kInfo),
                  (std::vector<std::string>{"Validating file : " + file,
                                            "Validation succeeded for " + file}));
        EXPECT_TRUE(log.messages(kError).empty());
    }
}

// ROOT_CA, SERVER_PRIVATE_KEY and SERVER_CERTIFICATE all expect 400 here, and UNASSIGNED expects
// 444. A mode with an execute bit logs a fatal line in addition to the error.
TEST_F(FileSecurityTest, ModeLooserThanTheKindAllowsIsRefused) {
    REQUIRE_SERVICE_FILES();
    struct Case {
        FileSecurity::FileTags tag;
        mode_t mode;
        const char* error;
        bool executeMessage;
    };
    const Case cases[] = {
        {FileSecurity::ROOT_CA, 0440, "should be 400 but is 440", false},
        {FileSecurity::SERVER_PRIVATE_KEY, 0600, "should be 400 but is 600", false},
        {FileSecurity::SERVER_CERTIFICATE, 0444, "should be 400 but is 444", false},
        {FileSecurity::ROOT_CA, 0500, "should be 400 but is 500", true},
        {FileSecurity::UNASSIGNED, 0644, "should be 444 but is 644", false},
    };
    for (const auto& c : cases) {
        serviceFile(c.mode);
        SCOPED_TRACE(c.error);
        log.clear();
        EXPECT_FALSE(security.ValidateFile(c.tag, file));
        // The expected error capitalises the case's text: substr(1) drops the lower-case 's' and
        // the literal supplies 'S'.
        const std::string expected = file +
                                     " permission is not matching security configuration. S" +
                                     std::string(c.error).substr(1);
        EXPECT_EQ(log.messages(kError), std::vector<std::string>{expected});
        EXPECT_EQ(log.messages(kFatal).size(), c.executeMessage ? 1u : 0u);
    }
}

// Owner and group are checked separately, and each failure reports names, not numbers. Root owner
// with the service group fails on ownership; service owner with root group fails on group.
TEST_F(FileSecurityTest, WrongOwnerOrGroupIsRefusedWithNames) {
    REQUIRE_SERVICE_FILES();
    serviceFile(0400);
    const struct passwd* quvex = getpwnam("quvex");
    ASSERT_NE(quvex, nullptr);

    ASSERT_EQ(chown(file.c_str(), 0, quvex->pw_gid), 0);
    log.clear();
    EXPECT_FALSE(security.ValidateFile(FileSecurity::ROOT_CA, file));
    EXPECT_EQ(log.messages(kError),
              std::vector<std::string>{file + " ownership is not matching security configuration. "
                                              "should be quvex but is root"});

    ASSERT_EQ(chown(file.c_str(), quvex->pw_uid, 0), 0);
    log.clear();
    EXPECT_FALSE(security.ValidateFile(FileSecurity::ROOT_CA, file));
    EXPECT_EQ(
        log.messages(kError),
        std::vector<std::string>{file + " group is not matching security configuration. should be "
                                        "quvex but is root"});
}

TEST_F(FileSecurityTest, OwnerWithoutANameCannotBeChecked) {
    REQUIRE_SERVICE_FILES();
    serviceFile(0400);
    const uid_t uid = unnamedUid();
    ASSERT_NE(uid, 0u);
    // A gid of -1 leaves the group unchanged, so only the owner becomes the nameless uid.
    ASSERT_EQ(chown(file.c_str(), uid, static_cast<gid_t>(-1)), 0);
    log.clear();

    // A uid with no name cannot be compared with the configured owner name, so validation fails
    // with a generic fetch error instead of an ownership mismatch.
    EXPECT_FALSE(security.ValidateFile(FileSecurity::ROOT_CA, file));
    EXPECT_EQ(log.messages(kError), std::vector<std::string>{"Failed to fetch file info"});
}

// Mode and ownership are read from the link's target, while the success message names the link
// path. Once the target is removed, the dangling link is reported as not found.
TEST_F(FileSecurityTest, SymbolicLinkIsJudgedByItsTarget) {
    REQUIRE_SERVICE_FILES();
    serviceFile(0400);
    const std::string link = (dir / "link.pem").string();
    fs::create_symlink(file, link);
    log.clear();
    EXPECT_TRUE(security.ValidateFile(FileSecurity::ROOT_CA, link));
    EXPECT_TRUE(log.contains("Validation succeeded for " + link));

    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    log.clear();
    EXPECT_FALSE(security.ValidateFile(FileSecurity::ROOT_CA, link));
    EXPECT_TRUE(log.contains("Should be 400 but is 644"));

    fs::remove(file);
    log.clear();
    EXPECT_FALSE(security.ValidateFile(FileSecurity::ROOT_CA, link));
    EXPECT_EQ(log.messages(kError), std::vector<std::string>{"File not found"});
}

TEST_F(FileSecurityTest, MissingFileIsRefusedForEveryKind) {
    const std::string missing = (dir / "absent.pem").string();
    // Tags are cast from plain ints, and absence is reported for each of them. Only the opening
    // info line is logged before the error, so the missing-file check comes before any rule that
    // depends on the tag.
    for (const int tag : {0, 4, 9}) {
        SCOPED_TRACE(tag);
        log.clear();
        EXPECT_FALSE(security.ValidateFile(static_cast<FileSecurity::FileTags>(tag), missing));
        EXPECT_EQ(log.messages(kInfo), std::vector<std::string>{"Validating file : " + missing});
        EXPECT_EQ(log.messages(kError), std::vector<std::string>{"File not found"});
    }
}

// Tag 7 has no configuration row, so even a 0777 file passes with no mode or ownership check. No
// service file is needed.
TEST_F(FileSecurityTest, KindWithoutARowAcceptsAnyExistingFile) {
    ASSERT_EQ(chmod(file.c_str(), 0777), 0);
    log.clear();
    EXPECT_TRUE(security.ValidateFile(static_cast<FileSecurity::FileTags>(7), file));
    EXPECT_EQ(log.messages(kInfo),
              (std::vector<std::string>{"Validating file : " + file,
                                        "No security configuration defined for file. continuing"}));
}

TEST_F(FileSecurityTest, StatusErrorOtherThanAbsenceIsRaised) {
    const std::string loop = (dir / "loop.pem").string();
    // Two links pointing at each other make the status lookup fail with a loop error. Only a
    // missing file becomes a false result; this error reaches the caller as boost's
    // filesystem_error.
    fs::create_symlink(dir / "back.pem", loop);
    fs::create_symlink(loop, dir / "back.pem");
    EXPECT_THROW(security.ValidateFile(FileSecurity::ROOT_CA, loop), fs::filesystem_error);
}

TEST_F(FileSecurityTest, ConcurrentValidationsAgree) {
    REQUIRE_SERVICE_FILES();
    serviceFile(0400);
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    // Four threads validate the same correctly owned file 50 times each, and all 200 calls must
    // return true.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                accepted += security.ValidateFile(FileSecurity::ROOT_CA, file) ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted.load(), 200);
}

}  // namespace
