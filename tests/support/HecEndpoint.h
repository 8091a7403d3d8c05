#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

/// One request as the HEC test endpoint received it.
struct HecRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    /// The status the endpoint answered with.
    int status = 0;

    /// The header's value, looked up without regard to case; empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    /// The body split into its events (each event is followed by two line feeds).
    std::vector<std::string> events() const;
};

/// A test PKI made with the openssl command in `dir`: a root CA, a server certificate
/// for localhost, 127.0.0.1 and ::1 signed by it, and a second, unrelated CA.
struct HecTestPki {
    explicit HecTestPki(const std::string& dir);

    std::string caCert;
    std::string serverCert;
    std::string serverKey;
    std::string otherCaCert;
};

/// Gives `path` the owner, group and mode that the collector demands of its CA, key and
/// certificate files: "quvex", "quvex" and `mode`. Needs root and the "quvex" account.
void makeServiceFile(const std::string& path, mode_t mode = 0400);

/// True when this process can create files owned by the "quvex" account (root, and the
/// account exists); tests that need such files skip otherwise.
bool canMakeServiceFiles();

/// The project's HEC test endpoint (tools/hecendpoint/hec_endpoint.py) run as its own
/// process on a loopback port: records every request and answers with the status and
/// body set by respond(). Stopped by the destructor.
class HecEndpoint {
  public:
    struct Options {
        /// Certificate and key for HTTPS; plain HTTP when empty.
        std::string cert;
        std::string key;
        /// 0: a free port chosen at the first start and kept by restarts.
        unsigned short port = 0;
    };

    HecEndpoint();
    explicit HecEndpoint(const Options& options);
    ~HecEndpoint();
    HecEndpoint(const HecEndpoint&) = delete;
    HecEndpoint& operator=(const HecEndpoint&) = delete;

    /// Starts the process and waits until it listens; throws on failure.
    void start();
    /// Ends the process; recorded requests are kept.
    void stop();
    bool running() const { return pid > 0; }

    unsigned short port() const { return listenPort; }
    /// "http://127.0.0.1:PORT" or "https://…" followed by `path`.
    std::string url(const std::string& path = "/services/collector/event") const;

    /// Answers from now on: `status` with `body`, after `delayMs` milliseconds.
    void respond(int status, const std::string& body, int delayMs = 0);

    std::vector<HecRequest> requests() const;
    /// Waits until at least `count` requests were received; false on time-out.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    /// Every event of every request so far, in order of arrival.
    std::vector<std::string> events() const;

    /// Where the process writes its error output, for failure messages.
    std::string errorLog() const;

  private:
    Options options;
    std::string dir;
    std::string recordFile;
    std::string controlFile;
    std::string errorFile;
    unsigned short listenPort = 0;
    pid_t pid = -1;
};

}  // namespace testsupport
