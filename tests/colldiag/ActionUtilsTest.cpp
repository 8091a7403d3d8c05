// The helpers under the actions: file tests, directory creation, command output to a file.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "CActionUtils.h"
#include "DiagHarness.h"
#include "DiagStatus.h"

namespace fs = std::filesystem;
using namespace colldiagtest;

namespace {

class ActionUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(dir / "file", "x");
        fs::create_directories(dir / "directory");
        fs::create_symlink("file", dir / "link-to-file");
        fs::create_symlink("directory", dir / "link-to-directory");
        fs::create_symlink("nothing", dir / "dangling");
    }

    TempDir dir;
};

TEST_F(ActionUtilsTest, IsFileMeansAnExistingNonDirectoryAfterLinks) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {dir / "missing", false},
        {dir / "file", true},
        {dir / "directory", false},
        {dir / "link-to-file", true},
        {dir / "link-to-directory", false},
        {dir / "dangling", false},
        {"/dev/null", true},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(CActionUtils::isFile(path), expected) << "'" << path << "'";
    }
}

TEST_F(ActionUtilsTest, CreateDirMakesOneLevelOrAcceptsAnExistingDirectory) {
    const std::pair<std::string, int> cases[] = {
        {"", DIAG_INVALID_INPUT},     {dir / "directory", DIAG_SUCCESS},
        {dir / "new", DIAG_SUCCESS},  {dir / "missing/new", DIAG_FAILURE},
        {dir / "file", DIAG_FAILURE},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(CActionUtils::CreateDir(path), expected) << "'" << path << "'";
    }
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(ActionUtilsTest, CreatePrivateDirRefusesAnythingAlreadyThere) {
    EXPECT_EQ(CActionUtils::CreatePrivateDir(dir / "private"), DIAG_SUCCESS);
    struct stat status;
    ASSERT_EQ(stat((dir / "private").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0077, 0u);
    for (const char* taken : {"private", "directory", "link-to-directory", "dangling", "file"}) {
        EXPECT_EQ(CActionUtils::CreatePrivateDir(dir / taken), DIAG_FAILURE) << taken;
    }
    EXPECT_FALSE(fs::exists(dir / "nothing"));
}

TEST_F(ActionUtilsTest, ExecuteCmdReportsWhatWasNotStored) {
    struct Case {
        std::string command;
        std::string output;
        int expected;
    };
    const Case cases[] = {
        {"", dir / "out1", DIAG_INVALID_INPUT},
        {"echo x", "", DIAG_INVALID_INPUT},
        {"true", dir / "out2", DIAG_NOT_FOUND},
        {"echo x", dir / "missing/out3", DIAG_FAILURE},
        // Every write fails with "no space left on device".
        {"echo x", "/dev/full", DIAG_FAILURE},
        {"echo stored", dir / "out4", DIAG_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CActionUtils::executeCmd(c.command, c.output), c.expected)
            << "'" << c.command << "' into '" << c.output << "'";
    }
    // A command without output leaves no file.
    EXPECT_FALSE(fs::exists(dir / "out2"));
    EXPECT_EQ(readFile(dir / "out4"), "stored\n");
}

}  // namespace
