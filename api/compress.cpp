#include "api/compress.h"

#include <zlib.h>

#include "server/text.h"

std::string_view ChooseEncoding(std::string_view header) {
    std::string h = ToLower(Trim(header));
    std::string_view rest = h;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string token = Trim(rest.substr(0, comma));
        if (token == "gzip") return "gzip";
        if (token == "deflate") return "deflate";
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return {};
}

void CompressAnswer(std::string_view acceptEncoding, Answer& a) {
    if (a.isFile || a.body.size() <= kCompressionThreshold) return;
    // Whether this answer goes out compressed depends on the request's Accept-Encoding, so a
    // cache between server and device must key on it too (also when this client got it plain).
    a.headers.emplace_back("Vary", "Accept-Encoding");
    if (acceptEncoding.empty()) return;
    std::string_view enc = ChooseEncoding(acceptEncoding);
    if (enc.empty()) return;
    z_stream zs{};
    // gzip: a gzip wrapper (window bits + 16); deflate: the zlib format HTTP names "deflate".
    int bits = enc == "gzip" ? 15 + 16 : 15;
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return;
    std::string out;
    out.resize(deflateBound(&zs, static_cast<uLong>(a.body.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(a.body.data());
    zs.avail_in = static_cast<uInt>(a.body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return;
    a.body.swap(out);
    a.headers.emplace_back("Content-Encoding", std::string(enc));
}
