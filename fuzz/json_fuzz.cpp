// libFuzzer target: the JSON reader of every record a request body carries. The first byte picks
// the record, the rest is the body. A body is either read or refused with EJsonRead (any other
// exception, crash or leak is a finding), and what was read writes out as JSON that reads back to
// the same record: a value the reader accepts is one the server can also answer with.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "records/cupom.h"
#include "records/dav.h"
#include "records/entrega.h"
#include "records/estoque.h"
#include "records/nfce.h"
#include "records/record.h"

namespace {
// Two JSON values alike, numbers by value (-0 and 0, 1 and 1.0 are the same amount).
bool Same(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
    if (a.kind() != b.kind()) return false;
    if (a.is_object()) {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->key() != j->key() || !Same(i->value(), j->value())) return false;
        return true;
    }
    if (a.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!Same(x[i], y[i])) return false;
        return true;
    }
    return a == b;
}

template <Record R>
void Check(std::string_view body) {
    R r;
    try {
        r = FromJson<R>(body);
    } catch (const EJsonRead&) {
        return;
    }
    const std::string once = ToJson(r);
    R again;
    try {
        again = FromJson<R>(once);
    } catch (const EJsonRead& e) {
        std::fprintf(stderr, "written JSON does not read back: %s\n%s\n", e.what(), once.c_str());
        std::abort();
    }
    const std::string twice = ToJson(again);
    if (!Same(boost::json::parse(once), boost::json::parse(twice))) {
        std::fprintf(stderr, "JSON changed on a second pass:\n%s\n%s\n", once.c_str(), twice.c_str());
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The records of the POST routes (their nested lists are read through them).
    switch (data[0] % 6) {
        case 0: Check<TCupom>(body); break;
        case 1: Check<TCupomTEF>(body); break;
        case 2: Check<TArqNFCe>(body); break;
        case 3: Check<TDav>(body); break;
        case 4: Check<TOrdemEntregas>(body); break;
        case 5: Check<TProdutoLote>(body); break;
    }
    return 0;
}
