// The collection actions as the built program runs them: real commands, logs, files and
// directories, the bundle read back with python3's zipfile and unzip.

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DiagHarness.h"

namespace fs = std::filesystem;
using namespace colldiagtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string ERROR = "quvexcolldiag: ERROR: ";
const std::string NOT_COLLECTED = "quvexcolldiag: INFO: Some resources could not be collected\n";

using Members = std::vector<std::pair<std::string, std::string>>;

// {"key": "value", ...} with every value a JSON string.
std::string object(const Members& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        text += (text.size() > 1 ? ", " : "") + jsonQuote(key) + ": " + value;
    }
    return text + "}";
}

std::string action(const Members& members) {
    Members quoted;
    for (const auto& [key, value] : members) {
        quoted.push_back({key, jsonQuote(value)});
    }
    return object(quoted);
}

std::string gzipped(const TempDir& dir, const std::string& name, const std::string& content) {
    std::string path = dir / name;
    writeFile(path, content);
    RunResult gzip = runProcess({"gzip", "-n", path});
    EXPECT_EQ(gzip.exitCode, 0) << gzip.err;
    return path + ".gz";
}

struct Bundle {
    RunResult run;
    std::vector<ZipEntry> entries;
    /// Content of every entry, by name, as unzip extracted it.
    std::map<std::string, std::string> files;

    const ZipEntry* entry(const std::string& name) const {
        for (const ZipEntry& e : entries) {
            if (e.name == name) {
                return &e;
            }
        }
        return nullptr;
    }
    std::set<std::string> names() const {
        std::set<std::string> all;
        for (const ZipEntry& e : entries) {
            all.insert(e.name);
        }
        return all;
    }
};

class CollectionTest : public ::testing::Test {
  protected:
    void SetUp() override { COLLDIAG_REQUIRE_ROOT(); }

    // Runs the tool on `config` and reads back the bundle, checking what holds for every
    // bundle: only the zip stays behind, and it holds nothing but regular files.
    Bundle collect(const std::string& config, bool extract = true) {
        sandbox.writeConfig(config);
        Bundle bundle;
        bundle.run = sandbox.diag({"-p", sandbox.dest()});
        std::vector<std::string> left = sandbox.destEntries();
        if (bundle.run.exitCode != 0) {
            return bundle;
        }
        EXPECT_EQ(left.size(), 1u) << "the work directory was not removed";
        if (left.size() != 1) {
            return bundle;
        }
        std::string zip = sandbox.dest() + "/" + left[0];
        EXPECT_THAT(bundle.run.out,
                    ::testing::EndsWith(
                        "quvexcolldiag: INFO: Zip file was successfully created in " + zip + "\n"));
        bundle.entries = listZip(zip);
        for (const ZipEntry& e : bundle.entries) {
            EXPECT_FALSE(e.isDir) << e.name;
            EXPECT_NE(e.name.back(), '/') << e.name;
            EXPECT_TRUE(S_ISREG(e.mode)) << e.name << " has mode " << std::oct << e.mode;
        }
        if (!bundle.entries.empty()) {
            RunResult tested = runProcess({"unzip", "-tqq", zip});
            EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
            if (extract) {
                bundle.files = extractZip(zip, sandbox.scratch());
            }
        }
        return bundle;
    }

    Sandbox sandbox;
    TempDir data;
};

TEST_F(CollectionTest, SkippedModulesAndActionsOnlyReportThemselves) {
    writeFile(data / "notes.txt", "notes\n");
    Bundle bundle = collect(object({
        {"TrelmCollector",
         object({{"upper case type",
                  action({{"type", "EXECUTE"}, {"cmd", "echo upper"}, {"output", "upper.txt"}})},
                 {"unknown type", action({{"type", "frob"}, {"output", "frob.txt"}})},
                 {"no command", action({{"type", "execute"}, {"output", "nocmd.txt"}})}})},
        {"Other",
         object({{"a",
                  action({{"type", "execute"}, {"cmd", "echo other"}, {"output", "other.txt"}})}})},
        {"general", object({{"copy", action({{"type", "Copy"}, {"src", data / "notes.txt"}})}})},
    }));

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    EXPECT_THAT(bundle.run.out, Not(HasSubstr("Some resources")));
    EXPECT_THAT(bundle.run.err, HasSubstr(ERROR + "Not a supported key type frob\n"));
    EXPECT_THAT(bundle.run.err, HasSubstr(ERROR + "Cannot set parameters, No such node (cmd)"));
    EXPECT_THAT(bundle.run.err,
                HasSubstr(ERROR + "Module name not part of supported modules, cannot "
                                  "create Other\n"));
    EXPECT_EQ(bundle.files,
              (std::map<std::string, std::string>{{"TrelmCollector/upper.txt", "upper\n"},
                                                  {"general/notes.txt", "notes\n"}}));
}

TEST_F(CollectionTest, ActionsThatCannotBeReadCountAsNotCollected) {
    Bundle bundle = collect(object(
        {{"General",
          object({
              {"no type", action({{"cmd", "echo x"}, {"output", "x.txt"}})},
              {"not an object", jsonQuote("uname")},
              {"good", action({{"type", "execute"}, {"cmd", "echo good"}, {"output", "good.txt"}})},
          })}}));

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    EXPECT_EQ(bundle.run.err, ERROR + "Cannot parse, No such node (type)\n" + ERROR +
                                  "Cannot parse, No such node (type)\n");
    EXPECT_THAT(bundle.run.out, ::testing::StartsWith(NOT_COLLECTED));
    EXPECT_EQ(bundle.files, (std::map<std::string, std::string>{{"General/good.txt", "good\n"}}));
}

struct ExecuteCase {
    const char* name;
    std::string cmd;
    std::string requiredFile;
    bool stored;
    std::string expectedContent;
    std::string expectedErr;
};

class ExecuteTest : public CollectionTest, public ::testing::WithParamInterface<ExecuteCase> {};

TEST_P(ExecuteTest, StoresTheCommandOutputOrReportsWhyNot) {
    const ExecuteCase& c = GetParam();
    writeFile(data / "installed", "");
    Members members = {{"type", "execute"}, {"cmd", c.cmd}, {"output", "out.txt"}};
    if (!c.requiredFile.empty()) {
        members.push_back(
            {"isFilePresent", c.requiredFile == "PRESENT" ? data / "installed" : c.requiredFile});
    }
    Bundle bundle = collect(object({{"TrelmCollector", object({{"run", action(members)}})}}));

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    if (c.stored) {
        EXPECT_EQ(
            bundle.files,
            (std::map<std::string, std::string>{{"TrelmCollector/out.txt", c.expectedContent}}));
        EXPECT_THAT(bundle.run.out, Not(HasSubstr("Some resources")));
        EXPECT_EQ(bundle.run.err, "");
    } else {
        EXPECT_TRUE(bundle.entries.empty());
        EXPECT_THAT(bundle.run.out, ::testing::StartsWith(NOT_COLLECTED));
        EXPECT_THAT(bundle.run.err, HasSubstr(c.expectedErr));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ExecuteTest,
    ::testing::Values(
        ExecuteCase{"Output", "printf 'one\\ntwo\\n'", "", true, "one\ntwo\n", ""},
        ExecuteCase{"NulBytesAndLongLines",
                    "printf 'a\\0b\\n'; head -c 5000 /dev/zero | tr '\\0' x", "", true,
                    std::string("a\0b\n", 4) + std::string(5000, 'x'), ""},
        ExecuteCase{"RequiredFilePresent", "echo present", "PRESENT", true, "present\n", ""},
        ExecuteCase{"RequiredFileMissing", "echo absent", "/nonexistent/quvex-tool", false, "",
                    ERROR + "File not found for command to execute, /nonexistent/quvex-tool\n"},
        ExecuteCase{"NoOutput", "true", "", false, "", ERROR + "No ouput for command true\n"},
        ExecuteCase{"OnlyStandardError", "echo oops >&2", "", false, "",
                    "oops\n" + ERROR + "No ouput for command echo oops >&2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CapCase {
    const char* name;
    std::string cmd;
    enum { LINES, ZEROS } content;
    std::uint64_t storedSize;
    bool capped;
};

const std::string LINE = std::string(99, '7') + "\n";

class OutputCapTest : public CollectionTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(OutputCapTest, KeepsAtMostTwentyMillionBytesCutAtAPiece) {
    const CapCase& c = GetParam();
    Bundle bundle = collect(
        object(
            {{"General",
              object({{"big",
                       action({{"type", "execute"}, {"cmd", c.cmd}, {"output", "big.txt"}})}})}}),
        false);

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    EXPECT_THAT(bundle.run.out, Not(HasSubstr("Some resources")));
    std::string capLine = "quvexcolldiag: INFO: More output cannot be stored for command " + c.cmd +
                          "\nProgram terminating\n";
    if (c.capped) {
        EXPECT_THAT(bundle.run.out, HasSubstr(capLine));
    } else {
        EXPECT_THAT(bundle.run.out, Not(HasSubstr("More output")));
    }
    const ZipEntry* big = bundle.entry("General/big.txt");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->size, c.storedSize);

    std::string expected;
    if (c.content == CapCase::LINES) {
        expected.reserve(c.storedSize);
        while (expected.size() < c.storedSize) {
            expected += LINE;
        }
    } else {
        expected.assign(c.storedSize, '\0');
    }
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(expected.data()),
                      static_cast<uInt>(expected.size()));
    EXPECT_EQ(big->crc, crc);
}

// 100-byte lines: 20 000 000 bytes end on a line. Output without line feeds arrives in
// 1023-byte pieces: 19 550 of them make 19 999 650 bytes, and the next one crosses the cap.
INSTANTIATE_TEST_SUITE_P(
    Boundary, OutputCapTest,
    ::testing::Values(
        CapCase{"LinesExactlyAtTheCap", "yes " + std::string(99, '7') + " | head -c 20000000",
                CapCase::LINES, 20000000, false},
        CapCase{"LinesOneByteOver", "yes " + std::string(99, '7') + " | head -c 20000001",
                CapCase::LINES, 20000000, true},
        CapCase{"PiecesExactlyAtTheCap", "head -c 20000000 /dev/zero", CapCase::ZEROS, 20000000,
                false},
        CapCase{"PiecesOneByteOver", "head -c 20000001 /dev/zero", CapCase::ZEROS, 19999650, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectionTest, CustomLogsAreDecompressedAndFiltered) {
    std::string lines = "start\nERROR one\nfine\nerror two\n";
    std::string compressed = gzipped(data, "app.log", lines);
    writeFile(data / "plain log.txt", lines);
    Bundle bundle = collect(object(
        {{"TrelmCollector",
          object({
              {"filtered", action({{"type", "customlog"},
                                   {"src", compressed},
                                   {"pattern", "-i error"},
                                   {"output", "errors.txt"}})},
              {"whole", action({{"type", "syslog"}, {"src", compressed}, {"output", "whole.txt"}})},
              {"plain", action({{"type", "CustomLog"},
                                {"src", data / "plain log.txt"},
                                {"output", "plain.txt"}})},
          })}}));

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    EXPECT_EQ(bundle.run.err, "");
    EXPECT_EQ(bundle.files, (std::map<std::string, std::string>{
                                {"TrelmCollector/errors.txt", "ERROR one\nerror two\n"},
                                {"TrelmCollector/whole.txt", lines},
                                {"TrelmCollector/plain.txt", lines}}));
}

TEST_F(CollectionTest, LogSourceThatIsNotAFileIsNotCollected) {
    fs::create_directories(data / "logdir");
    Bundle bundle = collect(
        object({{"General",
                 object({
                     {"directory",
                      action({{"type", "customlog"}, {"src", data / "logdir"}, {"output", "a"}})},
                     {"missing",
                      action({{"type", "syslog"}, {"src", data / "none.log"}, {"output", "b"}})},
                 })}}));

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    EXPECT_EQ(bundle.run.err, ERROR + "Log file not found, " + (data / "logdir") + "\n" + ERROR +
                                  "Log file not found, " + (data / "none.log") + "\n");
    EXPECT_THAT(bundle.run.out, ::testing::StartsWith(NOT_COLLECTED));
    EXPECT_TRUE(bundle.entries.empty());
}

struct FlavourCase {
    const char* name;
    bool lsbRelease;
    bool redhatRelease;
    std::string expectedLog;  // empty: the host is not recognised
    std::string expectedFiltered;
};

class OsFlavourTest : public CollectionTest, public ::testing::WithParamInterface<FlavourCase> {};

TEST_P(OsFlavourTest, ChoosesTheSystemLogByTheReleaseFiles) {
    const FlavourCase& c = GetParam();
    std::string varLog = data / "varlog";
    fs::create_directories(varLog);
    writeFile(varLog + "/syslog", "syslog 0\n");
    writeFile(varLog + "/syslog.1", "syslog 1\n");
    fs::rename(gzipped(data, "syslog.2", "syslog 2\n"), varLog + "/syslog.2.gz");
    writeFile(varLog + "/messages", "messages 0\n");
    fs::rename(gzipped(data, "messages-20240101", "messages 1\n"),
               varLog + "/messages-20240101.gz");
    writeFile(varLog + "/kern.log", "kernel 1\n");
    sandbox.setVarLog(varLog);
    sandbox.setReleaseFiles(c.lsbRelease, c.redhatRelease);

    Bundle bundle = collect(object(
        {{"General", object({
                         {"system log", action({{"type", "syslog"}, {"output", "system.txt"}})},
                         {"filtered",
                          action({{"type", "syslog"}, {"pattern", "' 1'"}, {"output", "one.txt"}})},
                     })}}));
    if (bundle.run.exitCode == Sandbox::OVERLAY_UNAVAILABLE) {
        GTEST_SKIP() << "overlay mounts are not available here";
    }

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    if (c.expectedLog.empty()) {
        std::string unknown =
            ERROR +
            "Cannot recognize OS, currently supported platforms are CentOS, RHEL and "
            "Ubuntu\n";
        EXPECT_EQ(bundle.run.err, unknown + unknown);
        EXPECT_THAT(bundle.run.out, ::testing::StartsWith(NOT_COLLECTED));
        EXPECT_TRUE(bundle.entries.empty());
    } else {
        EXPECT_EQ(bundle.run.err, "");
        EXPECT_EQ(bundle.files,
                  (std::map<std::string, std::string>{{"General/system.txt", c.expectedLog},
                                                      {"General/one.txt", c.expectedFiltered}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, OsFlavourTest,
    ::testing::Values(
        FlavourCase{"DebianFamily", true, false, "syslog 0\nsyslog 1\nsyslog 2\n", "syslog 1\n"},
        FlavourCase{"RedHatFamily", false, true, "messages 0\nmessages 1\n", "messages 1\n"},
        FlavourCase{"BothReleaseFilesMeanDebian", true, true, "syslog 0\nsyslog 1\nsyslog 2\n",
                    "syslog 1\n"},
        FlavourCase{"Neither", false, false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectionTest, CopiesFilesAndTheFilesOfDirectories) {
    std::string logs = data / "logs";
    fs::create_directories(logs + "/sub");
    writeFile(logs + "/a.log", "a\n");
    writeFile(logs + "/b.txt", "#!/bin/sh\n");
    chmod((logs + "/b.txt").c_str(), 0755);
    writeFile(logs + "/sub/c.log", "c\n");
    fs::create_symlink("a.log", logs + "/link.log");
    std::string other = data / "other";
    fs::create_directories(other);
    writeFile(other + "/x.log", "x\n");
    writeFile(data / "single.conf", "single\n");

    Bundle bundle = collect(object({
        {"TrelmCollector", object({
                               {"file", action({{"type", "copy"}, {"src", data / "single.conf"}})},
                               {"renamed", action({{"type", "copy"},
                                                   {"src", data / "single.conf"},
                                                   {"output", "renamed.conf"}})},
                               {"directory", action({{"type", "copy"}, {"src", logs + "/"}})},
                           })},
        {"General",
         object({
             {"by extension", action({{"type", "copy"}, {"src", logs}, {"extension", ".log"}})},
             {"extension without dot",
              action({{"type", "copy"}, {"src", other}, {"extension", "log"}})},
         })},
    }));

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    EXPECT_EQ(bundle.run.err, "");
    EXPECT_THAT(bundle.run.out, Not(HasSubstr("Some resources")));
    EXPECT_EQ(bundle.files,
              (std::map<std::string, std::string>{{"TrelmCollector/single.conf", "single\n"},
                                                  {"TrelmCollector/renamed.conf", "single\n"},
                                                  {"TrelmCollector/logs/a.log", "a\n"},
                                                  {"TrelmCollector/logs/b.txt", "#!/bin/sh\n"},
                                                  {"TrelmCollector/logs/link.log", "a\n"},
                                                  {"General/logs/a.log", "a\n"},
                                                  {"General/logs/link.log", "a\n"}}));
    // The mode travels as a Unix mode: an executable is no DOS volume label to unzip.
    const ZipEntry* script = bundle.entry("TrelmCollector/logs/b.txt");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->mode & 07777, 0755u);
    EXPECT_EQ(script->createSystem, 3);
}

TEST_F(CollectionTest, CopyLeavesWhatIsAlreadyThere) {
    writeFile(data / "second.txt", "second\n");
    Bundle bundle = collect(object(
        {{"General",
          object({
              {"first",
               action({{"type", "execute"}, {"cmd", "echo first"}, {"output", "same.txt"}})},
              {"second",
               action({{"type", "copy"}, {"src", data / "second.txt"}, {"output", "same.txt"}})},
          })}}));

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    EXPECT_EQ(bundle.run.err, "");
    EXPECT_THAT(bundle.run.out, Not(HasSubstr("Some resources")));
    EXPECT_EQ(bundle.files, (std::map<std::string, std::string>{{"General/same.txt", "first\n"}}));
}

TEST_F(CollectionTest, CopyFailuresCountAsNotCollected) {
    std::string logs = data / "logs";
    fs::create_directories(logs);
    writeFile(logs + "/a.log", "a\n");
    Bundle bundle = collect(
        object({{"TrelmCollector",
                 object({
                     {"missing", action({{"type", "copy"}, {"src", data / "missing.conf"}})},
                     // A file named like the directory's copy blocks it.
                     {"blocker",
                      action({{"type", "execute"}, {"cmd", "echo blocker"}, {"output", "logs"}})},
                     {"blocked", action({{"type", "copy"}, {"src", logs}})},
                 })}}));

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    EXPECT_THAT(bundle.run.err,
                HasSubstr(ERROR + "Source file path not found, " + (data / "missing.conf") + "\n"));
    EXPECT_THAT(bundle.run.err, HasSubstr(ERROR + "Directory creation failed, "));
    EXPECT_THAT(bundle.run.out, ::testing::StartsWith(NOT_COLLECTED));
    EXPECT_EQ(bundle.files,
              (std::map<std::string, std::string>{{"TrelmCollector/logs", "blocker\n"}}));
}

TEST_F(CollectionTest, FullDestinationGivesNoBundleAndSaysSo) {
    // Incompressible content that fits once in the destination, but not twice.
    std::mt19937 random(7);
    std::string noise(300 * 1024, '\0');
    for (char& byte : noise) {
        byte = static_cast<char>(random());
    }
    writeFile(data / "noise.bin", noise);
    sandbox.setDestinationSize("512k");
    sandbox.writeConfig(
        object({{"General",
                 object({{"noise", action({{"type", "copy"}, {"src", data / "noise.bin"}})}})}}));

    RunResult run = sandbox.diag({"-p", sandbox.dest()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err,
                HasSubstr(ERROR + "Cannot create zip " + sandbox.dest() + "/quvexcolldiag-"));
    EXPECT_THAT(run.out, Not(HasSubstr("successfully")));
}

TEST_F(CollectionTest, DefaultConfigurationCollectsTheCollectorButNoSecret) {
    const std::string conf = sandbox.confDir();
    writeFile(conf + "/quvexcolldiagconf.json", readFile(QUVEXCOLLDIAG_DEFAULT_CONFIG));
    writeFile(conf + "/quvex.conf", R"({
    "netflow_collector_port": 2055,
    "exporter": {
        "type": "hec",
        "hec_url": "https://hec.example:8088",
        "hec_token":
            "TOKEN-SECRET-1234"
    },
    "security": {
        "server_pkey": "/opt/quvex/conf/server-key.pem",
        "server_pkey_pass": "/opt/quvex/conf/server-key-pass.pem"
    }
}
)");
    writeFile(
        conf + "/quvexlog.conf",
        "log4cplus.rootLogger=INFO, file\nlog4cplus.appender.mail.SMTPPassword=MAIL-SECRET\n");
    writeFile(conf + "/quvexfilters.conf", R"({"filters": []})");
    writeFile(conf + "/server-key.pem", "-----BEGIN PRIVATE KEY-----\nKEY-SECRET\n");
    writeFile(conf + "/server-key-pass.pem", "PASS-SECRET\n");
    writeFile(conf + "/root-ca.pem", "-----BEGIN CERTIFICATE-----\n");
    std::string varLog = data / "varlog";
    fs::create_directories(varLog + "/quvex");
    writeFile(varLog + "/quvex/quvexcollector.log", "collector started\n");
    sandbox.setVarLog(varLog);

    Bundle bundle = collect(readFile(QUVEXCOLLDIAG_DEFAULT_CONFIG));

    ASSERT_EQ(bundle.run.exitCode, 0) << bundle.run.err;
    for (const auto& [name, content] : bundle.files) {
        EXPECT_THAT(content, Not(HasSubstr("SECRET"))) << name;
    }
    for (const char* expected :
         {"TrelmCollector/quvex.conf", "TrelmCollector/quvexlog.conf",
          "TrelmCollector/quvexfilters.conf", "TrelmCollector/installed_files.txt",
          "TrelmCollector/quvex/quvexcollector.log", "TrelmCollector/processes.txt",
          "General/os.txt", "General/memory.txt", "General/disk.txt",
          "General/network_interfaces.txt"}) {
        EXPECT_EQ(bundle.files.count(expected), 1u) << expected;
    }
    const std::string& collectorConf = bundle.files["TrelmCollector/quvex.conf"];
    EXPECT_THAT(collectorConf, HasSubstr("\"<redacted>\""));
    EXPECT_THAT(collectorConf, HasSubstr("https://hec.example:8088"));
    EXPECT_THAT(collectorConf, HasSubstr("/opt/quvex/conf/server-key-pass.pem"));
    EXPECT_EQ(bundle.files["TrelmCollector/quvexfilters.conf"], R"({"filters": []})");
    EXPECT_EQ(bundle.files["TrelmCollector/quvex/quvexcollector.log"], "collector started\n");
}

}  // namespace
