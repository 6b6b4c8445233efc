#pragma once
// The request and answer as the actions see them, free of the HTTP library's types.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/record.h"
#include "records/record_template.h"

inline constexpr std::string_view kJsonType = "application/json;charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html;charset=utf-8";

// What the server found of a request's credentials before reading its body: nothing yet, its
// session cookie good, its Basic header good, or refused.
enum class PreAuth { None, Session, Verified, Refused };

struct Request {
    std::string method;  // upper case: GET, POST, ...
    std::string target;  // as sent: path and query
    std::string path;    // the path part, not decoded
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string remote;  // the client: the peer, or the address a trusted proxy forwarded for
    PreAuth preAuth = PreAuth::None;
    bool secure = false;  // it came over TLS
    std::shared_ptr<void> hold;  // what the request holds while it lives (its share of body memory)

    std::string_view Header(std::string_view lowerName) const {
        for (const auto& [k, v] : headers)
            if (k == lowerName) return v;
        return {};
    }
    // Whether the request carries the header at all (even empty).
    bool HasHeader(std::string_view lowerName) const {
        for (const auto& [k, v] : headers)
            if (k == lowerName) return true;
        return false;
    }
};

struct Answer {
    int status = 200;
    std::string reason;  // empty: the standard text of the status
    std::string contentType{kJsonType};
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool isFile = false;  // files are never compressed
};

// The framework's error object: "classname", "items", "statuscode", "reasonstring", "message",
// "data", in this order; the reason text of the status line is the message.
Answer ErrorObject(int status, std::string_view className, std::string_view message);

// ---- answer kinds -----------------------------------------------------------------------------
// R: one record as an object.
template <Record R>
Answer RenderRecord(const R& r) {
    Answer a;
    a.body.reserve(8192);
    JsonWriter w(a.body);
    WriteJson(w, r);
    return a;
}
// L: the array, or the route's plain text when the list is empty.
template <class T>
Answer RenderList(const std::vector<T>& list, std::string_view emptyText) {
    Answer a;
    if (list.empty()) {
        a.body = emptyText;
        return a;
    }
    JsonWriter w(a.body);
    WriteJson(w, list);
    return a;
}
// A: the array, "[]" when empty.
template <class T>
Answer RenderArray(const std::vector<T>& list) {
    Answer a;
    JsonWriter w(a.body);
    WriteJson(w, list);
    return a;
}
// The same three kinds for records written from their rows (records/record_template.h).
template <Record R>
Answer RenderRecord(RecordJson<R> r) {
    Answer a;
    a.body = std::move(r.json);
    return a;
}
template <Record R>
Answer RenderList(RecordsJson<R> list, std::string_view emptyText) {
    Answer a;
    if (list.count == 0) a.body = emptyText;
    else a.body = std::move(list.json);
    return a;
}
template <Record R>
Answer RenderArray(RecordsJson<R> list) {
    Answer a;
    a.body = std::move(list.json);
    return a;
}
// T: a JSON text as the service returned it.
Answer RenderText(std::string text);
// B1: {"result":"TRUE"} / {"result":"FALSE"}; B2: {"result":true} / {"result":false}.
Answer RenderB1(bool value);
Answer RenderB2(bool value);
// S201: status 201 and the "ok" object.
Answer RenderS201();
// Q: the rows of a result set, one object per row, lower-case column names.
Answer RenderQuery(const db::ResultSet& rs);
void WriteResultSet(JsonWriter& w, const db::ResultSet& rs);
