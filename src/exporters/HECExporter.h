#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <log4cplus/logger.h>

#include "exporters/IExporter.h"

namespace tesc {

/// An unusable TLS set-up of the HEC connection; the process cannot export and ends.
class HECExporterFatalException : public std::runtime_error {
  public:
    enum ErrorType : std::int32_t {
        MISSING_ROOT_CA = 0,
        ROOT_CA_ACCESS_FAILED = 1,
        ROOT_CA_SETUP_FAILED = 2,
        UNSUPPORTED_URL_SCHEME = 3,
    };

    HECExporterFatalException(ErrorType type, const std::string& message,
                              const std::string& solution)
        : std::runtime_error(message), errorType(type), solution(solution) {}
    ~HECExporterFatalException() override = default;

    ErrorType getErrorType() const { return errorType; }
    /// Advice for the administrator; may be empty.
    const std::string& getSolution() const { return solution; }

  private:
    ErrorType errorType;
    std::string solution;
};

/// libcurl write callback: appends the response body to the std::string behind
/// `userData`. Returns the bytes taken, 0 (which aborts the transfer) on any problem.
size_t WriteCallback(void* data, size_t size, size_t count, void* userData);

/// The formatted events of one batch, handed from the event loop to the transport thread.
struct BatchPayload {
    std::string payload;
    size_t recordCount = 0;
    /// Always FLOW: a batch mixes types; only logged.
    ExportRecordType recordType = FLOW;
};

/// Sends records to a Splunk HTTP Event Collector.
///
/// exportRecord collects records in a batch; a batch that is full or old enough is
/// formatted into newline-separated JSON events and queued, and a transport thread posts
/// each queued batch over HTTP or HTTPS. A failed batch is logged and dropped, never
/// retried. The transport thread also flushes a partial batch once it has waited the batch
/// time-out, so records do not linger when traffic is light.
class HECExporter : public IExporter {
  public:
    /// Throws std::invalid_argument for an empty URL or token or a URL without the http or
    /// https scheme, std::runtime_error when libcurl or the transport thread cannot be set
    /// up, and HECExporterFatalException when the TLS set-up is unusable. A batch size of
    /// 0 or a time-out of 0 or less flushes on every record.
    HECExporter(const std::string& url, const std::string& token, const std::string& sourcetype,
                const std::string& index, const std::string& rootCA, size_t batchSize,
                int batchTimeoutMs);
    ~HECExporter() override;
    HECExporter(const HECExporter&) = delete;
    HECExporter& operator=(const HECExporter&) = delete;

    void exportRecord(ExportRecordType type, shared_ptree record) override;

    /// Queues the current batch now, whatever its size and age.
    void flush();

    /// Queues the current batch and waits at most `timeout` for every queued batch to be
    /// sent; a request still running then is aborted, and what was not sent is dropped and
    /// counted in one WARN line.
    void flushPending(std::chrono::milliseconds timeout) override;

    /// Most records that queued batches may hold; when a new batch would pass it, the
    /// oldest batches are dropped with a WARN line.
    void setMaxQueuedRecords(size_t records);

    /// Default for setMaxQueuedRecords: a minute of input at 100,000 records a second.
    static constexpr size_t DEFAULT_MAX_QUEUED_RECORDS = 6000000;

  private:
    using Batch = std::vector<std::pair<ExportRecordType, shared_ptree>>;
    using Clock = std::chrono::steady_clock;

    void flushBatch();
    /// Flushes the batch only if it holds records and has reached the time-out.
    void flushBatchIfDue();
    void enqueue(std::shared_ptr<BatchPayload> batch);
    std::string formatBatch(const Batch& records);

    void startWorkerThreads();
    void stopWorkerThreads();
    void transportWorker(size_t workerIndex);
    CURL* getCurlHandle();
    void returnCurlHandle(CURL* handle);
    void applyCurlCommonOptions(CURL* handle);
    void configureSSL(CURL* handle);
    bool sendToSplunk(const std::string& payload, CURL* handle);
    void handleBadRequestError(const std::string& responseBody, const std::string& payload);
    void releaseHandles();

    static int abortCheck(void* exporter, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::string url;
    std::string token;
    std::string sourcetype;
    std::string index;
    bool initialized = false;
    std::string rootCA;
    size_t batchSize = 0;
    std::int32_t batchTimeoutMs = 0;
    std::atomic<bool> running{false};
    std::vector<std::thread> workers;
    size_t workerCount = 1;
    std::vector<CURL*> handlePool;
    std::mutex handlePoolMutex;
    curl_slist* headers = nullptr;

    std::mutex batchMutex;
    Batch batch;
    Clock::time_point batchStart;
    size_t batchCount = 0;
    /// When the current batch falls due, in steady-clock ticks; max while it is empty.
    /// Read by the transport thread without the batch lock to choose its wake-up time.
    std::atomic<Clock::rep> batchDeadline{Clock::duration::max().count()};

    std::deque<std::shared_ptr<BatchPayload>> queue;
    std::mutex queueMutex;
    std::condition_variable queueSignal;
    /// Under the queue lock: records in queued batches, and the batch being sent.
    size_t queuedRecords = 0;
    size_t maxQueuedRecords = DEFAULT_MAX_QUEUED_RECORDS;
    std::shared_ptr<BatchPayload> inFlight;
    /// Records of sends that failed because flushPending aborted them.
    size_t abortedRecords = 0;
    /// Signalled when a send ends, for flushPending.
    std::condition_variable sendDone;
    /// Makes a running request give up, so that a stop is not held by a silent peer.
    std::atomic<bool> abortTransfers{false};

    /// Event prefix per record type, up to the record itself: {"sourcetype":…,"event":
    std::vector<std::string> eventPrefixes;

    log4cplus::Logger logger;
};

}  // namespace tesc
