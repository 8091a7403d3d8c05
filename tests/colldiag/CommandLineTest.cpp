// quvexcolldiag's command line, root check, bundle name and the failures that end a run
// without a bundle.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DiagHarness.h"

namespace fs = std::filesystem;
using namespace colldiagtest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Compared in full against stdout, so any change to the program's help text must be copied here
// exactly, newlines included.
const std::string USAGE =
    "Usage: quvexcolldiag [OPTION]... [DESTINATION PATH]...\n"
    "Creates a zip of files with quvexcollector information.\n"
    "Mandatory argument:\n"
    "-p: Path to the destination folder to create the quvexcolldiag zip bundle\n";

// The path as the program sees it inside the sandbox, where Sandbox's conf directory is bound to
// this location; tests write the file through sandbox.writeConfig.
const std::string CONFIG_PATH = "/opt/quvex/conf/quvexcolldiagconf.json";

// A zone with a half-hour offset, so that a name made from UTC or from the machine's own zone
// cannot pass for local time.
const std::pair<std::string, std::string> ZONE = {"TZ", "QVX-5:30"};
// In a POSIX TZ string the sign is inverted, so "QVX-5:30" is 5 h 30 min ahead of UTC: 5*3600 +
// 30*60 = 19800 seconds, the amount stampAt adds to UTC.
constexpr long ZONE_OFFSET = 5 * 3600 + 30 * 60;

// Writes `dest` in place of the placeholder "DEST".
std::vector<std::string> withDest(std::vector<std::string> args, const std::string& dest) {
    for (std::string& arg : args) {
        if (arg == "DEST") {
            arg = dest;
        }
    }
    return args;
}

class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        COLLDIAG_REQUIRE_ROOT();
        // One execute entry producing uname.txt under General; BundleNameTest expects exactly that
        // one archive entry.
        sandbox.writeConfig(R"({"General": {"uname": {"type": "execute", "cmd": "uname -s",
                                                       "output": "uname.txt"}}})");
    }

    // A new Sandbox for every test, so destinations and configs never carry over between cases.
    Sandbox sandbox;
};

// name becomes the test-name suffix through the instantiation lambdas; expectedErr is left empty
// for UsageTest, which expects no stderr at all.
struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    std::string expectedErr;
};

class UsageTest : public CommandLineTest, public ::testing::WithParamInterface<ArgsCase> {};

// -h wins wherever it stands, even beside a valid path or before an unknown option: exit 0, no
// stderr and nothing written to the destination.
TEST_P(UsageTest, PrintsTheFourUsageLinesAndDoesNothingElse) {
    RunResult run = sandbox.diag(withDest(GetParam().args, sandbox.dest()));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, USAGE);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(sandbox.destEntries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Options, UsageTest,
                         ::testing::Values(ArgsCase{"Alone", {"-h"}, ""},
                                           ArgsCase{"BeforeAPath", {"-h", "-p", "DEST"}, ""},
                                           ArgsCase{"AfterAPath", {"-p", "DEST", "-h"}, ""},
                                           ArgsCase{"BeforeAnInvalidOption", {"-h", "-z"}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

class UsageErrorTest : public CommandLineTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(UsageErrorTest, FailsWithItsLineAndCreatesNothing) {
    RunResult run = sandbox.diag(withDest(GetParam().args, sandbox.dest()));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    // Every error line carries the "quvexcolldiag: ERROR: " prefix and ends with a newline.
    EXPECT_EQ(run.err, "quvexcolldiag: ERROR: " + GetParam().expectedErr);
    EXPECT_THAT(sandbox.destEntries(), IsEmpty());
}

// A bare path without -p counts as no path at all, while -p with no following value is reported as
// an invalid option, not as an empty path.
INSTANTIATE_TEST_SUITE_P(
    Options, UsageErrorTest,
    ::testing::Values(
        ArgsCase{"NoPath", {}, "Provide valid path with -p, Path value cannot be empty\n"},
        ArgsCase{
            "EmptyPath", {"-p", ""}, "Provide valid path with -p, Path value cannot be empty\n"},
        ArgsCase{"UnknownOption", {"-z"}, "Invalid, use -h for help\n"},
        ArgsCase{"PathOptionWithoutValue", {"-p"}, "Invalid, use -h for help\n"},
        ArgsCase{"UnknownOptionAfterAPath", {"-p", "DEST", "-x"}, "Invalid, use -h for help\n"},
        ArgsCase{
            "ArgumentOnly", {"DEST"}, "Provide valid path with -p, Path value cannot be empty\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLineTest, RefusesToRunWithoutRoot) {
    // Makes the destination writable for uid 65534, so an empty destination afterwards shows the
    // root check stopped the run, not file permissions.
    chmod(sandbox.dest().c_str(), 0777);
    // setpriv drops to uid and gid 65534 and clears supplementary groups only inside the sandbox
    // command, after unshare has already set up the mounts as root.
    RunResult run = sandbox.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 diagProgram(), "-p", sandbox.dest()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quvexcolldiag: ERROR: Please run quvexcolldiag as superuser\n");
    EXPECT_THAT(sandbox.destEntries(), IsEmpty());
}

// The parameter is appended to the destination: "" or "/", checking that a trailing slash gives
// the same result.
class BundleNameTest : public CommandLineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BundleNameTest, IsTheDestinationPlusTheLocalTimeWhateverTheTrailingSlash) {
    // The bundle's stamp is taken during the run, so it must fall between the stamps of these two
    // readings.
    std::time_t before = std::time(nullptr);
    RunResult run = sandbox.diag({"-p", sandbox.dest() + GetParam()}, {ZONE});
    std::time_t after = std::time(nullptr);

    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The work directory is gone; only the bundle stays.
    std::vector<std::string> entries = sandbox.destEntries();
    // One entry only: the work directory used while collecting has been removed.
    ASSERT_EQ(entries.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(entries[0], match, std::regex(R"(quvexcolldiag-(\d{8}-\d{6})\.zip)")))
        << entries[0];
    // Plain string comparison works because the stamp is fixed-width YYYYMMDD-HHMMSS, so lexical
    // order matches time order, e.g. "20240101-235959" < "20240102-000000".
    EXPECT_GE(match[1].str(), stampAt(before, ZONE_OFFSET));
    EXPECT_LE(match[1].str(), stampAt(after, ZONE_OFFSET));
    std::string zip = sandbox.dest() + "/" + entries[0];
    // The expected path has a single slash in both cases, so a trailing "/" in the argument must
    // not produce "//" in the message.
    EXPECT_EQ(run.out, "quvexcolldiag: INFO: Zip file was successfully created in " + zip + "\n");

    std::vector<ZipEntry> zipped = listZip(zip);
    ASSERT_EQ(zipped.size(), 1u);
    EXPECT_EQ(zipped[0].name, "General/uname.txt");
}

INSTANTIATE_TEST_SUITE_P(Destination, BundleNameTest, ::testing::Values("", "/"));

TEST_F(CommandLineTest, EmptyConfigurationGivesAnEmptyBundle) {
    // Overrides the SetUp config; the result must still be a zip, just with zero entries.
    sandbox.writeConfig("{}");
    RunResult run = sandbox.diag({"-p", sandbox.dest()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> entries = sandbox.destEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(listZip(sandbox.dest() + "/" + entries[0]), IsEmpty());
    // unzip, too, reads it as a valid archive without entries.
    RunResult listed = runProcess({"unzip", "-l", sandbox.dest() + "/" + entries[0]});
    EXPECT_THAT(listed.out + listed.err, HasSubstr("zipfile is empty"));
}

TEST_F(CommandLineTest, DestinationThatDoesNotExistGivesNoBundle) {
    std::string missing = sandbox.dest() + "/missing";
    // The destination's parent exists but the directory does not, and the program must not create
    // it.
    RunResult run = sandbox.diag({"-p", missing});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("quvexcolldiag: ERROR: Directory creation failed, "));
    // The second error names the work directory, which is built as destination + "/quvexcolldiag-"
    // + stamp.
    EXPECT_THAT(run.err, HasSubstr("quvexcolldiag: ERROR: Cannot create output archive directory " +
                                   missing + "/quvexcolldiag-"));
    EXPECT_THAT(sandbox.destEntries(), IsEmpty());
}

struct ConfigCase {
    const char* name;
    // When present is false the file removed by the test is not written again, giving the Missing
    // case.
    bool present;
    std::string content;
    std::string expectedErr;
};

class ConfigFileTest : public CommandLineTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigFileTest, ThatCannotBeReadEndsTheRunWithoutAnything) {
    // Removes the config SetUp wrote, so only the case's content, or nothing, is there.
    fs::remove(sandbox.confDir() + "/quvexcolldiagconf.json");
    if (GetParam().present) {
        sandbox.writeConfig(GetParam().content);
    }
    RunResult run = sandbox.diag({"-p", sandbox.dest()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quvexcolldiag: ERROR: " + GetParam().expectedErr);
    EXPECT_THAT(sandbox.destEntries(), IsEmpty());
}

// A missing file is an open error; truncated JSON and non-JSON text are both parse errors with the
// same message.
INSTANTIATE_TEST_SUITE_P(
    Problems, ConfigFileTest,
    ::testing::Values(ConfigCase{"Missing", false, "",
                                 "Cannot open config file " + CONFIG_PATH + "\n"},
                      ConfigCase{"Truncated", true, R"({"General": {"a": {"type": )",
                                 "Cannot parse config file " + CONFIG_PATH + "\n"},
                      ConfigCase{"NotJson", true, "General = uname",
                                 "Cannot parse config file " + CONFIG_PATH + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bundle's names are predictable and the destination is often /tmp: names planted there
// by somebody else must never be written through or removed.
class PlantedNameTest : public CommandLineTest {
  protected:
    // Links every name the run could pick in the next half minute to `target`.
    void plant(const std::string& suffix, const std::string& target) {
        // Covers 32 seconds, from one before now to 30 after, since the stamp the run picks comes
        // later and may cross second boundaries; runs must use ZONE so their stamps match these.
        std::time_t now = std::time(nullptr);
        for (std::time_t t = now - 1; t <= now + 30; ++t) {
            std::string link =
                sandbox.dest() + "/quvexcolldiag-" + stampAt(t, ZONE_OFFSET) + suffix;
            // The target exists, so each link resolves and writing through it would reach the
            // victim.
            fs::create_symlink(target, link);
            planted.push_back(link);
        }
    }

    // Each planted link must still be a symlink, and the count check shows no bundle or work
    // directory was left next to them.
    void expectPlantedLinksUntouched() {
        for (const std::string& link : planted) {
            EXPECT_TRUE(fs::is_symlink(link)) << link;
        }
        EXPECT_EQ(sandbox.destEntries().size(), planted.size());
    }

    std::vector<std::string> planted;
};

TEST_F(PlantedNameTest, WorkDirectoryNameIsNotReused) {
    std::string victim = sandbox.scratch() / "victim";
    fs::create_directories(victim);
    writeFile(victim + "/keep.txt", "kept\n");
    // Every possible work directory name is a link to a real directory holding keep.txt.
    plant("", victim);

    RunResult run = sandbox.diag({"-p", sandbox.dest()}, {ZONE});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr("Cannot create output archive directory"));
    std::vector<std::string> victimEntries;
    // The victim directory must hold exactly keep.txt, unchanged: nothing written into it and
    // nothing removed through the link.
    for (const auto& entry : fs::directory_iterator(victim)) {
        victimEntries.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(victimEntries, ::testing::ElementsAre("keep.txt"));
    EXPECT_EQ(readFile(victim + "/keep.txt"), "kept\n");
    expectPlantedLinksUntouched();
}

TEST_F(PlantedNameTest, ZipNameIsNotFollowed) {
    std::string victim = sandbox.scratch() / "victim.txt";
    writeFile(victim, "precious\n");
    // Only the .zip names are taken, so the work directory can still be created; only creating the
    // zip fails.
    plant(".zip", victim);

    RunResult run = sandbox.diag({"-p", sandbox.dest()}, {ZONE});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr("quvexcolldiag: ERROR: Cannot create zip " + sandbox.dest() +
                                   "/quvexcolldiag-"));
    // No success line may be printed when the zip could not be created.
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("successfully")));
    EXPECT_EQ(readFile(victim), "precious\n");
    // The work directory was still removed.
    expectPlantedLinksUntouched();
}

}  // namespace
