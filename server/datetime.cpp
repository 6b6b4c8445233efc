#include "server/datetime.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace {
using namespace std::chrono;
constexpr sys_days kZeroDay = sys_days{year{1899} / December / 30};

bool ReadInt(std::string_view& s, std::size_t digits, int& out) {
    if (s.size() < digits) return false;
    int v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    s.remove_prefix(digits);
    return true;
}
bool Eat(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}
}  // namespace

DateTime DateTime::FromDate(int y, unsigned m, unsigned d) {
    year_month_day ymd{year{y}, month{m}, day{d}};
    return {static_cast<std::int32_t>((sys_days{ymd} - kZeroDay).count()), 0};
}

DateTime DateTime::FromParts(int y, unsigned m, unsigned d, int h, int mi, int s, int millis) {
    DateTime r = FromDate(y, m, d);
    r.ms = ((h * 60 + mi) * 60 + s) * 1000 + millis;
    return r;
}

DateTime DateTime::FromTime(int h, int mi, int s, int millis) {
    return {0, ((h * 60 + mi) * 60 + s) * 1000 + millis};
}

bool DateTime::IsValidDate(int y, unsigned m, unsigned d) {
    return year_month_day{year{y}, month{m}, day{d}}.ok();
}

DateTime DateTime::Now() {
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    return FromParts(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                     static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

year_month_day DateTime::Ymd() const { return year_month_day{kZeroDay + std::chrono::days{days}}; }

std::string DateTime::IsoDate() const {
    auto ymd = Ymd();
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string DateTime::IsoTime() const {
    return fmt::format("{:02}:{:02}:{:02}", Hour(), Minute(), Second());
}

std::string DateTime::IsoDateTime() const {
    return fmt::format("{}T{}.{:03}", IsoDate(), IsoTime(), Millisecond());
}

std::optional<DateTime> DateTime::ParseIso(std::string_view s) {
    DateTime r;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, millis = 0;
    bool hasDate = false;
    if (s.size() >= 10 && s[4] == '-') {
        if (!ReadInt(s, 4, y) || !Eat(s, '-') || !ReadInt(s, 2, mo) || !Eat(s, '-') || !ReadInt(s, 2, d))
            return std::nullopt;
        if (!IsValidDate(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) return std::nullopt;
        r = FromDate(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
        hasDate = true;
        if (s.empty()) return r;
        if (s.front() != ' ' && s.front() != 'T') return std::nullopt;
        s.remove_prefix(1);
    }
    if (!ReadInt(s, 2, h) || !Eat(s, ':') || !ReadInt(s, 2, mi)) return std::nullopt;
    if (Eat(s, ':') && !ReadInt(s, 2, se)) return std::nullopt;
    if (Eat(s, '.')) {
        int scale = 100;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            millis += (s.front() - '0') * scale;
            scale /= 10;
            s.remove_prefix(1);
        }
    }
    // A zone (+03, -03:30, Z) may follow; local time is kept as it stands.
    if (!s.empty() && s.front() != '+' && s.front() != '-' && s.front() != 'Z') return std::nullopt;
    if (h > 24 || mi > 59 || se > 60) return std::nullopt;
    r.ms = ((h * 60 + mi) * 60 + se) * 1000 + millis;
    if (r.ms >= 86400000) r.ms = 86400000 - 1;
    (void)hasDate;
    return r;
}

namespace {
std::string NomeDoFuso() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read only; nothing in the process sets TZ
    if (const char* tz = std::getenv("TZ"); tz && *tz) return tz[0] == ':' ? std::string(tz + 1) : std::string(tz);
    if (std::ifstream f("/etc/timezone"); f) {
        std::string line;
        if (std::getline(f, line) && !line.empty()) return line;
    }
    std::error_code ec;
    const std::string alvo = std::filesystem::read_symlink("/etc/localtime", ec).string();
    if (const auto at = alvo.find("zoneinfo/"); !ec && at != std::string::npos) return alvo.substr(at + 9);
    return "UTC";
}
}  // namespace

FusoHorario FusoHorarioEmUso() {
    const std::time_t agora = std::time(nullptr);
    std::tm local{};
    localtime_r(&agora, &local);
    const long minutos = local.tm_gmtoff / 60;
    const long abs = minutos < 0 ? -minutos : minutos;
    return {NomeDoFuso(), fmt::format("{}{:02}:{:02}", minutos < 0 ? '-' : '+', abs / 60, abs % 60), minutos == 0};
}

std::string AvisoFusoHorario(const FusoHorario& fuso) {
    if (!fuso.utc) return {};
    return "the host's time zone is UTC: the NFC-e documents' times carry +00:00, not the shop's time; set TZ "
           "(e.g. TZ=America/Sao_Paulo; under systemd, Environment=TZ=America/Sao_Paulo) and restart";
}
