/*
 * Batches exported records, turns each batch into one newline-separated HEC JSON payload and has
 * transport threads post the queued payloads to the configured URL with libcurl. exportRecord
 * fills the batch under batchMutex. flushBatch swaps it out, formats it outside that lock and
 * hands it to enqueue, which bounds the queue under queueMutex. Each transport thread owns one
 * curl handle from the pool for its lifetime, sleeps on queueSignal and also wakes at the
 * published batchDeadline so that a partial batch is sent even when no further record arrives.
 * flushPending coordinates a shutdown drain through inFlight, sendDone and the abortTransfers
 * flag. The destructor must stop the threads before it frees handles, headers and the global
 * libcurl state.
 */
#include "exporters/HECExporter.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <system_error>

#include <log4cplus/loggingmacros.h>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "utils/filesecurity.h"

namespace tesc {

namespace {

// Limit for a whole request, in seconds; applied to every handle by applyCurlCommonOptions.
constexpr long REQUEST_TIMEOUT_SECONDS = 30;
// Limit for the connect phase only, in seconds, so an unreachable collector fails well before the
// request limit.
constexpr long CONNECT_TIMEOUT_SECONDS = 10;

/// How long a stop waits for an aborted request to end: libcurl looks at the abort flag
/// about once a second even while nothing is transferred.
constexpr std::chrono::seconds ABORT_GRACE{2};

/// Batches this large are not reserved in advance; they grow as records arrive.
constexpr size_t MAX_BATCH_RESERVE = 10000;

// Appended to the configured sourcetype, e.g. sourcetype "st" with INTERFACE gives "st:ifdata:v2";
// any type not listed, FLOW included, takes the flow suffix.
const char* sourcetypeSuffix(ExportRecordType type) {
    switch (type) {
        case ENDPOINT:
            return ":sysdata:v2";
        case INTERFACE:
            return ":ifdata:v2";
        case OSQUERY:
            return ":osquery:v2";
        case PROCESS_INFO:
            return ":processinfodata:v2";
        case ZARNET_DATA:
            return ":eve:v2";
        default:
            return ":flowdata:v2";
    }
}

// Appended to the configured index in the same way, e.g. index "main" with ENDPOINT gives
// "main_sysdata"; unlisted types get "_flowdata".
const char* indexSuffix(ExportRecordType type) {
    switch (type) {
        case ENDPOINT:
            return "_sysdata";
        case INTERFACE:
            return "_ifdata";
        case OSQUERY:
            return "_osquery";
        case PROCESS_INFO:
            return "_processinfodata";
        case ZARNET_DATA:
            return "_eve";
        default:
            return "_flowdata";
    }
}

/// Index into the per-type event prefixes; every type outside 1 to 5 is routed as a flow.
size_t routeOf(ExportRecordType type) {
    // Clamping keeps the result inside the ZARNET_DATA + 1 slots that the constructor fills,
    // whatever value `type` holds; out-of-range values use slot 0.
    return type >= ENDPOINT && type <= ZARNET_DATA ? static_cast<size_t>(type) : 0;
}

// Only used for log arguments, so an empty root CA shows as NULL rather than as nothing; the
// pointer stays valid only as long as `text` does.
const char* orNull(const std::string& text) {
    return text.empty() ? "NULL" : text.c_str();
}

}  // namespace

// libcurl write callback that collects the response body into the std::string given as
// CURLOPT_WRITEDATA. Returning anything other than the byte count, here 0, makes libcurl fail the
// transfer with a write error. For example, size 1 and count 512 appends 512 bytes and returns
// 512.
size_t WriteCallback(void* data, size_t size, size_t count, void* userData) {
    static log4cplus::Logger callbackLogger = log4cplus::Logger::getInstance("exporters.callback");
    if (data == nullptr || userData == nullptr || size == 0 || count == 0) {
        return 0;
    }
    const size_t bytes = size * count;
    try {
        static_cast<std::string*>(userData)->append(static_cast<const char*>(data), bytes);
    } catch (...) {
        LOG4CPLUS_ERROR_FMT(callbackLogger, "WriteCallback exception");
        return 0;
    }
    return bytes;
}

// Rejects an empty URL or token and a scheme other than http or https with std::invalid_argument
// before any resource is taken. After that it sets up libcurl, the header list, the event
// prefixes, the handle pool and the transport threads in that order. Any later failure undoes all
// of them before the exception is rethrown.
HECExporter::HECExporter(const std::string& url, const std::string& token,
                         const std::string& sourcetype, const std::string& index,
                         const std::string& rootCA, size_t batchSize, int batchTimeoutMs)
    : batchSize(batchSize),
      batchTimeoutMs(batchTimeoutMs),
      logger(log4cplus::Logger::getInstance("exporters")) {
    LOG4CPLUS_INFO_FMT(logger, "HECExporter constructed in PID %d", static_cast<int>(getpid()));
    if (url.empty()) {
        LOG4CPLUS_ERROR_FMT(logger, "HECExporter constructed with empty URL");
        throw std::invalid_argument("HECExporter URL cannot be empty");
    }
    if (token.empty()) {
        LOG4CPLUS_ERROR_FMT(logger, "HECExporter initialization failed: Token cannot be empty");
        throw std::invalid_argument("HECExporter token cannot be empty");
    }
    const std::string lowerUrl = boost::algorithm::to_lower_copy(url);
    if (!boost::algorithm::starts_with(lowerUrl, "http://") &&
        !boost::algorithm::starts_with(lowerUrl, "https://")) {
        LOG4CPLUS_ERROR_FMT(logger,
                            "HECExporter initialization failed: URL must start with http:// or "
                            "https://. Provided URL: %s",
                            url.c_str());
        throw std::invalid_argument("HECExporter URL must start with http:// or https://");
    }
    LOG4CPLUS_INFO_FMT(logger,
                       "Initializing HECExporter with url=%s sourcetype=%s index=%s, rootCA=%s, "
                       "batchSize=%zu, batchTimeoutMs=%d",
                       url.c_str(), sourcetype.c_str(), index.c_str(), orNull(rootCA), batchSize,
                       batchTimeoutMs);

    // Each successful call here is matched by exactly one curl_global_cleanup, either in the
    // destructor or in the catch at the end of the constructor.
    const CURLcode globalInit = curl_global_init(CURL_GLOBAL_ALL);
    if (globalInit != CURLE_OK) {
        LOG4CPLUS_ERROR_FMT(logger, "Failed to initialize libcurl globally: %s",
                            curl_easy_strerror(globalInit));
        throw std::runtime_error("Failed to initialize libcurl");
    }
    LOG4CPLUS_DEBUG_FMT(logger, "PID %d: libcurl initialized globally", static_cast<int>(getpid()));

    // From here on a failure must undo the global initialisation and the header list, since
    // no destructor runs for an object whose constructor threw.
    try {
        this->url = url;
        this->token = token;
        this->sourcetype = sourcetype;
        this->index = index;
        this->rootCA = rootCA;
        // The empty "Expect:" header stops libcurl from sending Expect: 100-continue on large POST
        // bodies. The token travels only in the Authorization header.
        for (const std::string& header :
             {"Authorization: Splunk " + token, std::string("Content-Type: application/json"),
              std::string("Expect:")}) {
            // On failure curl_slist_append returns null and leaves the old list untouched, so
            // `headers` is only replaced on success and can still be freed by the outer catch.
            curl_slist* extended = curl_slist_append(headers, header.c_str());
            if (extended == nullptr) {
                throw std::runtime_error("Failed to build HEC request headers");
            }
            headers = extended;
        }

        // The event text up to the record is the same for every record of a type.
        eventPrefixes.resize(ZARNET_DATA + 1);
        // Builds each type's event text up to the record, with create_escapes guarding quotes and
        // backslashes in the configured names. For example, sourcetype "st", index "main" and
        // INTERFACE give {"sourcetype":"st:ifdata:v2","index":"main_ifdata","event": followed by
        // the record.
        for (int type = FLOW; type <= ZARNET_DATA; ++type) {
            const auto recordType = static_cast<ExportRecordType>(type);
            eventPrefixes[type] =
                "{\"sourcetype\":\"" +
                boost::property_tree::json_parser::create_escapes(sourcetype +
                                                                  sourcetypeSuffix(recordType)) +
                "\",\"index\":\"" +
                boost::property_tree::json_parser::create_escapes(index + indexSuffix(recordType)) +
                "\",\"event\":";
        }

        {
            std::lock_guard<std::mutex> lock(handlePoolMutex);
            try {
                // One ready handle is built per worker so that each worker's getCurlHandle pops a
                // configured handle. If any handle fails, every handle built so far is freed
                // before the exception reaches the outer catch.
                for (size_t i = 0; i < workerCount; ++i) {
                    CURL* handle = curl_easy_init();
                    if (handle == nullptr) {
                        LOG4CPLUS_ERROR_FMT(logger,
                                            "Failed to initialize curl handle for worker %zu", i);
                        throw std::runtime_error("Failed to initialize curl handle pool");
                    }
                    try {
                        // configureSSL throws for an https URL without a usable root CA, so such a
                        // configuration already fails construction rather than on the first send.
                        applyCurlCommonOptions(handle);
                        configureSSL(handle);
                    } catch (const std::exception& e) {
                        LOG4CPLUS_ERROR_FMT(logger, "Failed to configure SSL for worker %zu: %s", i,
                                            e.what());
                        curl_easy_cleanup(handle);
                        throw;
                    }
                    handlePool.push_back(handle);
                }
            } catch (const std::exception& e) {
                for (CURL* handle : handlePool) {
                    curl_easy_cleanup(handle);
                }
                handlePool.clear();
                LOG4CPLUS_ERROR_FMT(logger, "Exception during initialization: %s", e.what());
                throw;
            }
        }

        // Both flags must be set before the threads start: transportWorker loops only while
        // `running`, and exportRecord drops records until `initialized` is set.
        initialized = true;
        running = true;
        try {
            startWorkerThreads();
        } catch (const std::exception& e) {
            // startWorkerThreads throws here only after starting no thread, so nothing else holds
            // a handle and the pool can be freed at once.
            releaseHandles();
            initialized = false;
            running = false;
            LOG4CPLUS_ERROR_FMT(logger, "Failed to start worker threads: %s", e.what());
            throw;
        }
    } catch (...) {
        // Reached for every failure after curl_global_init succeeded, including those rethrown
        // from the inner blocks.
        curl_slist_free_all(headers);
        headers = nullptr;
        curl_global_cleanup();
        throw;
    }
    LOG4CPLUS_INFO_FMT(logger, "HECExporter initialized successfully!");
}

// Records still batched or queued are counted and discarded, not sent; a caller that wants them
// delivered has to call flushPending first.
HECExporter::~HECExporter() {
    LOG4CPLUS_DEBUG_FMT(logger, "Destroying HECExporter instance");
    // Clearing the flags first makes exportRecord reject new records and lets the workers leave
    // their loop. A worker in the middle of a request still finishes it, up to the request
    // timeout, because abortTransfers is not set here.
    running = false;
    initialized = false;
    stopWorkerThreads();

    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        dropped += batchCount;
        batch.clear();
        batchCount = 0;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        for (const auto& queued : queue) {
            dropped += queued->recordCount;
        }
        queue.clear();
        queuedRecords = 0;
    }
    if (dropped != 0) {
        LOG4CPLUS_WARN_FMT(logger, "Dropped %zu unprocessed records during shutdown", dropped);
    }

    // Must follow stopWorkerThreads: each worker returns its handle to the pool on exit, and
    // releaseHandles frees only pooled handles.
    releaseHandles();
    // libcurl keeps a pointer to the header list instead of copying it, so the list can only be
    // freed after every request has ended.
    curl_slist_free_all(headers);
    headers = nullptr;
    LOG4CPLUS_DEBUG_FMT(logger, "Cleaning up global curl resources");
    curl_global_cleanup();
    LOG4CPLUS_DEBUG_FMT(logger, "HECExporter instance destroyed");
}

// Appends the record to the current batch and decides whether to flush. For example, with
// batchSize 100 and batchTimeoutMs 5000, the 100th record flushes the batch, and so does a record
// arriving 6000 ms after the batch's first record even if it is only the third. Null records and
// records that arrive before initialisation or after stop are logged and dropped.
void HECExporter::exportRecord(ExportRecordType type, shared_ptree record) {
    if (!record) {
        LOG4CPLUS_ERROR_FMT(logger, "Null record passed to exportRecord for type %d. Skipping.",
                            static_cast<int>(type));
        return;
    }
    if (!initialized) {
        LOG4CPLUS_ERROR_FMT(logger, "HECExporter not properly initialized");
        return;
    }
    if (!running) {
        LOG4CPLUS_DEBUG_FMT(logger, "HECExporter is shutting down - rejecting new records");
        return;
    }
    LOG4CPLUS_DEBUG_FMT(logger, "Adding record of type %d to batch", static_cast<int>(type));

    bool flushNow = false;
    bool startedBatch = false;
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        const Clock::time_point now = Clock::now();
        if (batch.empty()) {
            batchStart = now;
            startedBatch = true;
            // With batchTimeoutMs of 0 or less no deadline is published. The age test below is
            // then met by each batch's first record (age 0), so every record goes out as its own
            // batch.
            if (batchTimeoutMs > 0) {
                // Stored as a raw tick count so that the transport thread can read it with load()
                // without taking batchMutex.
                batchDeadline =
                    (now + std::chrono::milliseconds(batchTimeoutMs)).time_since_epoch().count();
            }
        }
        batch.emplace_back(type, std::move(record));
        ++batchCount;
        LOG4CPLUS_DEBUG_FMT(logger, "Added record to batch - total records: %zu", batchCount);
        if (batchCount >= batchSize) {
            LOG4CPLUS_DEBUG_FMT(logger, "Total batch size threshold reached (%zu >= %zu)",
                                batchCount, batchSize);
            flushNow = true;
        } else {
            const long long age =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - batchStart).count();
            if (age >= batchTimeoutMs) {
                LOG4CPLUS_DEBUG_FMT(logger, "Batch timeout reached (%lld ms elapsed)", age);
                flushNow = true;
            }
        }
    }
    // flushBatch takes batchMutex itself, so the decision is made under the lock but the flush
    // happens only after the lock is released.
    if (flushNow) {
        flushBatch();
    } else if (startedBatch) {
        // The transport thread may be asleep with no deadline; it has to learn this batch's.
        // Taking the queue lock first means it cannot be between its check and its wait.
        { std::lock_guard<std::mutex> lock(queueMutex); }
        queueSignal.notify_one();
    }
}

// Only queues the current partial batch; it returns without waiting for the send.
void HECExporter::flush() {
    LOG4CPLUS_INFO_FMT(logger, "Manual flushing requested");
    flushBatch();
}

// Swapping the batch out keeps the lock short, since formatting happens outside batchMutex and
// exportRecord can keep adding records meanwhile. Resetting batchDeadline to the maximum tick
// count tells the transport thread that no partial batch is waiting.
void HECExporter::flushBatch() {
    LOG4CPLUS_DEBUG_FMT(logger, "Flushing batch");
    Batch records;
    // The reserved empty vector goes into `batch` through the swap, so the next batch starts with
    // capacity. For example, batchSize 50000 reserves only 10000.
    records.reserve(std::min(batchSize, MAX_BATCH_RESERVE));
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        if (batch.empty()) {
            LOG4CPLUS_DEBUG_FMT(logger, "No records to flush");
            return;
        }
        records.swap(batch);
        batchCount = 0;
        batchDeadline = Clock::duration::max().count();
    }

    auto formatted = std::make_shared<BatchPayload>();
    formatted->payload = formatBatch(records);
    formatted->recordCount = records.size();
    // A batch can mix record types; this field is only read by the worker's debug log.
    formatted->recordType = FLOW;
    const size_t count = records.size();
    records.clear();
    enqueue(std::move(formatted));
    LOG4CPLUS_INFO_FMT(logger, "Queued batch of %zu records", count);
}

// Called by a transport thread once the published deadline has passed. The age is checked again
// under the lock because exportRecord may have flushed that batch and started a younger one in the
// meantime, and several workers may reach this call for the same deadline.
void HECExporter::flushBatchIfDue() {
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        if (batch.empty() ||
            Clock::now() - batchStart < std::chrono::milliseconds(batchTimeoutMs)) {
            return;
        }
    }
    LOG4CPLUS_DEBUG_FMT(logger, "Batch timeout reached with no further record");
    // A record may have completed the batch in between; flushBatch then finds it empty.
    flushBatch();
}

// Drops whole batches from the front until the new one fits. For example, with a limit of 1000 and
// three queued batches of 300, a new batch of 300 drops the first one, leaving 900. A batch larger
// than the limit on its own is still queued once the queue has been emptied.
void HECExporter::enqueue(std::shared_ptr<BatchPayload> formatted) {
    size_t droppedBatches = 0;
    size_t droppedRecords = 0;
    size_t limit = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Copied under the lock so that the warning below can be logged after the lock is
        // released.
        limit = maxQueuedRecords;
        // During a long outage the oldest data goes first, so memory stays bounded and what
        // is sent once the collector is back is the most recent.
        while (!queue.empty() && queuedRecords + formatted->recordCount > maxQueuedRecords) {
            droppedRecords += queue.front()->recordCount;
            queuedRecords -= queue.front()->recordCount;
            queue.pop_front();
            ++droppedBatches;
        }
        queuedRecords += formatted->recordCount;
        queue.push_back(std::move(formatted));
    }
    queueSignal.notify_one();
    if (droppedBatches != 0) {
        LOG4CPLUS_WARN_FMT(logger,
                           "HEC queue limit of %zu records reached - dropped %zu oldest queued "
                           "batches with %zu records",
                           limit, droppedBatches, droppedRecords);
    }
}

// Takes effect at the next enqueue; batches already queued above the new limit are not trimmed
// here.
void HECExporter::setMaxQueuedRecords(size_t records) {
    std::lock_guard<std::mutex> lock(queueMutex);
    maxQueuedRecords = records;
}

// Sends the partial batch and waits up to `timeout` for the queue to drain and for the running
// request to end. Whatever is still queued at the deadline is discarded. A request still running
// is then aborted through abortTransfers and given ABORT_GRACE to end, and every record that was
// not delivered is reported as dropped.
void HECExporter::flushPending(std::chrono::milliseconds timeout) {
    // The deadline is fixed before flushBatch, so formatting the last batch counts against the
    // timeout.
    const Clock::time_point deadline = Clock::now() + timeout;
    flushBatch();

    size_t dropped = 0;
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        if (queue.empty() && !inFlight) {
            return;
        }
        LOG4CPLUS_INFO_FMT(logger, "Sending %zu queued HEC records (waiting at most %lld ms)",
                           queuedRecords + (inFlight ? inFlight->recordCount : 0),
                           static_cast<long long>(std::max<long long>(0, timeout.count())));
        // Only sends that fail from here on are counted toward this call's dropped total.
        abortedRecords = 0;
        // Woken by each sendDone notification; a timeout of zero or less makes the deadline
        // already past, so only the predicate is checked once.
        sendDone.wait_until(lock, deadline, [this] { return queue.empty() && !inFlight; });
        for (const auto& queued : queue) {
            dropped += queued->recordCount;
        }
        queue.clear();
        queuedRecords = 0;
        if (inFlight) {
            // abortCheck then makes libcurl end the running request, and the worker counts it in
            // abortedRecords if it fails.
            abortTransfers = true;
            sendDone.wait_for(lock, ABORT_GRACE, [this] { return !inFlight; });
            // In this case abortTransfers stays set, so any later request is also cut short at its
            // first progress callback.
            if (inFlight) {
                // Still running: the process ends before it can be sent.
                dropped += inFlight->recordCount;
            } else {
                // Cleared once the aborted request is over so that later requests are not cut
                // short.
                abortTransfers = false;
            }
        }
        dropped += abortedRecords;
        abortedRecords = 0;
    }
    if (dropped != 0) {
        LOG4CPLUS_WARN_FMT(logger, "Dropped %zu unprocessed records during shutdown", dropped);
    } else {
        LOG4CPLUS_INFO_FMT(logger, "All queued HEC records sent");
    }
}

// Produces the request body as one JSON event per record, each followed by an empty line. Null
// records and records whose formatting throws are logged and left out, so the rest of the batch is
// still sent. An empty batch gives an empty string, which sendToSplunk refuses to send.
std::string HECExporter::formatBatch(const Batch& records) {
    LOG4CPLUS_DEBUG_FMT(logger, "Formatting batch with %zu records", records.size());
    if (records.empty()) {
        LOG4CPLUS_WARN_FMT(logger, "Attempting to format empty batch");
        return std::string();
    }

    std::string payload;
    std::ostringstream event;
    for (size_t i = 0; i < records.size(); ++i) {
        const ExportRecordType type = records[i].first;
        const shared_ptree& record = records[i].second;
        if (!record) {
            LOG4CPLUS_ERROR_FMT(logger, "Null record at index %zu in batch! Skipping.", i);
            continue;
        }
        try {
            // One stream is reused for every record, so both its text and its error flags are
            // reset each time.
            event.str(std::string());
            event.clear();
            // A record with fields of its own and no text value is written as the JSON
            // object it will be inside the event, so the event is its prefix, the record and
            // the closing brace, without copying the record into an event tree. Anything else
            // (no fields, a text value, only unnamed fields) takes the writer's own path for
            // a nested tree.
            const bool plainObject = !record->empty() && record->data().empty() &&
                                     record->count(std::string()) != record->size();
            // Example: record {"a":"1"} is written as {"a":"1"} plus a line feed, and the event
            // becomes the flow prefix, {"a":"1"} and "}\n\n". Both branches end each event with
            // the same two line feeds.
            if (plainObject) {
                boost::property_tree::write_json(event, *record, false);
                const std::string text = event.str();
                payload += eventPrefixes[routeOf(type)];
                payload.append(text, 0, text.size() - 1);  // without the writer's line feed
                payload += "}\n\n";
            } else {
                // Here the names are put in unescaped because write_json escapes them itself;
                // add_child copies the whole record into the event tree.
                boost::property_tree::ptree tree;
                tree.put("sourcetype", sourcetype + sourcetypeSuffix(type));
                tree.put("index", index + indexSuffix(type));
                tree.add_child("event", *record);
                boost::property_tree::write_json(event, tree, false);
                payload += event.str();
                payload += '\n';
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR_FMT(logger, "Exception formatting record at index %zu: %s", i,
                                e.what());
        } catch (...) {
            LOG4CPLUS_ERROR_FMT(logger, "Unknown exception formatting record at index %zu", i);
        }
    }

    LOG4CPLUS_DEBUG_FMT(logger, "Formatted batch size: %zu bytes", payload.size());
    if (!payload.empty() && logger.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL)) {
        // Shows the first event up to 200 characters. For example, a 350-character first event
        // gives a 200-character sample with "...", and the ellipsis also appears whenever more
        // payload follows.
        const std::string sample = payload.substr(0, std::min<size_t>(payload.find('\n'), 200));
        LOG4CPLUS_DEBUG_FMT(logger, "Sample event: %s%s", sample.c_str(),
                            sample.size() < payload.size() ? "..." : "");
    }
    return payload;
}

// Tries to start workerCount threads and keeps whatever number succeeded, logging a reduced count.
// std::thread reports a failed start as std::system_error. Only a start with no thread at all
// throws.
void HECExporter::startWorkerThreads() {
    LOG4CPLUS_INFO_FMT(logger, "Starting %zu worker threads", workerCount);
    workers.reserve(workerCount);
    const int pid = static_cast<int>(getpid());
    size_t started = 0;
    for (size_t i = 0; i < workerCount; ++i) {
        try {
            workers.emplace_back(&HECExporter::transportWorker, this, i);
            ++started;
            LOG4CPLUS_INFO_FMT(logger, "PID %d: Worker thread %zu started (TID %lu)", pid, i,
                               static_cast<unsigned long>(
                                   std::hash<std::thread::id>()(std::this_thread::get_id())));
        } catch (const std::system_error& e) {
            LOG4CPLUS_ERROR_FMT(logger, "Failed to start worker thread %zu: %s (error code: %d)", i,
                                e.what(), e.code().value());
            if (started > 0) {
                LOG4CPLUS_WARN_FMT(logger,
                                   "Created only %zu/%zu worker threads - continuing with reduced "
                                   "capacity",
                                   started, workerCount);
                break;
            }
            LOG4CPLUS_ERROR_FMT(logger,
                                "Failed to create any worker threads - HEC exporter will not "
                                "function");
        }
    }
    // Later code, such as the shutdown join, works with the number actually started.
    workerCount = started;
    if (started == 0) {
        // Batches would be queued and never sent: refuse to run without a transport.
        throw std::runtime_error("No HEC transport thread could be started");
    }
    LOG4CPLUS_INFO_FMT(logger, "Successfully started %zu worker threads", started);
}

// Safe to call twice, since the second call finds no threads to join. A worker that is sending
// finishes its request before it is joined.
void HECExporter::stopWorkerThreads() {
    LOG4CPLUS_INFO_FMT(logger, "Stopping worker threads");
    running = false;
    // With the queue lock taken once, no thread is between testing `running` and waiting.
    { std::lock_guard<std::mutex> lock(queueMutex); }
    // notify_all is needed because every worker may be asleep on the same condition variable.
    queueSignal.notify_all();
    for (std::thread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    workers.clear();
    LOG4CPLUS_INFO_FMT(logger, "All threads stopped");
}

// Body of each transport thread. It holds one curl handle for its whole life and repeatedly waits
// for a queued payload or a due partial batch. It sends the payload outside the queue lock and
// then clears inFlight and signals sendDone. If no handle can be obtained, the thread ends at once
// without sending anything.
void HECExporter::transportWorker(size_t workerIndex) {
    LOG4CPLUS_INFO_FMT(logger, "Worker thread %zu started", workerIndex);
    CURL* handle = getCurlHandle();
    if (handle == nullptr) {
        LOG4CPLUS_ERROR_FMT(logger, "Worker %zu failed to get curl handle", workerIndex);
        return;
    }

    while (running) {
        std::shared_ptr<BatchPayload> next;
        bool batchDue = false;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            // Sleep until a batch is queued, the partial batch falls due or the exporter stops.
            while (running && queue.empty()) {
                // Read again on every pass because exportRecord may publish a new deadline while
                // the thread sleeps; the maximum tick count means there is no partial batch.
                const Clock::rep due = batchDeadline.load();
                if (due == Clock::duration::max().count()) {
                    queueSignal.wait(lock);
                    continue;
                }
                const Clock::time_point dueAt{Clock::duration(due)};
                if (Clock::now() >= dueAt) {
                    batchDue = true;
                    break;
                }
                // A timed wait lets the thread wake at the deadline even if nothing is notified.
                queueSignal.wait_until(lock, dueAt);
            }
            // The inner loop only ends without a due batch when the queue has data or the exporter
            // has stopped. When stopped with batches still queued, a worker still takes and sends
            // one before the outer loop ends.
            if (!batchDue) {
                if (queue.empty()) {
                    continue;
                }
                next = std::move(queue.front());
                queue.pop_front();
                queuedRecords -= next->recordCount;
                // Set under queueMutex so that flushPending can see that a batch has left the
                // queue but is not yet sent.
                inFlight = next;
            }
        }
        if (batchDue) {
            // Must run after the queue lock is released, since flushBatch reaches enqueue, which
            // takes queueMutex.
            flushBatchIfDue();
            continue;
        }

        LOG4CPLUS_DEBUG_FMT(logger, "Worker %zu processing batch - %zu records, type %d",
                            workerIndex, next->recordCount, static_cast<int>(next->recordType));
        // Sent without holding any lock, so producers and enqueue are not blocked for the up to 30
        // seconds a request may take.
        const bool sent = sendToSplunk(next->payload, handle);
        if (sent) {
            LOG4CPLUS_INFO_FMT(logger, "Worker %zu successfully sent batch of %zu records",
                               workerIndex, next->recordCount);
        } else {
            LOG4CPLUS_ERROR_FMT(logger, "Worker %zu failed to send batch of %zu records",
                                workerIndex, next->recordCount);
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            // A failed batch is not queued again. A failure while an abort is requested is counted
            // so that flushPending can report those records as dropped.
            if (!sent && abortTransfers) {
                abortedRecords += next->recordCount;
            }
            inFlight.reset();
        }
        // flushPending waits on sendDone for the queue to drain and for inFlight to clear.
        sendDone.notify_all();
    }

    // Back in the pool, the handle is freed by releaseHandles in the destructor.
    returnCurlHandle(handle);
    LOG4CPLUS_INFO_FMT(logger, "Worker thread %zu exiting", workerIndex);
}

// Prefers a handle prepared by the constructor. Otherwise it builds and configures a new one, and
// returns null if that fails.
CURL* HECExporter::getCurlHandle() {
    std::lock_guard<std::mutex> lock(handlePoolMutex);
    if (!handlePool.empty()) {
        CURL* handle = handlePool.back();
        handlePool.pop_back();
        return handle;
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        return nullptr;
    }
    try {
        applyCurlCommonOptions(handle);
        configureSSL(handle);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR_FMT(logger, "Failed to configure SSL for new CURL handle: %s", e.what());
        curl_easy_cleanup(handle);
        return nullptr;
    }
    return handle;
}

void HECExporter::returnCurlHandle(CURL* handle) {
    if (handle == nullptr) {
        LOG4CPLUS_WARN_FMT(logger, "Attempted to return null CURL handle to pool");
        return;
    }
    std::lock_guard<std::mutex> lock(handlePoolMutex);
    handlePool.push_back(handle);
}

// Frees only handles in the pool; a handle still held by a running worker is not touched, which is
// why the destructor joins the workers first.
void HECExporter::releaseHandles() {
    std::lock_guard<std::mutex> lock(handlePoolMutex);
    for (CURL* handle : handlePool) {
        curl_easy_cleanup(handle);
    }
    handlePool.clear();
}

// Also reapplied before every request, because sendToSplunk's curl_easy_reset clears all options.
// CURLOPT_NOSIGNAL keeps libcurl from using signals for timeouts in this multithreaded process.
// NOPROGRESS must be 0 for the transfer-info callback to be called at all.
void HECExporter::applyCurlCommonOptions(CURL* handle) {
    if (handle == nullptr) {
        LOG4CPLUS_ERROR_FMT(logger, "CURL handle is null, cannot apply common options");
        return;
    }
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_SECONDS);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Lets a stop cut short a request that a silent collector would hold for 30 seconds.
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &HECExporter::abortCheck);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

// A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK; the unused
// arguments are the transfer byte counts.
int HECExporter::abortCheck(void* exporter, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HECExporter*>(exporter)->abortTransfers ? 1 : 0;
}

// For https it requires a root CA path that passes FileSecurity validation, then enables peer and
// host-name verification with TLS 1.2 as the minimum version. For http it turns verification off
// and ignores any root CA. Any other scheme, or a CA path that libcurl rejects, throws
// HECExporterFatalException.
void HECExporter::configureSSL(CURL* handle) {
    if (handle == nullptr) {
        LOG4CPLUS_ERROR_FMT(logger, "CURL handle is null, cannot configure SSL");
        return;
    }
    LOG4CPLUS_DEBUG_FMT(logger, "Configuring SSL: URL=%s, rootCA=%s", url.c_str(), orNull(rootCA));
    if (boost::algorithm::starts_with(url, "https://")) {
        LOG4CPLUS_DEBUG_FMT(logger, "HTTPS URL detected - enabling SSL verification");
        if (rootCA.empty()) {
            throw HECExporterFatalException(
                HECExporterFatalException::MISSING_ROOT_CA,
                "HTTPS URL requires a valid root CA path, but hec_root_ca is empty",
                "Provide valid hec_root_ca parameter in configuration");
        }
        if (!FileSecurity::GetInstance().ValidateFile(FileSecurity::ROOT_CA, rootCA)) {
            throw HECExporterFatalException(
                HECExporterFatalException::ROOT_CA_ACCESS_FAILED,
                "Root CA file access validation failed: " + rootCA,
                "Verify root CA file exists and has proper permissions");
        }
        LOG4CPLUS_DEBUG_FMT(logger, "Using root CA file: %s", rootCA.c_str());
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 makes libcurl check that the certificate's name matches the host in the URL.
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        const CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO, rootCA.c_str());
        if (rc != CURLE_OK) {
            throw HECExporterFatalException(HECExporterFatalException::ROOT_CA_SETUP_FAILED,
                                            std::string("Failed to set root CA path: ") +
                                                curl_easy_strerror(rc) + ". File: " + rootCA,
                                            "Verify root CA file format and CURL compatibility");
        }
    } else if (boost::algorithm::starts_with(url, "http://")) {
        LOG4CPLUS_DEBUG_FMT(logger, "HTTP URL detected - no SSL configuration required");
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
        if (!rootCA.empty()) {
            LOG4CPLUS_WARN_FMT(logger,
                               "Root CA path provided for HTTP URL - ignoring root CA "
                               "configuration");
        }
        LOG4CPLUS_INFO_FMT(logger, "HTTP connection configured - root CA validation bypassed");
    } else {
        throw HECExporterFatalException(HECExporterFatalException::UNSUPPORTED_URL_SCHEME,
                                        "Unsupported URL scheme: " + url,
                                        "Use http:// or https:// URL scheme for HEC endpoint");
    }
    LOG4CPLUS_DEBUG_FMT(logger, "SSL configuration completed successfully");
}

// Posts one payload on the given handle and returns true only for HTTP status 200. A transport
// error, an empty payload, a null handle, a failed SSL setup or any other status returns false
// after logging. The caller decides what happens to the batch.
bool HECExporter::sendToSplunk(const std::string& payload, CURL* handle) {
    LOG4CPLUS_DEBUG_FMT(logger, "PID %d: Attempting to export batch", static_cast<int>(getpid()));
    if (payload.empty()) {
        LOG4CPLUS_ERROR_FMT(logger, "Empty JSON payload provided to sendToSplunk");
        return false;
    }
    if (handle == nullptr) {
        LOG4CPLUS_ERROR_FMT(logger, "CURL handle is null, cannot send to Splunk");
        return false;
    }

    LOG4CPLUS_DEBUG_FMT(logger, "Sending data to Splunk HEC");
    // A reset keeps the open connection; the root CA file is checked again before every
    // request, so a file whose ownership or mode changed is no longer trusted.
    curl_easy_reset(handle);
    applyCurlCommonOptions(handle);
    try {
        configureSSL(handle);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR_FMT(logger, "Failed to configure SSL for request: %s", e.what());
        return false;
    }

    std::string responseBody;
    LOG4CPLUS_DEBUG_FMT(logger, "Setting URL: %s", url.c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    LOG4CPLUS_DEBUG_FMT(logger, "Setting headers");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy POSTFIELDS, so `payload` must stay alive until curl_easy_perform
    // returns, which holds for this call. Giving the size explicitly keeps libcurl from measuring
    // the body with strlen.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    LOG4CPLUS_DEBUG_FMT(logger, "Setting response callback");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &responseBody);
    LOG4CPLUS_DEBUG_FMT(logger, "Performing CURL request");
    const CURLcode rc = curl_easy_perform(handle);
    if (rc != CURLE_OK) {
        LOG4CPLUS_ERROR_FMT(logger, "curl_easy_perform() failed: %s (Error Code: %d)",
                            curl_easy_strerror(rc), static_cast<int>(rc));
        return false;
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    LOG4CPLUS_DEBUG_FMT(logger, "HTTP response code: %ld", status);
    LOG4CPLUS_DEBUG_FMT(logger, "Response body: %s", responseBody.c_str());
    // Any other status, other 2xx codes included, counts as a failed send.
    if (status == 200) {
        LOG4CPLUS_DEBUG_FMT(logger, "Data sent to Splunk successfully");
        return true;
    }

    LOG4CPLUS_ERROR_FMT(logger, "HTTP error %ld: %s", status, responseBody.c_str());
    switch (status) {
        case 401:
            LOG4CPLUS_ERROR_FMT(logger, "Authentication failure - Check HEC token");
            break;
        case 403:
            LOG4CPLUS_ERROR_FMT(logger, "Authorization failure - Check token permissions");
            break;
        case 400:
            handleBadRequestError(responseBody, payload);
            break;
        default:
            LOG4CPLUS_ERROR_FMT(logger, "Unexpected HTTP error code: %ld", status);
            break;
    }
    return false;
}

// Matches plain substrings in the body, so only the compact form matches. For example, a body
// containing "code":7 takes the incorrect-index branch, while a body with a space after the colon
// falls through to the last one. Only the first 100 characters of the payload are logged.
void HECExporter::handleBadRequestError(const std::string& responseBody,
                                        const std::string& payload) {
    if (responseBody.find("\"code\":5") != std::string::npos) {
        LOG4CPLUS_ERROR_FMT(logger, "Splunk reports 'No data' - Check payload format");
        LOG4CPLUS_ERROR_FMT(logger, "Payload sample: %.100s...", payload.c_str());
    } else if (responseBody.find("\"code\":6") != std::string::npos) {
        LOG4CPLUS_ERROR_FMT(logger, "Splunk reports 'Invalid data format' - Check JSON structure");
    } else if (responseBody.find("\"code\":7") != std::string::npos) {
        LOG4CPLUS_ERROR_FMT(logger, "Splunk reports 'Incorrect index' - Check index name");
    } else if (responseBody.find("\"code\":10") != std::string::npos) {
        LOG4CPLUS_ERROR_FMT(logger,
                            "Splunk reports 'Data channel is missing' - Check event structure");
    } else {
        LOG4CPLUS_ERROR_FMT(logger, "Bad request with unknown error: %s", responseBody.c_str());
    }
}

}  // namespace tesc
