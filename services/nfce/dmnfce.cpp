#include "services/nfce/dmnfce.h"

#include <fmt/format.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "server/regional.h"
#include "server/text.h"

namespace {
// Kind of identifier -> the sequence it draws from. Only these names ever reach the statement.
struct IdKind {
    const char* kind;
    const char* sql;
};
constexpr IdKind kIdKinds[] = {
    {"GERAR_NUMOS", "SELECT nextval('gerar_numos')"},
    {"NUMORC", "SELECT nextval('gerar_numos')"},
    {"NUMDAV", "SELECT nextval('gerar_numdav')"},
    {"IDITEMDAV", "SELECT nextval('arqdavitens_iditemdav_seq')"},
    {"GERAR_IDLANTRANS", "SELECT nextval('gerar_idlantrans')"},
    {"GERAR_NSUDOCCNV", "SELECT nextval('gerar_nsudoccnv')"},
    {"IDCTB", "SELECT nextval('arqlanctb_id_seq')"},
};

// First five digits of the postal codes of each state.
struct CepRange {
    const char* uf;
    int from, to;
};
constexpr CepRange kCepRanges[] = {
    {"SP", 1000, 19999}, {"RJ", 20000, 28999}, {"ES", 29000, 29999}, {"MG", 30000, 39999},
    {"BA", 40000, 48999}, {"SE", 49000, 49999}, {"PE", 50000, 56999}, {"AL", 57000, 57999},
    {"PB", 58000, 58999}, {"RN", 59000, 59999}, {"CE", 60000, 63999}, {"PI", 64000, 64999},
    {"MA", 65000, 65999}, {"PA", 66000, 68899}, {"AP", 68900, 68999}, {"AM", 69000, 69299},
    {"RR", 69300, 69399}, {"AM", 69400, 69899}, {"AC", 69900, 69999}, {"DF", 70000, 72799},
    {"GO", 72800, 72999}, {"DF", 73000, 73699}, {"GO", 73700, 76799}, {"RO", 76800, 76999},
    {"TO", 77000, 77999}, {"MT", 78000, 78899}, {"RO", 78900, 78999}, {"MS", 79000, 79999},
    {"PR", 80000, 87999}, {"SC", 88000, 89999}, {"RS", 90000, 99999},
};
}  // namespace

std::int32_t TDmNFCe::GerarId(const std::string& pTipo) {
    for (const auto& k : kIdKinds) {
        if (pTipo != k.kind) continue;
        db::Connection c(db::kErp);
        db::ResultSet rs = c.Open(k.sql);
        return rs.IsEmpty() ? 0 : rs.FieldAt(0).AsInteger();
    }
    return 0;
}

std::string TDmNFCe::GetStatusNFCe(std::int32_t pNumOrc) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql("SELECT nfestatus, numctr FROM arqnfc WHERE numorc = :numorc").SetInteger("numorc", pNumOrc);
    db::ResultSet& rs = q.Open();
    if (rs.IsEmpty()) return R"({"status":"X","numctr":"0"})";
    std::string out = R"({"status":")";
    AppendJsonEscaped(out, rs.FieldByName("nfestatus").AsString());
    out += fmt::format(R"(","numctr":"{}"}})", rs.FieldByName("numctr").AsInt64());
    return out;
}

std::string TDmNFCe::RetornaDatMov() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open("SELECT datmov FROM arqpara LIMIT 1");
    if (rs.IsEmpty() || rs.FieldAt(0).IsNull()) return {};
    return FormatShortDate(rs.FieldAt(0).AsDateTime());
}

bool TDmNFCe::ValidarCEP(const std::string& pCEP) {
    std::string digits;
    for (char c : pCEP)
        if (c != '.' && c != '/' && c != '-') digits.push_back(c);
    digits = Trim(digits);
    if (digits.size() != 8) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    int prefix = std::stoi(digits.substr(0, 5));
    for (const auto& r : kCepRanges)
        if (prefix >= r.from && prefix <= r.to) return true;
    return false;
}

std::string StatusNFCeText(const std::string& letter) {
    static const std::pair<const char*, const char*> kTexts[] = {
        {"D", "NFCe Digitada"},
        {"P", "Aguarde... NFCe em processamento"},
        {"E", "Aguarde... NFCe Enviada e processamento"},
        {"R", "NFCe Rejeitada"},
        {"4", "NFCe Denegada"},
        {"A", "NFCe AUTORIZADA"},
        {"T", "NFCe Contingência OFF-LINE"},
        {"S", "NFC-e Emitida em Contingência"},
    };
    for (auto [l, t] : kTexts)
        if (letter == l) return t;
    return {};
}
