#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

namespace testsupport {

/// One log event as the appender saw it.
struct LogLine {
    int level;
    std::string logger;
    std::string message;
};

/// Records the events of one named logger (and its children) for the life of
/// the object, at the level given; restores the logger's level afterwards.
class LogCapture {
  public:
    explicit LogCapture(const std::string& loggerName,
                        log4cplus::LogLevel level = log4cplus::TRACE_LOG_LEVEL);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    /// Messages at exactly `level`.
    std::vector<std::string> messages(int level) const;
    /// Number of messages (any level) that contain `text`.
    std::size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    /// True when a message at exactly `level` equals `message`.
    bool has(int level, const std::string& message) const;
    void clear();

  private:
    class Recorder;
    log4cplus::Logger logger;
    log4cplus::LogLevel previousLevel;
    log4cplus::SharedAppenderPtr appender;
    Recorder* recorder;
};

}  // namespace testsupport
