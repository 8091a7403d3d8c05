/*
 * Checks how ConfigParser turns a JSON property tree into listen, multiprocess, security and
 * exporter settings, and how createExporter builds kafka, syslog or hec exporters from them. Each
 * test builds a parser with parse and compares its getters with lines captured from the "config"
 * logger by LogCapture. The factory fixture also captures the "exporters" logger. LogCapture
 * installs a RecordingAppender at TRACE level with additivity off and restores both settings on
 * destruction, so no test sees another test's lines. Many tests clear the log after parsing so
 * that only createExporter's lines are compared.
 */
#include "config/ConfigParser.h"

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "exporters/HECExporter.h"
#include "exporters/KafkaExporter.h"
#include "exporters/SyslogExporter.h"
#include "support/KafkaMock.h"

namespace tesc {
namespace {

using boost::property_tree::ptree;

struct LogLine {
    log4cplus::LogLevel level;
    std::string message;
};

/// Keeps every event that reaches it, for checking the text and level of log lines.
class RecordingAppender : public log4cplus::Appender {
  public:
    // log4cplus appenders call destructorImpl from their own destructor, so the base closes the
    // appender while the derived part still exists.
    ~RecordingAppender() override { destructorImpl(); }
    // The appender holds nothing that needs releasing.
    void close() override {}

    std::vector<LogLine> lines;

  protected:
    // Keeps only the level and the message text, so tests compare exact strings with no layout,
    // logger name or time.
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        lines.push_back({event.getLogLevel(), event.getMessage()});
    }
};

// read_json throws on malformed text. It stores every JSON number and boolean as text in the
// ptree, which is why tests read values such as "514" back as strings.
ptree parseJson(const std::string& text) {
    std::istringstream stream(text);
    ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

/// Attaches a recorder to one logger for the lifetime of the object.
class LogCapture {
  public:
    // The appender shared pointer owns the RecordingAppender; the raw recorder pointer only gives
    // typed access to its lines.
    explicit LogCapture(const char* name)
        : logger(log4cplus::Logger::getInstance(name)),
          recorder(new RecordingAppender),
          appender(recorder),
          oldLevel(logger.getLogLevel()),
          oldAdditivity(logger.getAdditivity()) {
        logger.addAppender(appender);
        // TRACE lets lines at every level through whatever level the logger had. With additivity
        // off, parent appenders do not print them as well.
        logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        logger.setAdditivity(false);
    }
    // Restores what the constructor changed, so the next test starts with the logger as it was.
    ~LogCapture() {
        logger.removeAppender(appender);
        logger.setLogLevel(oldLevel);
        logger.setAdditivity(oldAdditivity);
    }

    const std::vector<LogLine>& lines() const { return recorder->lines; }
    void clear() { recorder->lines.clear(); }

    // Returns messages of one level in the order they were logged, so tests can compare whole
    // sequences.
    std::vector<std::string> messages(log4cplus::LogLevel level) const {
        std::vector<std::string> result;
        for (const auto& line : lines()) {
            if (line.level == level) {
                result.push_back(line.message);
            }
        }
        return result;
    }

    // Needs an exact match of both level and text; a line that only contains the message does not
    // count.
    bool has(log4cplus::LogLevel level, const std::string& message) const {
        for (const auto& line : lines()) {
            if (line.level == level && line.message == message) {
                return true;
            }
        }
        return false;
    }

    // Matches substrings at any level. Tests use it to prove a text is absent (0) or appears
    // exactly once.
    std::size_t countContaining(const std::string& part) const {
        std::size_t count = 0;
        for (const auto& line : lines()) {
            if (line.message.find(part) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

  private:
    log4cplus::Logger logger;
    RecordingAppender* recorder;
    log4cplus::SharedAppenderPtr appender;
    log4cplus::LogLevel oldLevel;
    bool oldAdditivity;
};

constexpr log4cplus::LogLevel kDebug = log4cplus::DEBUG_LOG_LEVEL;
constexpr log4cplus::LogLevel kInfo = log4cplus::INFO_LOG_LEVEL;
constexpr log4cplus::LogLevel kWarn = log4cplus::WARN_LOG_LEVEL;
constexpr log4cplus::LogLevel kError = log4cplus::ERROR_LOG_LEVEL;

const char* const NO_EXPORTER_MESSAGE =
    "No valid exporter configuration found. Please configure an exporter section with type "
    "'kafka', 'syslog', or 'hec', or provide legacy syslog configuration entries";

// A fresh LogCapture on "config" is attached for each test, before the test body parses anything.
class ConfigParserTest : public ::testing::Test {
  protected:
    ConfigParser parse(const std::string& json) { return ConfigParser(parseJson(json)); }

    LogCapture log{"config"};
};

// With nothing configured, only the certificate path has a non-empty default; the key paths stay
// empty. Parsing logs exactly one line, the DTLS info.
TEST_F(ConfigParserTest, EmptyFileTakesEveryDefault) {
    const ConfigParser parser = parse("{}");

    EXPECT_EQ(parser.getListenAddress(), "127.0.0.1");
    EXPECT_EQ(parser.getListenPort(), 2055);
    EXPECT_TRUE(parser.isMultiprocessEnabled());
    EXPECT_EQ(parser.getNumProcesses(), std::thread::hardware_concurrency());
    EXPECT_EQ(parser.getExporterType(), "");
    EXPECT_TRUE(parser.getExporterConfig().empty());
    EXPECT_FALSE(parser.isDtlsEnabled());
    EXPECT_FALSE(parser.isMtlsEnabled());
    EXPECT_FALSE(parser.isOcspStrict());
    EXPECT_EQ(parser.getRootCaPath(), "");
    EXPECT_EQ(parser.getServerCertificatePath(), "/opt/quvex/conf/server-cert.pem");
    EXPECT_EQ(parser.getServerKeyPath(), "");
    EXPECT_EQ(parser.getServerKeyPassPath(), "");
    EXPECT_EQ(parser.getDtlsClientTimeout(), 0u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(kInfo, "DTLS is not configured"));

    // The last line shows the hardware thread count because multiprocess defaults to enabled with
    // that many workers.
    EXPECT_EQ(parser.getDescription(),
              "TESC Configuration:\n    collector port: 2055\n    exporter type: \n"
              "    multiprocess: " +
                  std::to_string(std::thread::hardware_concurrency()));

    // Cleared so the single expected line comes from createExporter alone.
    log.clear();
    EXPECT_FALSE(parser.createExporter());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(kError, NO_EXPORTER_MESSAGE));
}

// Values arrive in mixed forms: a quoted port "3055", the text "true" for enabled, and 1 for
// ocsp_strict. Each is still read as the intended number or flag.
TEST_F(ConfigParserTest, ReadsEveryKeyOfTheMainFile) {
    const ConfigParser parser = parse(R"({
        "netflow_collector_ip": "::1",
        "netflow_collector_port": "3055",
        "multiprocess": {"enabled": "true", "numProcesses": 3},
        "exporter": {"type": "syslog", "syslog_server": "10.1.1.1", "flow_port": 514},
        "security": {
            "dtls_enabled": true, "mtls_enabled": true,
            "root_ca": "/etc/ca.pem", "ocsp_strict": 1,
            "server_certificate": "/etc/cert.pem", "server_pkey": "/etc/key.pem",
            "server_pkey_pass": "/etc/pass", "dtls_client_timeout": 60
        }
    })");

    EXPECT_EQ(parser.getListenAddress(), "::1");
    EXPECT_EQ(parser.getListenPort(), 3055);
    EXPECT_TRUE(parser.isMultiprocessEnabled());
    EXPECT_EQ(parser.getNumProcesses(), 3u);
    EXPECT_EQ(parser.getExporterType(), "syslog");
    EXPECT_EQ(parser.getExporterConfig().get<std::string>("syslog_server"), "10.1.1.1");
    // ptree keeps the JSON number as text, so the exporter section returns "514".
    EXPECT_EQ(parser.getExporterConfig().get<std::string>("flow_port"), "514");
    EXPECT_TRUE(parser.isDtlsEnabled());
    EXPECT_TRUE(parser.isMtlsEnabled());
    EXPECT_TRUE(parser.isOcspStrict());
    EXPECT_EQ(parser.getRootCaPath(), "/etc/ca.pem");
    EXPECT_EQ(parser.getServerCertificatePath(), "/etc/cert.pem");
    EXPECT_EQ(parser.getServerKeyPath(), "/etc/key.pem");
    EXPECT_EQ(parser.getServerKeyPassPath(), "/etc/pass");
    EXPECT_EQ(parser.getDtlsClientTimeout(), 60u);
    EXPECT_EQ(parser.getDescription(),
              "TESC Configuration:\n    collector port: 3055\n    exporter type: syslog\n"
              "    multiprocess: 3");

    // Only the mTLS branch speaks: no "DTLS is enabled" when mTLS is on.
    std::vector<std::string> expected = {"mTLS is enabled", "Root CA path is /etc/ca.pem",
                                         "OCSP strict is enabled",
                                         "Server certificate path is /etc/cert.pem"};
    // Collects messages at every level in arrival order, so the exact sequence of parse-time lines
    // is compared.
    std::vector<std::string> actual;
    for (const auto& line : log.lines()) {
        actual.push_back(line.message);
    }
    EXPECT_EQ(actual, expected);
    // Of those lines, the root CA and OCSP lines are logged at debug; the rest are info.
    EXPECT_EQ(log.messages(kDebug),
              (std::vector<std::string>{"Root CA path is /etc/ca.pem", "OCSP strict is enabled"}));
}

struct PortCase {
    const char* json;
    unsigned short expected;
    bool warns;
};

// Surrounding spaces and a leading + are accepted. Trailing text, decimals, hex, an empty string,
// a lone "-", an object, and a number too large to parse all fall back to 2055 silently. Only
// values that parse as integers but lie outside 0..65535, here 65536 and -1, also log a warning
// naming the key and the raw text.
TEST_F(ConfigParserTest, ListenPortTakesDefaultForMalformedOrOutOfRangeValues) {
    const PortCase cases[] = {
        {R"("3000")", 3000, false},  {R"(" 3000 ")", 3000, false},
        {R"("+3000")", 3000, false}, {"0", 0, false},
        {"65535", 65535, false},     {R"("2056abc")", 2055, false},
        {"2056.0", 2055, false},     {R"("0x10")", 2055, false},
        {R"("")", 2055, false},      {R"("-")", 2055, false},
        {"{}", 2055, false},         {"99999999999999999999", 2055, false},
        {"65536", 2055, true},       {"-1", 2055, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        log.clear();
        // c.json is spliced in raw, so "{}" makes the port key an object rather than a string.
        const ConfigParser parser =
            parse(std::string(R"({"netflow_collector_port": )") + c.json + "}");
        EXPECT_EQ(parser.getListenPort(), c.expected);
        const auto warnings = log.messages(kWarn);
        if (c.warns) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("netflow_collector_port"), std::string::npos);
            EXPECT_NE(warnings[0].find(c.json), std::string::npos);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

struct WorkerCase {
    const char* multiprocess;
    bool enabled;
    long count;  // -1: number of hardware threads
};

// A multiprocess section without "enabled" counts as disabled with 0 workers, unlike a missing
// section, which defaults to enabled. Only true and " 1 " enable it; "yes", "TRUE" and "01" do
// not. Disabled always means 0 workers, whatever numProcesses says. An explicit 0 stays 0, and
// 4294967295 is kept. 4294967296 is one past the uint32_t range, so it falls back to the hardware
// count, as do "many" and -1.
TEST_F(ConfigParserTest, MultiprocessSectionSetsWorkers) {
    const WorkerCase cases[] = {
        {"{}", false, 0},
        {R"({"enabled": true})", true, -1},
        {R"({"enabled": " 1 ", "numProcesses": 2})", true, 2},
        {R"({"enabled": "yes", "numProcesses": 2})", false, 0},
        {R"({"enabled": "TRUE"})", false, 0},
        {R"({"enabled": "01"})", false, 0},
        {R"({"enabled": false, "numProcesses": 4})", false, 0},
        {R"({"enabled": true, "numProcesses": 0})", true, 0},
        {R"({"enabled": true, "numProcesses": "4294967295"})", true, 4294967295L},
        {R"({"enabled": true, "numProcesses": "4294967296"})", true, -1},
        {R"({"enabled": true, "numProcesses": "many"})", true, -1},
        // A negative count must not wrap around to billions of workers.
        {R"({"enabled": true, "numProcesses": -1})", true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multiprocess);
        const ConfigParser parser =
            parse(std::string(R"({"multiprocess": )") + c.multiprocess + "}");
        // A count of -1 in the table stands for the hardware thread count, resolved here on the
        // machine running the test.
        const uint32_t expected =
            c.count < 0 ? std::thread::hardware_concurrency() : static_cast<uint32_t>(c.count);
        EXPECT_EQ(parser.isMultiprocessEnabled(), c.enabled);
        EXPECT_EQ(parser.getNumProcesses(), expected);
        const std::string description = parser.getDescription();
        // Takes the text after the last newline, i.e. the multiprocess line, which shows the
        // worker count, e.g. 0 when disabled.
        EXPECT_EQ(description.substr(description.rfind('\n') + 1),
                  "    multiprocess: " + std::to_string(expected));
    }
}

struct ExporterCase {
    const char* json;
    const char* type;
    const char* marker;  // value of the "marker" key of the chosen section
};

// An "exporter" section wins over named sections. A missing type reads as "unknown", while an
// empty type stays empty and the case of the type is kept. Without an exporter section, hec is
// chosen over syslog, and syslog over kafka. The marker value shows which section was copied.
TEST_F(ConfigParserTest, ResolvesTheExporterSection) {
    const ExporterCase cases[] = {
        {R"({"exporter": {"type": "kafka", "marker": "e"}, "syslog": {"marker": "s"}})", "kafka",
         "e"},
        {R"({"exporter": {"marker": "e"}})", "unknown", "e"},
        {R"({"exporter": {"type": "", "marker": "e"}})", "", "e"},
        {R"({"exporter": {"type": "Kafka", "marker": "e"}})", "Kafka", "e"},
        {R"({"kafka": {"marker": "k"}, "syslog": {"marker": "s"}})", "syslog", "s"},
        {R"({"kafka": {"marker": "k"}, "syslog": {"marker": "s"}, "hec": {"marker": "h"}})", "hec",
         "h"},
        {R"({"kafka": {"marker": "k"}})", "kafka", "k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const ConfigParser parser = parse(c.json);
        EXPECT_EQ(parser.getExporterType(), c.type);
        EXPECT_EQ(parser.getExporterConfig().get<std::string>("marker", ""), c.marker);
    }
}

// The legacy keys become a legacy_syslog section holding syslog_server and six ports. flow_port
// comes from syslog_flowdata_server_port, and the other ports take 20520 to 20524, for seven
// entries in all.
TEST_F(ConfigParserTest, TranslatesLegacySyslogKeys) {
    const ConfigParser parser =
        parse(R"({"syslog_server_ip": "10.0.0.5", "syslog_flowdata_server_port": 1514})");

    EXPECT_TRUE(log.has(kInfo, "Detected legacy syslog configuration with server: 10.0.0.5"));
    EXPECT_EQ(parser.getExporterType(), "legacy_syslog");
    const ptree& section = parser.getExporterConfig();
    EXPECT_EQ(section.get<std::string>("syslog_server"), "10.0.0.5");
    EXPECT_EQ(section.get<int>("flow_port"), 1514);
    EXPECT_EQ(section.get<int>("endpoint_port"), 20520);
    EXPECT_EQ(section.get<int>("interface_port"), 20521);
    EXPECT_EQ(section.get<int>("osquerydata_port"), 20522);
    EXPECT_EQ(section.get<int>("processinfodata_port"), 20523);
    EXPECT_EQ(section.get<int>("zarnetdata_port"), 20524);
    EXPECT_EQ(section.size(), 7u);
}

// The unknown exporter section is kept as the base: its extra key survives, and syslog_server is
// replaced, not duplicated. The quoted "1600" is accepted as a port.
TEST_F(ConfigParserTest, LegacyKeysOverrideAnUnknownExporterSection) {
    const ConfigParser parser = parse(R"({
        "exporter": {"type": "unknown", "syslog_server": "10.9.9.9", "extra": "kept"},
        "syslog_server_ip": "10.0.0.5",
        "syslog_zarnetdata_server_port": "1600"
    })");

    EXPECT_EQ(parser.getExporterType(), "legacy_syslog");
    const ptree& section = parser.getExporterConfig();
    EXPECT_EQ(section.get<std::string>("syslog_server"), "10.0.0.5");
    EXPECT_EQ(section.count("syslog_server"), 1u);
    EXPECT_EQ(section.get<std::string>("extra"), "kept");
    EXPECT_EQ(section.get<int>("zarnetdata_port"), 1600);
}

// With a known exporter type, the legacy keys are ignored completely; no line even mentions them.
TEST_F(ConfigParserTest, LegacyKeysAreIgnoredWhenAnExporterIsConfigured) {
    const ConfigParser parser =
        parse(R"({"exporter": {"type": "hec"}, "syslog_server_ip": "10.0.0.5"})");

    EXPECT_EQ(parser.getExporterType(), "hec");
    EXPECT_FALSE(parser.getExporterConfig().get_child_optional("syslog_server"));
    EXPECT_EQ(log.countContaining("legacy"), 0u);
}

// 70000 parses but is out of range, so it warns. "x" does not parse, so it falls back silently;
// that leaves exactly one warning.
TEST_F(ConfigParserTest, LegacyPortOutOfRangeWarnsAndTakesDefault) {
    const ConfigParser parser = parse(
        R"({"syslog_server_ip": "10.0.0.5", "syslog_intdata_server_port": 70000,
            "syslog_sysdata_server_port": "x"})");

    EXPECT_EQ(parser.getExporterConfig().get<int>("interface_port"), 20521);
    EXPECT_EQ(parser.getExporterConfig().get<int>("endpoint_port"), 20520);
    const auto warnings = log.messages(kWarn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("syslog_intdata_server_port"), std::string::npos);
    EXPECT_NE(warnings[0].find("70000"), std::string::npos);
}

struct SecurityCase {
    const char* security;
    bool dtls;
    bool mtls;
    bool ocspStrict;
    const char* rootCa;
    const char* certificate;
    const char* key;
    const char* keyPass;
    uint32_t timeout;
    std::vector<std::string> infoLines;
};

// With neither DTLS nor mTLS on, other keys are ignored and only the certificate path keeps its
// default. "no" does not enable DTLS. DTLS alone ignores root_ca and ocsp_strict but fills in the
// key paths and a 300 timeout. mTLS alone also fills in a default root CA while isDtlsEnabled
// stays false. An explicit empty certificate is kept empty. A timeout of "1.5" falls back to 300.
TEST_F(ConfigParserTest, SecuritySectionReadsOnlyWhatIsEnabled) {
    const char* defaultCert = "/opt/quvex/conf/server-cert.pem";
    const char* defaultKey = "/opt/quvex/conf/server-key.pem";
    const char* defaultPass = "/opt/quvex/conf/server-key-pass.pem";
    const SecurityCase cases[] = {
        {R"({})", false, false, false, "", defaultCert, "", "", 0, {}},
        {R"({"dtls_enabled": "no", "server_pkey": "/k", "root_ca": "/ca"})",
         false,
         false,
         false,
         "",
         defaultCert,
         "",
         "",
         0,
         {}},
        {R"({"dtls_enabled": true, "root_ca": "/ca", "ocsp_strict": true})",
         true,
         false,
         false,
         "",
         defaultCert,
         defaultKey,
         defaultPass,
         300,
         {"DTLS is enabled", std::string("Server certificate path is ") + defaultCert}},
        {R"({"mtls_enabled": true})",
         false,
         true,
         false,
         "/opt/quvex/conf/root-ca.pem",
         defaultCert,
         defaultKey,
         defaultPass,
         300,
         {"mTLS is enabled", std::string("Server certificate path is ") + defaultCert}},
        {R"({"dtls_enabled": true, "server_certificate": "", "dtls_client_timeout": "1.5"})",
         true,
         false,
         false,
         "",
         "",
         defaultKey,
         defaultPass,
         300,
         {"DTLS is enabled", "Server certificate path is "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.security);
        log.clear();
        const ConfigParser parser = parse(std::string(R"({"security": )") + c.security + "}");
        EXPECT_EQ(parser.isDtlsEnabled(), c.dtls);
        EXPECT_EQ(parser.isMtlsEnabled(), c.mtls);
        EXPECT_EQ(parser.isOcspStrict(), c.ocspStrict);
        EXPECT_EQ(parser.getRootCaPath(), c.rootCa);
        EXPECT_EQ(parser.getServerCertificatePath(), c.certificate);
        EXPECT_EQ(parser.getServerKeyPath(), c.key);
        EXPECT_EQ(parser.getServerKeyPassPath(), c.keyPass);
        EXPECT_EQ(parser.getDtlsClientTimeout(), c.timeout);
        // Only info lines are compared, so the mTLS case's debug lines for root CA and OCSP are
        // not part of infoLines.
        EXPECT_EQ(log.messages(kInfo), c.infoLines);
    }
}

// "1" enables mTLS, but "maybe" is not a true value, so OCSP is logged as disabled.
TEST_F(ConfigParserTest, MtlsLogsRootCaAndOcspModeAtDebug) {
    parse(R"({"security": {"mtls_enabled": "1", "root_ca": "/ca.pem", "ocsp_strict": "maybe"}})");

    EXPECT_EQ(log.messages(kDebug),
              (std::vector<std::string>{"Root CA path is /ca.pem", "OCSP strict is disabled"}));
}

// -5 parses as an integer but is negative, so it warns and the timeout takes 300.
TEST_F(ConfigParserTest, NegativeDtlsClientTimeoutWarnsAndTakesDefault) {
    const ConfigParser parser =
        parse(R"({"security": {"dtls_enabled": true, "dtls_client_timeout": -5}})");

    EXPECT_EQ(parser.getDtlsClientTimeout(), 300u);
    const auto warnings = log.messages(kWarn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("dtls_client_timeout"), std::string::npos);
    EXPECT_NE(warnings[0].find("-5"), std::string::npos);
}

// The type of the default picks the conversion. " 42 " is trimmed to 42, and a dotted key walks
// into nested sections. A key that exists but cannot be converted to that type is treated as
// missing, e.g. "4.2" or "abc" asked for as int. Each default returned is logged at info as "<key>
// not defined; defaulting to: <default>", even for an empty default.
TEST_F(ConfigParserTest, GetParamLogsEachDefaultItReturns) {
    const ConfigParser parser = parse("{}");
    const ptree section = parseJson(R"({
        "size": " 42 ", "fraction": "4.2", "name": "abc", "empty": "", "nested": {"a": "b"}
    })");
    log.clear();

    EXPECT_EQ(parser.getParam(section, "size", 100), 42);
    EXPECT_EQ(parser.getParam(section, "name", "dflt"), "abc");
    EXPECT_EQ(parser.getParam(section, "empty", "dflt"), "");
    EXPECT_EQ(parser.getParam(section, "nested.a", std::string("dflt")), "b");
    // Values that are found produce no log line at all.
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(parser.getParam(section, "hec_batch_size", 100), 100);
    EXPECT_EQ(parser.getParam(section, "fraction", -7), -7);
    EXPECT_EQ(parser.getParam(section, "name", 5), 5);
    EXPECT_EQ(parser.getParam(section, "missing", "dflt"), "dflt");
    EXPECT_EQ(parser.getParam(section, "missing", std::string()), "");
    EXPECT_EQ(log.messages(kInfo), (std::vector<std::string>{
                                       "hec_batch_size not defined; defaulting to: 100",
                                       "fraction not defined; defaulting to: -7",
                                       "name not defined; defaulting to: 5",
                                       "missing not defined; defaulting to: dflt",
                                       "missing not defined; defaulting to: ",
                                   }));
}

// Types are matched case-sensitively against kafka, syslog and hec. "legacy" is not legacy_syslog,
// so it is also unknown.
TEST_F(ConfigParserTest, FactoryRejectsUnknownTypesCaseSensitively) {
    for (const char* type : {"Kafka", "SYSLOG", "splunk", "legacy"}) {
        SCOPED_TRACE(type);
        const ConfigParser parser =
            parse(std::string(R"({"exporter": {"type": ")") + type + R"("}})");
        log.clear();
        EXPECT_FALSE(parser.createExporter());
        EXPECT_EQ(log.messages(kInfo),
                  (std::vector<std::string>{std::string("Creating exporter of type: ") + type}));
        EXPECT_EQ(log.messages(kError),
                  (std::vector<std::string>{std::string("Unknown exporter type: '") + type +
                                            "'. Supported types are: kafka, syslog, hec"}));
    }
}

// The empty type and "unknown" give only the no-exporter error, with no "Creating exporter" line
// before it.
TEST_F(ConfigParserTest, FactoryReportsMissingExporterForEmptyOrUnknownType) {
    for (const char* json : {R"({"exporter": {}})", R"({"exporter": {"type": ""}})",
                             R"({"exporter": {"type": "unknown"}})"}) {
        SCOPED_TRACE(json);
        const ConfigParser parser = parse(json);
        log.clear();
        EXPECT_FALSE(parser.createExporter());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.has(kError, NO_EXPORTER_MESSAGE));
    }
}

class ConfigParserFactoryTest : public ConfigParserTest {
  protected:
    // The exporters log their own initialisation lines on "exporters", so port placement is
    // checked there.
    LogCapture exporterLog{"exporters"};
};

// A bare "syslog" section is picked up without an exporter section. Distinct port values prove
// each key lands in its own slot.
TEST_F(ConfigParserFactoryTest, BuildsSyslogExporterWithPortsInTheirOwnPlaces) {
    const ConfigParser parser = parse(R"({"syslog": {
        "syslog_server": "127.0.0.1", "flow_port": 31001, "endpoint_port": 31002,
        "interface_port": 31003, "osquerydata_port": 31004, "processinfodata_port": 31005,
        "zarnetdata_port": 31006
    }})");
    log.clear();

    const auto exporter = parser.createExporter();

    ASSERT_TRUE(exporter);
    EXPECT_TRUE(boost::dynamic_pointer_cast<SyslogExporter>(exporter));
    EXPECT_EQ(log.messages(kInfo), (std::vector<std::string>{
                                       "Creating exporter of type: syslog",
                                       "Creating standard syslog exporter with server: 127.0.0.1",
                                       "Syslog exporter created successfully",
                                   }));
    EXPECT_EQ(exporterLog.countContaining(
                  "ip=127.0.0.1 flow_port=31001 endpoint_port=31002 interface_port=31003 "
                  "osquerydata_port=31004 processinfodata_port=31005 zarnetdata_port=31006"),
              1u);
}

// The defaults are logged from zarnetdata_port back to flow_port, i.e. in the order the ports are
// read. The server is read first.
TEST_F(ConfigParserFactoryTest, SyslogDefaultsAreLoggedInReadingOrder) {
    const ConfigParser parser = parse(R"({"exporter": {"type": "syslog"}})");
    log.clear();

    // The default server "localhost" is not a numeric address, so the exporter refuses it.
    EXPECT_FALSE(parser.createExporter());

    const auto info = log.messages(kInfo);
    EXPECT_EQ(info, (std::vector<std::string>{
                        "Creating exporter of type: syslog",
                        "syslog_server not defined; defaulting to: localhost",
                        "Creating standard syslog exporter with server: localhost",
                        "zarnetdata_port not defined; defaulting to: 20524",
                        "processinfodata_port not defined; defaulting to: 20523",
                        "osquerydata_port not defined; defaulting to: 20522",
                        "interface_port not defined; defaulting to: 20521",
                        "endpoint_port not defined; defaulting to: 20520",
                        "flow_port not defined; defaulting to: 20519",
                    }));
    const auto errors = log.messages(kError);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix check on the error
    // text.
    EXPECT_EQ(errors[0].rfind("Failed to create Syslog exporter: ", 0), 0u);
}

// 70000 and -2 warn, endpoint_port first, matching the reading order. 65535 and 0 are accepted.
// "1e3" does not parse as an integer, so it takes the default with an info line, not a warning. "
// 31006 " is trimmed and accepted.
TEST_F(ConfigParserFactoryTest, SyslogPortOutOfRangeWarnsAndTakesDefault) {
    const ConfigParser parser = parse(R"({"exporter": {
        "type": "syslog", "syslog_server": "127.0.0.1", "flow_port": 70000,
        "endpoint_port": -2, "interface_port": 65535, "osquerydata_port": 0,
        "processinfodata_port": "1e3", "zarnetdata_port": " 31006 "
    }})");
    log.clear();

    ASSERT_TRUE(parser.createExporter());

    const auto warnings = log.messages(kWarn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("endpoint_port"), std::string::npos);
    EXPECT_NE(warnings[0].find("-2"), std::string::npos);
    EXPECT_NE(warnings[1].find("flow_port"), std::string::npos);
    EXPECT_NE(warnings[1].find("70000"), std::string::npos);
    EXPECT_TRUE(log.has(kInfo, "processinfodata_port not defined; defaulting to: 20523"));
    EXPECT_EQ(exporterLog.countContaining(
                  "ip=127.0.0.1 flow_port=20519 endpoint_port=20520 interface_port=65535 "
                  "osquerydata_port=0 processinfodata_port=20523 zarnetdata_port=31006"),
              1u);
}

// Translation has already filled every port, so createExporter logs no "not defined" lines; the
// one given port lands in osquerydata_port.
TEST_F(ConfigParserFactoryTest, LegacyConfigurationBuildsSyslogExporter) {
    const ConfigParser parser =
        parse(R"({"syslog_server_ip": "127.0.0.1", "syslog_osquerydata_server_port": 31104})");
    log.clear();

    ASSERT_TRUE(parser.createExporter());

    EXPECT_TRUE(log.has(kInfo, "Creating exporter of type: legacy_syslog"));
    EXPECT_TRUE(log.has(kInfo, "Creating legacy syslog exporter with server: 127.0.0.1"));
    EXPECT_EQ(log.countContaining("not defined"), 0u);
    EXPECT_EQ(exporterLog.countContaining(
                  "ip=127.0.0.1 flow_port=20519 endpoint_port=20520 interface_port=20521 "
                  "osquerydata_port=31104 processinfodata_port=20523 zarnetdata_port=20524"),
              1u);
}

TEST_F(ConfigParserFactoryTest, SyslogServerThatIsNoAddressYieldsNoExporter) {
    const ConfigParser parser =
        parse(R"({"exporter": {"type": "syslog", "syslog_server": "not an address"}})");
    log.clear();

    EXPECT_FALSE(parser.createExporter());
    const auto errors = log.messages(kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to create Syslog exporter: ", 0), 0u);
    EXPECT_FALSE(log.has(kInfo, "Syslog exporter created successfully"));
}

// The shipped example configuration must match the built-in defaults and produce a syslog exporter
// with every port set explicitly.
TEST_F(ConfigParserFactoryTest, ExampleConfigurationHoldsTheDefaults) {
    // The path is taken relative to this source file, so the test does not depend on the working
    // directory.
    const auto file = boost::filesystem::path(__FILE__).parent_path() / "../../../conf/quvex.conf";
    ptree tree;
    boost::property_tree::read_json(file.string(), tree);
    const ConfigParser example(tree);
    const ConfigParser defaults = parse("{}");

    EXPECT_EQ(example.getListenAddress(), defaults.getListenAddress());
    EXPECT_EQ(example.getListenPort(), defaults.getListenPort());
    EXPECT_EQ(example.isMultiprocessEnabled(), defaults.isMultiprocessEnabled());
    EXPECT_EQ(example.getNumProcesses(), defaults.getNumProcesses());
    EXPECT_EQ(example.isDtlsEnabled(), defaults.isDtlsEnabled());
    EXPECT_EQ(example.isMtlsEnabled(), defaults.isMtlsEnabled());
    EXPECT_EQ(example.getExporterType(), "syslog");
    log.clear();

    ASSERT_TRUE(example.createExporter());
    EXPECT_EQ(log.countContaining("not defined"), 0u);
    EXPECT_EQ(exporterLog.countContaining(
                  "ip=127.0.0.1 flow_port=20519 endpoint_port=20520 interface_port=20521 "
                  "osquerydata_port=20522 processinfodata_port=20523 zarnetdata_port=20524"),
              1u);
}

struct HecCase {
    const char* section;
    const char* error;
};

TEST_F(ConfigParserTest, HecTokenAndUrlAreCheckedBeforeAnythingElse) {
    const char* tokenError =
        "HEC exporter requires a valid token. Please configure 'hec_token' in exporter section";
    const char* urlError =
        "HEC exporter requires a valid URL. Please configure 'hec_url' in exporter section";
    const HecCase cases[] = {
        {R"({"type": "hec"})", tokenError},
        {R"({"type": "hec", "hec_token": "", "hec_url": "http://h"})", tokenError},
        {R"({"type": "hec", "hec_token": "t"})", urlError},
        {R"({"type": "hec", "hec_token": "t", "hec_url": ""})", urlError},
        {R"({"type": "hec", "hec_token": "t", "hec_url": " http://h"})",
         "Check HEC exporter URL. Must start with http:// or https://. Provided URL:  http://h"},
        {R"({"type": "hec", "hec_token": "t", "hec_url": "ftp://h"})",
         "Check HEC exporter URL. Must start with http:// or https://. Provided URL: ftp://h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        const ConfigParser parser = parse(std::string(R"({"exporter": )") + c.section + "}");
        log.clear();
        EXPECT_FALSE(parser.createExporter());
        EXPECT_EQ(log.messages(kError), (std::vector<std::string>{c.error}));
        EXPECT_EQ(log.countContaining("hec_batch_size"), 0u);
    }
}

// The scheme check before construction ignores case; the TLS set-up does not, so a
// capitalised scheme ends in the fatal error after every key has been read.
TEST_F(ConfigParserFactoryTest, HecCapitalSchemeReadsItsKeysThenFailsFatally) {
    const ConfigParser parser =
        parse(R"({"exporter": {"type": "hec", "hec_token": "secret", "hec_url": "HTTPS://host"}})");
    log.clear();

    try {
        parser.createExporter();
        FAIL() << "no fatal exception";
    } catch (const HECExporterFatalException& e) {
        EXPECT_EQ(e.getErrorType(), HECExporterFatalException::UNSUPPORTED_URL_SCHEME);
        EXPECT_STREQ(e.what(), "Unsupported URL scheme: HTTPS://host");
    }

    EXPECT_EQ(log.messages(kInfo), (std::vector<std::string>{
                                       "Creating exporter of type: hec",
                                       "hec_batch_timeout not defined; defaulting to: 10000",
                                       "hec_batch_size not defined; defaulting to: 100",
                                       "hec_root_ca not defined; defaulting to: ",
                                       "hec_index not defined; defaulting to: kavoran_trelm",
                                       "hec_sourcetype not defined; defaulting to: kavoran:trelm",
                                   }));
    EXPECT_EQ(log.messages(log4cplus::FATAL_LOG_LEVEL),
              (std::vector<std::string>{
                  "Critical HEC Exporter Error",
                  "  Solution: Use http:// or https:// URL scheme for HEC endpoint"}));
    EXPECT_TRUE(log.messages(kError).empty());
    EXPECT_EQ(log.countContaining("secret") + exporterLog.countContaining("secret"), 0u);
}

struct HecSizeCase {
    const char* batchSize;
    const char* warning;
    const char* initialized;
};

// Batch sizes 7 and 0 are taken as given. -5 warns and becomes 100. A root CA path that does not
// exist still yields an exporter for an http URL, and the exporter's own init line echoes every
// value.
TEST_F(ConfigParserFactoryTest, HecKeysFeedTheExporterAndNegativeBatchSizeTakesDefault) {
    const HecSizeCase cases[] = {
        {"7", nullptr, "batchSize=7, batchTimeoutMs=250"},
        {"0", nullptr, "batchSize=0, batchTimeoutMs=250"},
        {"-5", "hec_batch_size value -5 is negative; defaulting to: 100",
         "batchSize=100, batchTimeoutMs=250"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batchSize);
        const ConfigParser parser =
            parse(std::string(R"({"exporter": {"type": "hec", "hec_token": "tok", "hec_url": )"
                              R"("http://127.0.0.1:9/services/collector", "hec_sourcetype": "st", )"
                              R"("hec_index": "ix", "hec_root_ca": "/nonexistent/ca.pem", )"
                              R"("hec_batch_timeout": 250, "hec_batch_size": )") +
                  c.batchSize + "}}");
        log.clear();
        exporterLog.clear();

        const auto exporter = parser.createExporter();

        ASSERT_TRUE(exporter);
        EXPECT_TRUE(boost::dynamic_pointer_cast<HECExporter>(exporter));
        EXPECT_EQ(log.countContaining("not defined"), 0u);
        EXPECT_EQ(log.messages(kWarn),
                  c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
        EXPECT_TRUE(log.has(kInfo, "HEC exporter created successfully"));
        EXPECT_EQ(exporterLog.countContaining(
                      std::string("Initializing HECExporter with "
                                  "url=http://127.0.0.1:9/services/collector sourcetype=st "
                                  "index=ix, rootCA=/nonexistent/ca.pem, ") +
                      c.initialized),
                  1u);
    }
}

// An https URL with no hec_root_ca throws the fatal exception, logs two fatal lines, and never
// reports success.
TEST_F(ConfigParserFactoryTest, HecHttpsWithoutRootCaIsFatal) {
    const ConfigParser parser =
        parse(R"({"exporter": {"type": "hec", "hec_token": "t", "hec_url": "https://h/x"}})");
    log.clear();

    EXPECT_THROW(parser.createExporter(), HECExporterFatalException);
    EXPECT_EQ(log.messages(log4cplus::FATAL_LOG_LEVEL),
              (std::vector<std::string>{"Critical HEC Exporter Error",
                                        "  Solution: Provide valid hec_root_ca parameter in "
                                        "configuration"}));
    EXPECT_EQ(log.countContaining("HEC exporter created successfully"), 0u);
}

// Topics are read from zarnetdata_topic back to flow_topic, then the bootstrap server. An exporter
// is still returned with only default values.
TEST_F(ConfigParserFactoryTest, KafkaDefaultsAreLoggedInReadingOrder) {
    const ConfigParser parser = parse(R"({"exporter": {"type": "kafka"}})");
    log.clear();

    const auto exporter = parser.createExporter();

    ASSERT_TRUE(exporter);
    EXPECT_TRUE(boost::dynamic_pointer_cast<KafkaExporter>(exporter));
    EXPECT_EQ(log.messages(kInfo), (std::vector<std::string>{
                                       "Creating exporter of type: kafka",
                                       "zarnetdata_topic not defined; defaulting to: zarnetdata",
                                       "processinfodata_topic not defined; defaulting to: "
                                       "processinfodata",
                                       "osquerydata_topic not defined; defaulting to: osquerydata",
                                       "interface_topic not defined; defaulting to: interface",
                                       "endpoint_topic not defined; defaulting to: endpoint",
                                       "flow_topic not defined; defaulting to: flow",
                                       "bootstrap_server not defined; defaulting to: "
                                       "localhost:9092",
                                       "Kafka exporter created successfully",
                                   }));
    EXPECT_EQ(exporterLog.countContaining(
                  "Initializing KafkaExporter with server=localhost:9092 flow=flow ep=endpoint "
                  "if=interface od=osquerydata pi=processinfodata"),
              1u);
}

// Each record type must end up on its own topic in the mock cluster. flushPending gives the
// exporter up to 10 seconds to deliver before the topics are read.
TEST_F(ConfigParserFactoryTest, KafkaKeysFeedBrokerListAndTopicOfEachType) {
    testsupport::KafkaMock cluster;
    const ConfigParser parser = parse(R"({"exporter": {"type": "kafka", "bootstrap_server": ")" +
                                      cluster.bootstrap() + R"(",
        "flow_topic": "f", "endpoint_topic": "e", "interface_topic": "i",
        "osquerydata_topic": "o", "processinfodata_topic": "p", "zarnetdata_topic": "z"
    }})");
    log.clear();

    const auto exporter = parser.createExporter();
    ASSERT_TRUE(exporter);
    EXPECT_EQ(log.countContaining("not defined"), 0u);
    const std::vector<std::pair<ExportRecordType, std::string>> routes = {
        {FLOW, "f"},    {ENDPOINT, "e"},     {INTERFACE, "i"},
        {OSQUERY, "o"}, {PROCESS_INFO, "p"}, {ZARNET_DATA, "z"}};
    for (const auto& route : routes) {
        auto record = boost::make_shared<ptree>();
        // ptree stores the int as text, so the JSON payload shows the type number in quotes.
        record->put("type", static_cast<int>(route.first));
        exporter->exportRecord(route.first, record);
    }
    exporter->flushPending(std::chrono::seconds(10));

    for (const auto& route : routes) {
        SCOPED_TRACE(route.second);
        const auto messages = cluster.consumeAll(route.second);
        ASSERT_EQ(messages.size(), 1u);
        // read_json's counterpart writes pretty-printed JSON with a four-space indent and a
        // trailing newline; the expected payload is exactly that.
        EXPECT_EQ(messages[0].payload,
                  "{\n    \"type\": \"" + std::to_string(route.first) + "\"\n}\n");
    }
}

}  // namespace
}  // namespace tesc
