#pragma once
// JSON written straight into a text buffer: no tree, members in the order they are written.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/datetime.h"
#include "server/money.h"

// Appends `s` as the inside of a JSON string (no quotes): quotes, backslashes and control
// characters escaped; every other byte as it is (UTF-8 passes through).
void AppendJsonEscaped(std::string& out, std::string_view s);
std::string JsonEscaped(std::string_view s);
// {"mensagem":"<text>"}: the answer that carries a message for the user.
std::string MensagemJson(std::string_view text);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void BeginObject() { Sep(); out_ += '{'; first_ = true; }
    void EndObject() { out_ += '}'; first_ = false; }
    void BeginArray() { Sep(); out_ += '['; first_ = true; }
    void EndArray() { out_ += ']'; first_ = false; }
    void Key(std::string_view k) {
        Sep();
        out_ += '"';
        AppendJsonEscaped(out_, k);
        out_ += "\":";
        first_ = true;  // the value follows without a comma
    }
    // A member name already quoted and followed by its colon.
    void QuotedKey(std::string_view k) {
        Sep();
        out_ += k;
        first_ = true;
    }
    void String(std::string_view s) { Sep(); out_ += '"'; AppendJsonEscaped(out_, s); out_ += '"'; }
    void Int(std::int64_t v) {
        Sep();
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    // Shortest form that reads back as the same double; NaN and infinities as null.
    void Double(double v) {
        Sep();
        if (!std::isfinite(v)) { out_ += "null"; return; }
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void MoneyValue(Money m) { Sep(); out_ += m.ToString(); }
    void Bool(bool b) { Sep(); out_ += b ? "true" : "false"; }
    void Null() { Sep(); out_ += "null"; }
    // Text that already is a JSON value (a number as PostgreSQL printed it).
    void Raw(std::string_view v) { Sep(); out_ += v; }

    // Date-times: a zero value is null.
    void Date(const DateTime& d) { if (d.IsZero()) Null(); else String(d.IsoDate()); }
    // Whole seconds are written: a time that would print as 00:00:00 is midnight, written null
    // like the zero time, so that what is written reads back to the same answer.
    void Time(const DateTime& d) { if (d.days == 0 && d.ms < 1000) Null(); else String(d.IsoTime()); }
    void DateTimeValue(const DateTime& d) {
        if (d.IsZero()) Null();
        else { Sep(); out_ += '"'; out_ += d.IsoDateTime(); out_ += "Z\""; }
    }

    std::string& Buffer() { return out_; }

private:
    void Sep() {
        if (!first_) out_ += ',';
        first_ = false;
    }
    std::string& out_;
    bool first_ = true;
};
