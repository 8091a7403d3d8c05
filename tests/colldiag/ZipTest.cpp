// The zip writer on its own: which files become entries and under which names, times, modes,
// encryption, archives that must not be created or are not whole, and the zip64 threshold.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CZip.h"
#include "DiagHarness.h"
#include "DiagStatus.h"

namespace fs = std::filesystem;
using namespace colldiagtest;

namespace {

std::set<std::string> names(const std::vector<ZipEntry>& entries) {
    std::set<std::string> all;
    for (const ZipEntry& e : entries) {
        all.insert(e.name);
    }
    return all;
}

void setModificationTime(const std::string& path, std::time_t when) {
    timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// A sparse file of `size` bytes: sizes around 4 GiB without the disk space or the time to
// write them.
void makeSparse(const std::string& path, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            saved = old;
            hadZone = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (hadZone) {
            setenv("TZ", saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::string saved;
    bool hadZone = false;
};

class ZipTest : public ::testing::Test {
  protected:
    std::string zip() const { return dir / "bundle.zip"; }

    TempDir dir;
};

class ZipSourceTest : public ZipTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ZipSourceTest, PacksRegularFilesByRelativePathAndNothingElse) {
    std::string source = dir / "work";
    fs::create_directories(source + "/Mod/sub");
    fs::create_directories(source + "/Mod/empty");
    writeFile(source + "/top.txt", "top\n");
    writeFile(source + "/Mod/b.txt", "b\n");
    writeFile(source + "/Mod/sub/c.txt", "c\n");
    writeFile(source + "/Mod/zero.bin", "");
    fs::create_symlink("top.txt", source + "/link.txt");
    fs::create_symlink("Mod", source + "/linkdir");
    // Opening a pipe for reading would wait for a writer forever.
    ASSERT_EQ(mkfifo((source + "/Mod/pipe").c_str(), 0600), 0);

    ASSERT_EQ(CZip::Zip(source + GetParam(), zip(), "", true), DIAG_SUCCESS);

    std::vector<ZipEntry> entries = listZip(zip());
    EXPECT_EQ(names(entries),
              (std::set<std::string>{"top.txt", "Mod/b.txt", "Mod/sub/c.txt", "Mod/zero.bin"}));
    for (const ZipEntry& e : entries) {
        EXPECT_FALSE(e.isDir) << e.name;
        EXPECT_FALSE(e.encrypted) << e.name;
    }
    EXPECT_EQ(extractZip(zip(), dir), (std::map<std::string, std::string>{{"top.txt", "top\n"},
                                                                          {"Mod/b.txt", "b\n"},
                                                                          {"Mod/sub/c.txt", "c\n"},
                                                                          {"Mod/zero.bin", ""}}));
}

INSTANTIATE_TEST_SUITE_P(TrailingSlash, ZipSourceTest, ::testing::Values("", "/"));

TEST_F(ZipTest, NotRecursivePacksTheTopLevelOnly) {
    std::string source = dir / "work";
    fs::create_directories(source + "/Mod");
    writeFile(source + "/top.txt", "top\n");
    writeFile(source + "/Mod/b.txt", "b\n");

    ASSERT_EQ(CZip::Zip(source, zip(), "", false), DIAG_SUCCESS);
    EXPECT_EQ(names(listZip(zip())), (std::set<std::string>{"top.txt"}));
}

TEST_F(ZipTest, EntryCarriesLocalModificationTimeAndUnixMode) {
    std::string source = dir / "work";
    fs::create_directories(source);
    writeFile(source + "/a.txt", "a\n");
    chmod((source + "/a.txt").c_str(), 0640);
    // 2023-11-14 22:13:21 UTC is 2023-11-15 03:43:21 at +05:30; zip keeps even seconds.
    setModificationTime(source + "/a.txt", 1700000001);

    ScopedTimeZone zone("QVX-5:30");
    ASSERT_EQ(CZip::Zip(source, zip(), "", true), DIAG_SUCCESS);

    std::vector<ZipEntry> entries = listZip(zip());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dateTime, "2023-11-15 03:43:20");
    EXPECT_EQ(entries[0].mode, 0100640u);
    EXPECT_EQ(entries[0].createSystem, 3);
}

TEST_F(ZipTest, PasswordMarksEveryEntryThatHasContentAsEncrypted) {
    std::string source = dir / "work";
    fs::create_directories(source);
    writeFile(source + "/secret.txt", "classified\n");
    writeFile(source + "/empty.txt", "");

    ASSERT_EQ(CZip::Zip(source, zip(), "s3cret", true), DIAG_SUCCESS);

    // Traditional encryption checks the password against the CRC, which an empty file lacks.
    // (Debian's minizip 1.1 reads zlib's 32-bit CRC table as 64-bit values when it derives the
    // keys, so readers cannot decrypt what it writes; the tool itself never sets a password.)
    std::map<std::string, bool> encrypted;
    for (const ZipEntry& e : listZip(zip())) {
        encrypted[e.name] = e.encrypted;
    }
    EXPECT_EQ(encrypted, (std::map<std::string, bool>{{"secret.txt", true}, {"empty.txt", false}}));
}

struct BlockedCase {
    const char* name;
    // What lies at the archive's path beforehand: nothing in a missing directory, a file, a
    // link to a file, or a link to a file that does not exist yet.
    enum { MISSING_DIRECTORY, EXISTING_FILE, LINK, DANGLING_LINK } kind;
};

class ZipBlockedTest : public ZipTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(ZipBlockedTest, ArchiveIsOnlyEverANewFile) {
    std::string source = dir / "work";
    fs::create_directories(source);
    writeFile(source + "/a.txt", "a\n");
    std::string victim = dir / "victim";
    std::string target = zip();
    switch (GetParam().kind) {
        case BlockedCase::MISSING_DIRECTORY:
            target = dir / "missing/bundle.zip";
            break;
        case BlockedCase::EXISTING_FILE:
            writeFile(target, "old\n");
            victim = target;
            break;
        case BlockedCase::LINK:
            writeFile(victim, "old\n");
            fs::create_symlink(victim, target);
            break;
        case BlockedCase::DANGLING_LINK:
            fs::create_symlink(victim, target);
            break;
    }

    EXPECT_EQ(CZip::Zip(source, target, "", true), DIAG_ZIP_OPEN_FAILED);

    if (GetParam().kind == BlockedCase::MISSING_DIRECTORY) {
        EXPECT_FALSE(fs::exists(dir / "missing"));
    } else if (GetParam().kind == BlockedCase::DANGLING_LINK) {
        EXPECT_FALSE(fs::exists(victim));
    } else {
        EXPECT_EQ(readFile(victim), "old\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ZipBlockedTest,
                         ::testing::Values(BlockedCase{"MissingDirectory",
                                                       BlockedCase::MISSING_DIRECTORY},
                                           BlockedCase{"ExistingFile", BlockedCase::EXISTING_FILE},
                                           BlockedCase{"LinkToAFile", BlockedCase::LINK},
                                           BlockedCase{"DanglingLink", BlockedCase::DANGLING_LINK}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs CZip::Zip in a child process whose files cannot grow beyond `limit` bytes, and returns
// its status.
int zipWithFileSizeLimit(const std::string& source, const std::string& zip, rlim_t limit) {
    pid_t pid = fork();
    if (pid == 0) {
        // Writing past the limit then fails with EFBIG instead of killing the process.
        signal(SIGXFSZ, SIG_IGN);
        rlimit fileSize = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &fileSize);
        int status = CZip::Zip(source, zip, "", true);
        _exit(status == DIAG_SUCCESS ? 0 : status == DIAG_FAILURE ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status) == 0 ? DIAG_SUCCESS : WEXITSTATUS(status) == 1 ? DIAG_FAILURE : -2;
}

TEST_F(ZipTest, ArchiveWhoseCentralDirectoryCannotBeWrittenIsAFailure) {
    std::string source = dir / "work";
    fs::create_directories(source + "/Mod");
    for (const char* name : {"a.txt", "Mod/b.txt", "Mod/c.txt"}) {
        writeFile(source + "/" + name, std::string(20000, name[0]) + "\n");
    }
    // Where the central directory starts: the entries before it are the same on every run.
    ASSERT_EQ(CZip::Zip(source, zip(), "", true), DIAG_SUCCESS);
    RunResult offset =
        runProcess({"python3", "-c",
                    "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).start_dir)", zip()});
    ASSERT_EQ(offset.exitCode, 0) << offset.err;
    fs::remove(zip());

    // Every entry fits, the directory that makes them readable does not.
    EXPECT_EQ(zipWithFileSizeLimit(source, zip(), std::stoul(offset.out) + 16), DIAG_FAILURE);
}

struct SizeCase {
    const char* name;
    off_t size;
    bool large;
};

class LargeFileTest : public ZipTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(LargeFileTest, NeedsZip64FromFourGibibytesLessOneByte) {
    std::string file = dir / "sparse";
    makeSparse(file, GetParam().size);
    EXPECT_EQ(CZip::isLargeFile(file), GetParam().large);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeFileTest,
                         ::testing::Values(SizeCase{"Empty", 0, false},
                                           SizeCase{"JustBelow", 0xFFFFFFFE, false},
                                           SizeCase{"Boundary", 0xFFFFFFFF, true},
                                           SizeCase{"Above", 0x100000001, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipTest, MissingFileIsNotLarge) {
    EXPECT_FALSE(CZip::isLargeFile(dir / "missing"));
}

TEST_F(ZipTest, EntryTypeAsksTheFileWhenTheFileSystemDoesNotTell) {
    writeFile(dir / "file", "x");
    fs::create_directories(dir / "directory");
    fs::create_symlink("file", dir / "link");

    EXPECT_EQ(CZip::entryType(DT_UNKNOWN, dir / "file"), DT_REG);
    EXPECT_EQ(CZip::entryType(DT_UNKNOWN, dir / "directory"), DT_DIR);
    EXPECT_EQ(CZip::entryType(DT_UNKNOWN, dir / "link"), DT_LNK);
    EXPECT_EQ(CZip::entryType(DT_UNKNOWN, dir / "missing"), DT_UNKNOWN);
    // What readdir knows is taken as it is.
    EXPECT_EQ(CZip::entryType(DT_LNK, dir / "file"), DT_LNK);
}

}  // namespace
