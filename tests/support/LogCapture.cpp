/*
 * Attaches a recording appender to a named log4cplus logger for the lifetime of a LogCapture
 * object and lets tests query what it saw. The constructor saves the logger's level, adds the
 * Recorder and sets the requested level; the destructor removes the appender and restores the
 * saved level. Recorder stores each event's level, logger name and message under a mutex, and
 * every query works on a copy taken by snapshot().
 */
#include "support/LogCapture.h"

#include <log4cplus/spi/loggingevent.h>

namespace testsupport {

class LogCapture::Recorder : public log4cplus::Appender {
  public:
    // log4cplus needs destructorImpl() called from the derived destructor; close() has nothing to
    // release.
    ~Recorder() override { destructorImpl(); }
    void close() override {}

    std::vector<LogLine> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }

  protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Appends may come from any logging thread, hence the lock shared with snapshot() and
        // clear().
        lines.push_back({event.getLogLevel(), event.getLoggerName(), event.getMessage()});
    }

  private:
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

LogCapture::LogCapture(const std::string& loggerName, log4cplus::LogLevel level)
    : logger(log4cplus::Logger::getInstance(loggerName)),
      previousLevel(logger.getLogLevel()),
      recorder(new Recorder) {
    // The shared pointer owns the Recorder; the raw pointer stays valid while LogCapture holds
    // appender.
    appender = log4cplus::SharedAppenderPtr(recorder);
    logger.addAppender(appender);
    logger.setLogLevel(level);
}

LogCapture::~LogCapture() {
    logger.removeAppender(appender);
    logger.setLogLevel(previousLevel);
}

std::vector<LogLine> LogCapture::lines() const {
    return recorder->snapshot();
}

std::vector<std::string> LogCapture::messages(int level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        if (line.level == level) {
            out.push_back(line.message);
        }
    }
    return out;
}

std::size_t LogCapture::count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        if (line.message.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool LogCapture::has(int level, const std::string& message) const {
    for (const auto& line : lines()) {
        if (line.level == level && line.message == message) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear() {
    recorder->clear();
}

}  // namespace testsupport
