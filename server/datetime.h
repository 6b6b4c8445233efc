#pragma once
// Calendar values as the ERP uses them: a day count from 30/12/1899 (the zero date-time) and the
// milliseconds of the day. Date-only values have ms == 0; time-only values have days == 0.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct DateTime {
    std::int32_t days = 0;  // days since 1899-12-30
    std::int32_t ms = 0;    // milliseconds since midnight, 0..86399999

    bool IsZero() const { return days == 0 && ms == 0; }
    bool operator==(const DateTime&) const = default;
    auto operator<=>(const DateTime&) const = default;

    static DateTime FromDate(int year, unsigned month, unsigned day);
    static DateTime FromParts(int year, unsigned month, unsigned day, int hour, int minute, int second,
                              int millis = 0);
    static DateTime FromTime(int hour, int minute, int second, int millis = 0);
    static bool IsValidDate(int year, unsigned month, unsigned day);
    static DateTime Now();  // local time of the server

    std::chrono::year_month_day Ymd() const;
    int Year() const { return static_cast<int>(Ymd().year()); }
    unsigned Month() const { return static_cast<unsigned>(Ymd().month()); }
    unsigned Day() const { return static_cast<unsigned>(Ymd().day()); }
    int Hour() const { return ms / 3600000; }
    int Minute() const { return ms / 60000 % 60; }
    int Second() const { return ms / 1000 % 60; }
    int Millisecond() const { return ms % 1000; }

    DateTime DateOnly() const { return {days, 0}; }
    DateTime AddDays(int n) const { return {days + n, ms}; }

    // ISO forms: "YYYY-MM-DD", "hh:nn:ss", "YYYY-MM-DDThh:nn:ss.zzz" (no zone).
    std::string IsoDate() const;
    std::string IsoTime() const;
    std::string IsoDateTime() const;
    // Reads what PostgreSQL prints for date, time, timestamp and timestamptz in ISO style;
    // a zone suffix is ignored (values are taken as local time).
    static std::optional<DateTime> ParseIso(std::string_view text);
};

// The time zone this process turns clock time into local time with (the NFC-e documents' times
// and their offset): its name as TZ, /etc/timezone or /etc/localtime give it ("UTC" when none
// does), its offset now ("-03:00") and whether that offset is UTC's.
struct FusoHorario {
    std::string nome;
    std::string deslocamento;
    bool utc = false;
};
FusoHorario FusoHorarioEmUso();
// The warning for a host kept in UTC; empty otherwise.
std::string AvisoFusoHorario(const FusoHorario& fuso);
