/*
 * Reads the collector's property-tree configuration into fields and builds the exporter it
 * selects. The constructor reads the listen port and address, then the worker settings, the
 * exporter choice and the security settings; a missing or unparseable value falls back to a
 * default. The exporter comes from an exporter section, else the first hec, syslog or kafka
 * section, else legacy top-level syslog keys copied into exporterConfig. createExporter later
 * reads exporterType and exporterConfig through getParam and getPortParam, returning an empty
 * pointer on failure. The local parse helpers accept only whole-text values.
 */
#include "config/ConfigParser.h"

#include <cctype>
#include <climits>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <log4cplus/loggingmacros.h>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "exporters/HECExporter.h"
#include "exporters/KafkaExporter.h"
#include "exporters/SyslogExporter.h"

namespace tesc {

namespace {

using boost::property_tree::ptree;

// These defaults apply when the key is missing or its value is rejected.
constexpr unsigned short DEFAULT_LISTEN_PORT = 2055;
constexpr const char* DEFAULT_LISTEN_ADDRESS = "127.0.0.1";
constexpr const char* DEFAULT_ROOT_CA = "/opt/quvex/conf/root-ca.pem";
constexpr const char* DEFAULT_SERVER_CERTIFICATE = "/opt/quvex/conf/server-cert.pem";
constexpr const char* DEFAULT_SERVER_KEY = "/opt/quvex/conf/server-key.pem";
constexpr const char* DEFAULT_SERVER_KEY_PASS = "/opt/quvex/conf/server-key-pass.pem";
constexpr int DEFAULT_DTLS_CLIENT_TIMEOUT = 300;

// The same port defaults serve the legacy top-level keys and the exporter section's port keys.
constexpr unsigned short DEFAULT_FLOW_PORT = 20519;
constexpr unsigned short DEFAULT_ENDPOINT_PORT = 20520;
constexpr unsigned short DEFAULT_INTERFACE_PORT = 20521;
constexpr unsigned short DEFAULT_OSQUERY_PORT = 20522;
constexpr unsigned short DEFAULT_PROCESSINFO_PORT = 20523;
constexpr unsigned short DEFAULT_ZARNET_PORT = 20524;

// Ports outside 0 to MAX_PORT are replaced by their default after a warning.
constexpr int MAX_PORT = 65535;

bool isBlank(char c) {
    // The cast avoids passing a negative char to std::isspace, which is undefined for values other
    // than EOF.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

/// Whole-text decimal number with optional sign and surrounding white space;
/// none for anything else, including values that do not fit a long long.
boost::optional<long long> parseInteger(const std::string& text) {
    std::size_t pos = 0;
    std::size_t end = text.size();
    // Surrounding white space is trimmed from both ends before the sign and digits are examined.
    while (pos < end && isBlank(text[pos])) {
        ++pos;
    }
    while (end > pos && isBlank(text[end - 1])) {
        --end;
    }
    bool negative = false;
    if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // An empty text, a blank text and a lone sign all yield none.
    if (pos == end) {
        return boost::none;
    }
    // Accumulate towards the negative side, which holds one more value.
    long long value = 0;
    for (; pos < end; ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            return boost::none;
        }
        const int digit = c - '0';
        // The step value*10 - digit must stay at or above the minimum. Integer division truncates
        // toward zero, so this bound is the exact limit. For example, 9223372036854775808 reaches
        // the minimum and is refused below, while the same text with a minus sign is accepted.
        if (value < (std::numeric_limits<long long>::min() + digit) / 10) {
            return boost::none;
        }
        // For example, "  -42 " trims to -42, accumulates to -4 and then -42, and the sign is
        // kept.
        value = value * 10 - digit;
    }
    if (!negative) {
        // A positive text equal to 2^63 lands on the minimum, which has no positive counterpart.
        if (value == std::numeric_limits<long long>::min()) {
            return boost::none;
        }
        value = -value;
    }
    return value;
}

boost::optional<int> parseInt(const std::string& text) {
    const auto value = parseInteger(text);
    // A value outside int range yields none rather than being clamped, so the caller's default
    // applies.
    if (!value || *value < INT_MIN || *value > INT_MAX) {
        return boost::none;
    }
    return static_cast<int>(*value);
}

boost::optional<bool> parseBool(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isBlank(text[first])) {
        ++first;
    }
    while (last > first && isBlank(text[last - 1])) {
        --last;
    }
    const std::string word = text.substr(first, last - first);
    // Only the exact lowercase words 1, true, 0 and false are accepted. True or yes yield none,
    // which makes the caller use its default.
    if (word == "1" || word == "true") {
        return true;
    }
    if (word == "0" || word == "false") {
        return false;
    }
    return boost::none;
}

boost::optional<std::string> childText(const ptree& section, const std::string& key) {
    // ptree treats a dot in the key as a path separator. A present key with sub-keys still returns
    // its own data, which may be empty.
    const auto child = section.get_child_optional(key);
    if (!child) {
        return boost::none;
    }
    return child->data();
}

// Gives no default, so the caller can tell a missing or malformed value from a valid one.
boost::optional<long long> readInteger(const ptree& section, const std::string& key) {
    const auto text = childText(section, key);
    return text ? parseInteger(*text) : boost::none;
}

// Missing and malformed values both fall back silently, without a log line.
int readInt(const ptree& section, const std::string& key, int defaultValue) {
    const auto text = childText(section, key);
    const auto value = text ? parseInt(*text) : boost::none;
    return value ? *value : defaultValue;
}

bool readBool(const ptree& section, const std::string& key, bool defaultValue) {
    const auto text = childText(section, key);
    const auto value = text ? parseBool(*text) : boost::none;
    return value ? *value : defaultValue;
}

// A key that is present but empty yields an empty string, not the default.
std::string readText(const ptree& section, const std::string& key, const char* defaultValue) {
    const auto text = childText(section, key);
    return text ? *text : std::string(defaultValue);
}

uint32_t hardwareThreads() {
    // The standard library returns 0 when the count cannot be determined.
    return std::thread::hardware_concurrency();
}

// These are the fallbacks for hec_batch_size and hec_batch_timeout.
constexpr int DEFAULT_HEC_BATCH_SIZE = 100;
constexpr int DEFAULT_HEC_BATCH_TIMEOUT_MS = 10000;

}  // namespace

// logger is set in the initializer list, before the body steps that log. serverCertificatePath
// holds its default even when security is absent or disabled.
ConfigParser::ConfigParser(const ptree& config)
    : logger(log4cplus::Logger::getInstance("config")),
      serverCertificatePath(DEFAULT_SERVER_CERTIFICATE) {
    listenPort = readPort(config, "netflow_collector_port", DEFAULT_LISTEN_PORT);
    listenAddress = readText(config, "netflow_collector_ip", DEFAULT_LISTEN_ADDRESS);
    readWorkers(config);
    resolveExporter(config);
    readSecurity(config);
}

void ConfigParser::readWorkers(const ptree& config) {
    const auto multiprocess = config.get_child_optional("multiprocess");
    // A missing multiprocess section enables workers, one per hardware thread.
    if (!multiprocess) {
        multiprocessEnabled = true;
        numProcesses = hardwareThreads();
        return;
    }
    // Within a present section, enabled defaults to false, so an empty section disables
    // multiprocessing.
    multiprocessEnabled = readBool(*multiprocess, "enabled", false);
    if (!multiprocessEnabled) {
        return;
    }
    // A negative count is refused rather than wrapped into billions of workers.
    const auto count = readInteger(*multiprocess, "numProcesses");
    // A missing or malformed count, a negative count, or a count above 4294967295 all fall back to
    // the hardware thread count.
    if (count && *count >= 0 && *count <= std::numeric_limits<uint32_t>::max()) {
        numProcesses = static_cast<uint32_t>(*count);
    } else {
        numProcesses = hardwareThreads();
    }
}

void ConfigParser::resolveExporter(const ptree& config) {
    // An explicit exporter section wins. Its type defaults to unknown, which leaves room for the
    // legacy fallback below.
    if (const auto exporter = config.get_child_optional("exporter")) {
        exporterType = readText(*exporter, "type", "unknown");
        exporterConfig = *exporter;
    } else {
        // The first section found in this order wins, so a configuration with both syslog and
        // kafka sections uses syslog.
        for (const char* name : {"hec", "syslog", "kafka"}) {
            if (const auto section = config.get_child_optional(name)) {
                exporterType = name;
                exporterConfig = *section;
                break;
            }
        }
    }

    // Legacy keys are consulted only when no usable type was found. With an exporter section of
    // unknown type, the legacy values are put into a copy of that section, replacing keys of the
    // same name.
    if (!exporterType.empty() && exporterType != "unknown") {
        return;
    }
    const auto legacyServer = childText(config, "syslog_server_ip");
    if (!legacyServer) {
        return;
    }
    LOG4CPLUS_INFO_FMT(logger, "Detected legacy syslog configuration with server: %s",
                       legacyServer->c_str());
    exporterType = "legacy_syslog";
    exporterConfig.put("syslog_server", *legacyServer);
    // readPort has already range-checked these values. put stores them as text, and getPortParam
    // parses that text again when the exporter is built.
    exporterConfig.put("flow_port",
                       readPort(config, "syslog_flowdata_server_port", DEFAULT_FLOW_PORT));
    exporterConfig.put("endpoint_port",
                       readPort(config, "syslog_sysdata_server_port", DEFAULT_ENDPOINT_PORT));
    exporterConfig.put("interface_port",
                       readPort(config, "syslog_intdata_server_port", DEFAULT_INTERFACE_PORT));
    exporterConfig.put("osquerydata_port",
                       readPort(config, "syslog_osquerydata_server_port", DEFAULT_OSQUERY_PORT));
    exporterConfig.put(
        "processinfodata_port",
        readPort(config, "syslog_processinfodata_server_port", DEFAULT_PROCESSINFO_PORT));
    exporterConfig.put("zarnetdata_port",
                       readPort(config, "syslog_zarnetdata_server_port", DEFAULT_ZARNET_PORT));
}

void ConfigParser::readSecurity(const ptree& config) {
    const auto security = config.get_child_optional("security");
    if (!security) {
        LOG4CPLUS_INFO_FMT(logger, "DTLS is not configured");
        return;
    }
    // Both modes default to off, and with both off nothing else in the section is read.
    dtlsEnabled = readBool(*security, "dtls_enabled", false);
    mtlsEnabled = readBool(*security, "mtls_enabled", false);
    if (!dtlsEnabled && !mtlsEnabled) {
        return;
    }

    // When both flags are set, mTLS governs. The root CA and OCSP settings are read only in that
    // case.
    if (mtlsEnabled) {
        LOG4CPLUS_INFO_FMT(logger, "mTLS is enabled");
        rootCaPath = readText(*security, "root_ca", DEFAULT_ROOT_CA);
        LOG4CPLUS_DEBUG_FMT(logger, "Root CA path is %s", rootCaPath.c_str());
        ocspStrict = readBool(*security, "ocsp_strict", false);
        LOG4CPLUS_DEBUG_FMT(logger, "OCSP strict is %s", ocspStrict ? "enabled" : "disabled");
    } else {
        LOG4CPLUS_INFO_FMT(logger, "DTLS is enabled");
    }

    // The certificate and key paths are read for either mode.
    serverCertificatePath = readText(*security, "server_certificate", DEFAULT_SERVER_CERTIFICATE);
    serverKeyPath = readText(*security, "server_pkey", DEFAULT_SERVER_KEY);
    serverKeyPassPath = readText(*security, "server_pkey_pass", DEFAULT_SERVER_KEY_PASS);

    // The timeout is unsigned: a negative value would otherwise mean peers are never dropped.
    int timeout = readInt(*security, "dtls_client_timeout", DEFAULT_DTLS_CLIENT_TIMEOUT);
    if (timeout < 0) {
        LOG4CPLUS_WARN_FMT(logger, "%s value %d is negative; defaulting to: %d",
                           "dtls_client_timeout", timeout, DEFAULT_DTLS_CLIENT_TIMEOUT);
        timeout = DEFAULT_DTLS_CLIENT_TIMEOUT;
    }
    // The cast is safe at this point because negative values were replaced by the default above.
    dtlsClientTimeout = static_cast<uint32_t>(timeout);

    LOG4CPLUS_INFO_FMT(logger, "Server certificate path is %s", serverCertificatePath.c_str());
}

// A missing or malformed value returns the default silently. An out-of-range number logs a warning
// first, so 70000 warns and abc does not.
unsigned short ConfigParser::readPort(const ptree& section, const std::string& key,
                                      unsigned short defaultPort) const {
    const auto text = childText(section, key);
    const auto value = text ? parseInt(*text) : boost::none;
    if (!value) {
        return defaultPort;
    }
    if (*value < 0 || *value > MAX_PORT) {
        LOG4CPLUS_WARN_FMT(logger,
                           "%s value %d is not a port number (0 to 65535); defaulting to: %d",
                           key.c_str(), *value, static_cast<int>(defaultPort));
        return defaultPort;
    }
    return static_cast<unsigned short>(*value);
}

unsigned short ConfigParser::getPortParam(const ptree& section, const std::string& key,
                                          unsigned short defaultPort) const {
    // getParam<int> logs when the key is missing or malformed, and the default port is passed to
    // it as an int.
    const int value = getParam<int>(section, key, defaultPort);
    if (value < 0 || value > MAX_PORT) {
        LOG4CPLUS_WARN_FMT(logger,
                           "%s value %d is not a port number (0 to 65535); defaulting to: %d",
                           key.c_str(), value, static_cast<int>(defaultPort));
        return defaultPort;
    }
    return static_cast<unsigned short>(value);
}

template <>
int ConfigParser::getParam<int>(const ptree& section, const std::string& key,
                                int defaultValue) const {
    const auto text = childText(section, key);
    // A malformed value is also logged as "not defined" before the default is returned.
    if (const auto value = text ? parseInt(*text) : boost::none) {
        return *value;
    }
    LOG4CPLUS_INFO_FMT(logger, "%s not defined; defaulting to: %d", key.c_str(), defaultValue);
    return defaultValue;
}

template <>
std::string ConfigParser::getParam<std::string>(const ptree& section, const std::string& key,
                                                std::string defaultValue) const {
    // A present key is returned as is, even if it is empty, and the default is not logged in that
    // case.
    if (auto text = childText(section, key)) {
        return std::move(*text);
    }
    LOG4CPLUS_INFO_FMT(logger, "%s not defined; defaulting to: %s", key.c_str(),
                       defaultValue.c_str());
    return defaultValue;
}

// A string-literal default resolves to this non-template overload, which forwards to the
// std::string specialization.
std::string ConfigParser::getParam(const ptree& section, const std::string& key,
                                   const char* defaultValue) const {
    return getParam<std::string>(section, key, std::string(defaultValue));
}

std::string ConfigParser::getDescription() const {
    // Only the listen port, the exporter type and the process count are reported.
    std::ostringstream description;
    description << "TESC Configuration:\n"
                << "    collector port: " << listenPort << "\n"
                << "    exporter type: " << exporterType << "\n"
                << "    multiprocess: " << numProcesses;
    return description.str();
}

boost::shared_ptr<IExporter> ConfigParser::createExporter() const {
    // The empty pointer returned here and below means no exporter, so callers must check for it.
    if (exporterType.empty() || exporterType == "unknown") {
        LOG4CPLUS_ERROR_FMT(logger,
                            "No valid exporter configuration found. Please configure an exporter "
                            "section with type 'kafka', 'syslog', or 'hec', or provide legacy "
                            "syslog configuration entries");
        return boost::shared_ptr<IExporter>();
    }
    LOG4CPLUS_INFO_FMT(logger, "Creating exporter of type: %s", exporterType.c_str());

    if (exporterType == "kafka") {
        return createKafkaExporter();
    }
    // The legacy configuration builds the same syslog exporter, reading the ports that
    // resolveExporter stored.
    if (exporterType == "syslog" || exporterType == "legacy_syslog") {
        return createSyslogExporter();
    }
    if (exporterType == "hec") {
        return createHecExporter();
    }
    LOG4CPLUS_ERROR_FMT(logger,
                        "Unknown exporter type: '%s'. Supported types are: kafka, syslog, hec",
                        exporterType.c_str());
    return boost::shared_ptr<IExporter>();
}

boost::shared_ptr<IExporter> ConfigParser::createSyslogExporter() const {
    // An absent server falls back to localhost, which is logged.
    const std::string server = getParam(exporterConfig, "syslog_server", "localhost");
    LOG4CPLUS_INFO_FMT(logger, "Creating %s syslog exporter with server: %s",
                       exporterType == "legacy_syslog" ? "legacy" : "standard", server.c_str());
    try {
        // Port values that fail to parse or are out of range fall back to their defaults. An
        // exception from the constructor is logged and turns into an empty pointer.
        const unsigned short zarnetPort =
            getPortParam(exporterConfig, "zarnetdata_port", DEFAULT_ZARNET_PORT);
        const unsigned short processInfoPort =
            getPortParam(exporterConfig, "processinfodata_port", DEFAULT_PROCESSINFO_PORT);
        const unsigned short osqueryPort =
            getPortParam(exporterConfig, "osquerydata_port", DEFAULT_OSQUERY_PORT);
        const unsigned short interfacePort =
            getPortParam(exporterConfig, "interface_port", DEFAULT_INTERFACE_PORT);
        const unsigned short endpointPort =
            getPortParam(exporterConfig, "endpoint_port", DEFAULT_ENDPOINT_PORT);
        const unsigned short flowPort =
            getPortParam(exporterConfig, "flow_port", DEFAULT_FLOW_PORT);
        auto exporter =
            boost::make_shared<SyslogExporter>(server, flowPort, endpointPort, interfacePort,
                                               osqueryPort, processInfoPort, zarnetPort);
        LOG4CPLUS_INFO_FMT(logger, "Syslog exporter created successfully");
        return exporter;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR_FMT(logger, "Failed to create Syslog exporter: %s", e.what());
    }
    return boost::shared_ptr<IExporter>();
}

boost::shared_ptr<IExporter> ConfigParser::createKafkaExporter() const {
    try {
        // Each topic falls back to its own name. An exception from construction or init yields an
        // empty pointer.
        auto exporter = boost::make_shared<KafkaExporter>();
        const std::string zarnetTopic = getParam(exporterConfig, "zarnetdata_topic", "zarnetdata");
        const std::string processInfoTopic =
            getParam(exporterConfig, "processinfodata_topic", "processinfodata");
        const std::string osqueryTopic =
            getParam(exporterConfig, "osquerydata_topic", "osquerydata");
        const std::string interfaceTopic = getParam(exporterConfig, "interface_topic", "interface");
        const std::string endpointTopic = getParam(exporterConfig, "endpoint_topic", "endpoint");
        const std::string flowTopic = getParam(exporterConfig, "flow_topic", "flow");
        const std::string bootstrapServer =
            getParam(exporterConfig, "bootstrap_server", "localhost:9092");
        exporter->init(bootstrapServer, flowTopic, endpointTopic, interfaceTopic, osqueryTopic,
                       processInfoTopic, zarnetTopic);
        LOG4CPLUS_INFO_FMT(logger, "Kafka exporter created successfully");
        return exporter;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR_FMT(logger, "Failed to create Kafka exporter: %s", e.what());
    }
    return boost::shared_ptr<IExporter>();
}

boost::shared_ptr<IExporter> ConfigParser::createHecExporter() const {
    // Both the token and the URL are required. An empty or absent value returns an empty pointer
    // without throwing.
    const std::string token = getParam(exporterConfig, "hec_token", "");
    if (token.empty()) {
        LOG4CPLUS_ERROR_FMT(logger,
                            "HEC exporter requires a valid token. Please configure 'hec_token' in "
                            "exporter section");
        return boost::shared_ptr<IExporter>();
    }
    const std::string url = getParam(exporterConfig, "hec_url", "");
    if (url.empty()) {
        LOG4CPLUS_ERROR_FMT(logger,
                            "HEC exporter requires a valid URL. Please configure 'hec_url' in "
                            "exporter section");
        return boost::shared_ptr<IExporter>();
    }
    const std::string lowerUrl = boost::algorithm::to_lower_copy(url);
    if (!boost::algorithm::starts_with(lowerUrl, "http://") &&
        !boost::algorithm::starts_with(lowerUrl, "https://")) {
        LOG4CPLUS_ERROR_FMT(
            logger, "Check HEC exporter URL. Must start with http:// or https://. Provided URL: %s",
            url.c_str());
        return boost::shared_ptr<IExporter>();
    }
    try {
        // The batch timeout is passed on as read, without a range check here.
        const int batchTimeout =
            getParam(exporterConfig, "hec_batch_timeout", DEFAULT_HEC_BATCH_TIMEOUT_MS);
        int batchSize = getParam(exporterConfig, "hec_batch_size", DEFAULT_HEC_BATCH_SIZE);
        // A negative size would wrap into a batch that never fills.
        if (batchSize < 0) {
            LOG4CPLUS_WARN_FMT(logger, "%s value %d is negative; defaulting to: %d",
                               "hec_batch_size", batchSize, DEFAULT_HEC_BATCH_SIZE);
            batchSize = DEFAULT_HEC_BATCH_SIZE;
        }
        const std::string rootCa = getParam(exporterConfig, "hec_root_ca", "");
        const std::string index = getParam(exporterConfig, "hec_index", "kavoran_trelm");
        const std::string sourcetype = getParam(exporterConfig, "hec_sourcetype", "kavoran:trelm");
        auto exporter = boost::make_shared<HECExporter>(
            url, token, sourcetype, index, rootCa, static_cast<size_t>(batchSize), batchTimeout);
        LOG4CPLUS_INFO_FMT(logger, "HEC exporter created successfully");
        return exporter;
    } catch (const HECExporterFatalException& e) {
        // Unlike the other failures here, this exception is logged together with its solution text
        // and then rethrown to the caller.
        LOG4CPLUS_FATAL_FMT(logger, "Critical HEC Exporter Error");
        if (!e.getSolution().empty()) {
            LOG4CPLUS_FATAL_FMT(logger, "  Solution: %s", e.getSolution().c_str());
        }
        throw;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR_FMT(logger, "Failed to create HEC exporter: %s", e.what());
    }
    return boost::shared_ptr<IExporter>();
}

}  // namespace tesc
