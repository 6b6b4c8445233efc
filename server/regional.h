#pragma once
// The server's regional format: how dates and numbers become text for the devices and how
// regional texts are read back. Brazilian by default; chosen once at start-up.
#include <optional>
#include <string>
#include <string_view>

#include "server/datetime.h"

struct RegionalFormat {
    std::string name = "pt-BR";
    char decimalSeparator = ',';
    char dateSeparator = '/';
    enum class DateOrder { DMY, MDY, YMD } dateOrder = DateOrder::DMY;

    static std::optional<RegionalFormat> ByName(std::string_view name);  // "pt-BR", "en-US"
};

const RegionalFormat& Regional();
void SetRegional(const RegionalFormat& format);  // start-up only, before any thread reads it

// Short date (dd/mm/yyyy), long time (hh:nn:ss), and the two together where the time is not
// midnight (what a date-time becomes when shown as text).
std::string FormatShortDate(const DateTime& d);
std::string FormatLongTime(const DateTime& d);
std::string FormatDateTime(const DateTime& d);
// General number format: up to 15 significant digits, no trailing zeros, the regional decimal
// separator; scientific ("1,5E20", "1E-5") outside the fixed range.
std::string FormatGeneral(double value);

// A regional date ("13/12/2026", also with "-" as separator as path segments carry it, and an
// optional time "08:30[:00]" after a blank), else nothing.
std::optional<DateTime> ParseRegionalDate(std::string_view text);
// A regional decimal ("12,5", "-3"), else nothing.
std::optional<double> ParseRegionalDecimal(std::string_view text);
