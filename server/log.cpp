#include "server/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

void SetUpLogging(const std::string& file) {
    std::shared_ptr<spdlog::logger> logger;
    if (file != "-") {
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
