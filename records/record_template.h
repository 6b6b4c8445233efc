#pragma once
// Records written from rows by template. For a record and the columns of a result, the members
// no column fills always write the same text (their defaults): that text is built once, in pieces
// between the members a column fills, and kept. A row's JSON is then those pieces with only the
// columns' values formatted in between, each read and written as ReadRow and WriteJson would: the
// bytes are those of ToJson(ReadAll<R>(rs)), without building the record or writing the rest.
//
//   RecordsJson<TProdutos> list = RowsJson<TProdutos>(rs);   // "[{...},{...}]", list.count rows
//   RecordJson<TProdutos> one = FirstRowJson<TProdutos>(rs);  // the first row; the defaults without one
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/record.h"

// The JSON of records read from rows, as it is answered: an array of `count` records, or one.
// A list made empty is "[]"; a record is only ever made from its text (never empty).
template <Record R>
struct RecordsJson {
    std::string json = "[]";
    int count = 0;
};
template <Record R>
struct RecordJson {
    explicit RecordJson(std::string text) : json(std::move(text)) {}
    std::string json;
};

namespace record_template {
// Members that are lists or nested records are never read from a column.
template <class T>
inline constexpr bool kFromColumn = true;
template <class T>
inline constexpr bool kFromColumn<std::vector<T>> = false;
template <class T>
inline constexpr bool kFromColumn<std::unique_ptr<T>> = false;

using WriteFn = void (*)(std::string& out, const db::Field& f);

// One member's value from its column: read as ReadRow reads it, written as WriteJson writes it.
template <class T>
void WriteColumn(std::string& out, const db::Field& f) {
    T value{};
    ReadColumn(f, value);
    JsonWriter w(out);
    WriteJson(w, value);
}

// A column whose text a std::string member takes as it is (texts and integers): written straight
// from the row's text, escaped, with no copy in between (NULL: "").
bool IsPlainText(Oid type);
void WriteText(std::string& out, const db::Field& f);

// The key of a result's columns: their names in order.
std::string ColumnsKey(const db::ResultSet& rs);
// Templates kept for one record type at most; results of more column sets get one built anew.
inline constexpr std::size_t kKeptPerRecord = 64;
}  // namespace record_template

template <Record R>
class RowTemplate {
public:
    // The template of R for the columns of `rs`, built on the first result with these columns.
    static std::shared_ptr<const RowTemplate> For(const db::ResultSet& rs) {
        // The one this thread used last: a route's answers come with the same columns, so most
        // requests find it here without building a key or taking the lock.
        thread_local std::shared_ptr<const RowTemplate> last;
        if (last && last->SameColumns(rs)) return last;
        last = Kept(rs);
        return last;
    }

    explicit RowTemplate(const db::ResultSet& rs) : key_(record_template::ColumnsKey(rs)) {
        const std::vector<int> cols = ColumnsOf<R>(rs);
        const std::vector<std::string>& keys = JsonKeys<R>();
        const R defaults{};
        std::string piece = "{";
        std::size_t i = 0;
        defaults.ForEachField([&](std::string_view, const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if (i > 0) piece += ',';
            piece += keys[i];
            const int c = cols[i++];
            if constexpr (record_template::kFromColumn<T>) {
                if (c >= 0) {
                    pieces_.push_back(std::move(piece));
                    piece.clear();
                    record_template::WriteFn write = &record_template::WriteColumn<T>;
                    if constexpr (std::is_same_v<T, std::string>)
                        if (record_template::IsPlainText(rs.FieldType(c))) write = &record_template::WriteText;
                    slots_.push_back({c, write});
                    return;
                }
            }
            JsonWriter w(piece);
            WriteJson(w, value);
        });
        piece += '}';
        pieces_.push_back(std::move(piece));
        for (const std::string& p : pieces_) constantBytes_ += p.size();
    }

    // The current row of `rs` (a result with the columns this template was built for) as JSON.
    void Write(std::string& out, const db::ResultSet& rs) const {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            out += pieces_[i];
            slots_[i].write(out, rs.FieldAt(slots_[i].column));
        }
        out += pieces_.back();
    }

    // The bytes a row writes besides its columns' values (for reserving the answer's room).
    std::size_t ConstantBytes() const { return constantBytes_; }

private:
    static std::shared_ptr<const RowTemplate> Kept(const db::ResultSet& rs) {
        static std::mutex mutex;
        static std::unordered_map<std::string, std::shared_ptr<const RowTemplate>> kept;
        std::string key = record_template::ColumnsKey(rs);
        {
            std::lock_guard lock(mutex);
            if (auto it = kept.find(key); it != kept.end()) return it->second;
        }
        auto made = std::make_shared<const RowTemplate>(rs);
        std::lock_guard lock(mutex);
        if (kept.size() >= record_template::kKeptPerRecord) return made;
        return kept.emplace(std::move(key), std::move(made)).first->second;
    }
    // Whether `rs` has the columns this template was built for (its key, read in place).
    bool SameColumns(const db::ResultSet& rs) const {
        std::string_view rest = key_;
        for (int c = 0, n = rs.FieldCount(); c < n; ++c) {
            const std::string_view name = rs.FieldName(c);
            if (rest.size() <= name.size() || rest.substr(0, name.size()) != name || rest[name.size()] != '\0')
                return false;
            rest.remove_prefix(name.size() + 1);
        }
        return rest.empty();
    }

    std::string key_;  // the columns' names, as ColumnsKey writes them
    struct Slot {
        int column;
        record_template::WriteFn write;
    };
    std::vector<std::string> pieces_;  // slots_.size() + 1 of them
    std::vector<Slot> slots_;
    std::size_t constantBytes_ = 0;
};

// Every row of `rs` as a JSON array of R ("[]" without rows).
template <Record R>
RecordsJson<R> RowsJson(db::ResultSet& rs) {
    RecordsJson<R> out;
    out.count = rs.RecordCount();
    if (out.count == 0) return out;
    out.json.clear();
    const auto tpl = RowTemplate<R>::For(rs);
    out.json.reserve((tpl->ConstantBytes() + 16 * static_cast<std::size_t>(rs.FieldCount()) + 1) *
                     static_cast<std::size_t>(out.count) + 2);
    out.json += '[';
    for (rs.First(); !rs.Eof(); rs.Next()) {
        if (rs.Row() > 0) out.json += ',';
        tpl->Write(out.json, rs);
    }
    out.json += ']';
    return out;
}

// The current row of `rs` (the first, after Open) as a JSON object of R, as ReadFirst reads it;
// R's defaults when there is no row.
template <Record R>
RecordJson<R> FirstRowJson(const db::ResultSet& rs) {
    if (rs.IsEmpty()) {
        static const std::string defaults = ToJson(R{});
        return RecordJson<R>(defaults);
    }
    const auto tpl = RowTemplate<R>::For(rs);
    std::string text;
    text.reserve(tpl->ConstantBytes() + 16 * static_cast<std::size_t>(rs.FieldCount()) + 1);
    tpl->Write(text, rs);
    return RecordJson<R>(std::move(text));
}
