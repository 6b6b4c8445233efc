#include "server/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

void SetUpLogging(const std::string& file) {
    std::shared_ptr<spdlog::logger> logger;
    if (file != "-") {
        // Created readable by its owner and group only (it names clients, users and databases).
        if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640); fd >= 0) ::close(fd);
        try {
            logger = spdlog::basic_logger_mt("server", file);
        } catch (const spdlog::spdlog_ex& e) {
            logger = spdlog::stderr_logger_mt("server");
            logger->warn("cannot open the log file {}: {}", file, e.what());
        }
    } else {
        logger = spdlog::stderr_logger_mt("server");
    }
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
    // Warnings and errors reach the file at once; the rest (the access log) every second, so a
    // request costs no write of its own.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(1));
}
