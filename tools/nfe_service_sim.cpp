// nfe-service-sim: a stand-in for the NFe service, for tests and the demo. It takes the requests
// queued in srvnfe_arqremessa one by one and does what the real service does once the tax
// authority has answered: the document gets a number, its access key, a protocol number and a
// QR-code text and moves to "A" (or to "T", without protocol, when the request asks for off-line
// contingency); the request is removed. A document it has issued before keeps its key, emission
// time and QR code: a repeated request, or the later transmission of an off-line contingency
// document, only authorises it. Nothing leaves the machine.
//
//   nfe-service-sim [--once] [--interval-ms N]
//
// The ERP database comes from the server's environment variables: NFCE_ERP_HOST (127.0.0.1),
// NFCE_ERP_DB (required), NFCE_DB_PORT (5432), NFCE_DB_USER (postgres), NFCE_DB_PASSWORD.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "server/db.h"
#include "server/helpers.h"
#include "server/text.h"
#include "services/nfce/nfce_texto.h"

namespace {
std::atomic<bool> g_stop{false};

std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string Base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string Digitos(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// The state's page that a QR code opens; a stand-in for a state not in the list.
std::string Consulta(const std::string& uf, bool producao) {
    struct Pagina {
        const char* uf;
        const char* producao;
        const char* homologacao;
    };
    static constexpr Pagina kPaginas[] = {
        {"SP", "https://www.nfce.fazenda.sp.gov.br/NFCeConsultaPublica/Paginas/ConsultaQRCode.aspx",
         "https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica/Paginas/ConsultaQRCode.aspx"},
    };
    for (const Pagina& p : kPaginas)
        if (uf == p.uf) return producao ? p.producao : p.homologacao;
    return "http://localhost/nfce/qrcode";
}

// The recipient as the document's XML names it: the CPF when one is given (11 digits), else the
// CNPJ (14 digits); nothing otherwise.
std::string Destinatario(const std::string& cpfcli, const std::string& cnpjcli) {
    const bool usaCpf = !Trim(cpfcli).empty();
    const std::string id = Digitos(usaCpf ? cpfcli : cnpjcli);
    return id.size() == (usaCpf ? 11u : 14u) ? id : std::string();
}

// What the service keeps of a document it has handled: the key and the QR code (which holds the
// emission time and the environment) are written once, as a real service issues them once.
struct Emitido {
    std::string chave, qrcode, protocolo;
    bool producao = false;
};

// The time an off-line contingency document was issued (contdata with conthora), if stored.
std::optional<DateTime> HoraContingencia(const db::ResultSet& d) {
    int h = 0, m = 0, sec = 0;
    const DateTime data = d.FieldByName("contdata").AsDateTime();
    const std::string hora = Trim(d.FieldByName("conthora").AsString());
    if (data.IsZero() || std::sscanf(hora.c_str(), "%d:%d:%d", &h, &m, &sec) < 2 || h < 0 || h > 23 || m < 0 ||
        m > 59 || sec < 0 || sec > 59)
        return std::nullopt;
    return DateTime{data.days, DateTime::FromTime(h, m, sec).ms};
}

// A new key and QR code for a document the service has not issued yet: the emission is the
// contingency time of an off-line contingency document, else now.
Emitido Emitir(const db::ResultSet& d, const db::ResultSet& e, std::int32_t numctr, bool offline) {
    auto em = [&](const char* col) { return Trim(e.FieldByName(col).AsString()); };
    std::int64_t numnf = 0;
    if (!ParseInt64(d.FieldByName("numnf").AsString(), numnf) || numnf < 1) numnf = numctr % 1000000000;
    const int serie = d.FieldByName("serienf").AsInteger() > 0 ? d.FieldByName("serienf").AsInteger() : 1;
    const bool contingencia = offline || d.FieldByName("contingencia").AsString() == "S";
    DateTime emissao = d.FieldByName("datemi").AsDateTime();
    if (emissao.IsZero()) emissao = DateTime::Now().DateOnly();
    emissao.ms = DateTime::Now().ms;
    if (const auto hora = contingencia ? HoraContingencia(d) : std::nullopt) emissao = *hora;
    const std::string cUF = Digitos(em("codmun")).substr(0, 2);
    Emitido out;
    out.chave = MontarChaveAcesso({cUF, emissao, em("cgcemp"), 65, serie, numnf, contingencia ? 9 : 1, numnf});
    out.producao = em("webserviceambiente") == "PRODUCAO";
    const std::string csc = out.producao ? em("codcsc") : em("codcschomologacao");
    const std::string token =
        fmt::format("{:0>6}", Digitos(out.producao ? em("codcsctoken") : em("codcsctokenhomologacao")));
    const std::string dest = Destinatario(d.FieldByName("cpfcli").AsString(), d.FieldByName("cnpjcli").AsString());
    std::string params = "chNFe=" + out.chave + "&nVersao=100&tpAmb=" + (out.producao ? "1" : "2");
    if (!dest.empty()) params += "&cDest=" + dest;
    params += "&dhEmi=" + Hex(DataHoraUtc(emissao)) + "&vNF=" + DecimalPonto(d.FieldByName("valtotnota").AsFloat(), 2) +
              "&vICMS=" + DecimalPonto(d.FieldByName("valicms").AsFloat(), 2) + "&digVal=" +
              Hex(Base64(Sha1(out.chave))) + "&cIdToken=" + token.substr(token.size() - 6);
    out.qrcode = Consulta(em("estemp"), out.producao) + "?" + params + "&cHashQRCode=" + HashQrCode(params, csc);
    return out;
}

// The document as the service left it before, when it has issued it already (a repeated request,
// or the later transmission of a contingency document); nothing otherwise.
std::optional<Emitido> JaEmitido(const db::ResultSet& d) {
    Emitido out;
    out.chave = Digitos(d.FieldByName("nfechave").AsString());
    out.qrcode = Trim(d.FieldByName("qrcode").AsString());
    out.protocolo = Trim(d.FieldByName("nfenumprotocolo").AsString());
    if (out.chave.size() != 44 || out.qrcode.find("chNFe=" + out.chave) == std::string::npos) return std::nullopt;
    out.producao = out.qrcode.find("&tpAmb=1") != std::string::npos;
    return out;
}

// Processes the oldest request nobody else holds; false when the queue is empty.
bool ProcessarUma() {
    db::Connection c(db::kErp);
    db::TxGuard tx(c);
    db::Query q(c);
    q.Sql("SELECT id, numctr, COALESCE(contingenciaoffline, 'N') AS off FROM srvnfe_arqremessa ORDER BY id LIMIT 1 "
          "FOR UPDATE SKIP LOCKED");
    db::ResultSet& r = q.Open();
    if (r.IsEmpty()) return false;
    const std::int32_t id = r.FieldByName("id").AsInteger();
    const std::int32_t numctr = r.FieldByName("numctr").AsInteger();
    const bool offline = r.FieldByName("off").AsString() == "S";

    db::Query doc(c);
    doc.Sql("SELECT numnf, serienf, datemi, cpfcli, cnpjcli, valtotnota, valicms, contingencia, contdata, conthora, "
            "nfechave, qrcode, nfenumprotocolo FROM arqnfc WHERE numctr = :n FOR UPDATE");
    doc.SetInteger("n", numctr);
    db::ResultSet& d = doc.Open();
    db::ResultSet e = c.Open("SELECT codmun, cgcemp, estemp, webserviceambiente, codcsc, codcsctoken, codcschomologacao, "
                             "codcsctokenhomologacao FROM arqemitentes LIMIT 1");
    if (!d.IsEmpty() && !e.IsEmpty()) {
        const std::optional<Emitido> antes = JaEmitido(d);
        Emitido emitido = antes ? *antes : Emitir(d, e, numctr, offline);
        // Authorised once, authorised for good; off-line contingency waits for its transmission.
        const bool autorizado = !emitido.protocolo.empty() || !offline;
        const std::string cUF = emitido.chave.substr(0, 2);
        if (autorizado && emitido.protocolo.empty())
            emitido.protocolo = fmt::format("1{}{}{:010}", cUF, emitido.chave.substr(2, 2), numctr);
        db::Query u(c);
        u.Sql("UPDATE arqnfc SET nfestatus = :status, numnf = :numnf, nfechave = :chave, nfenumprotocolo = :prot, "
              "qrcode = :qrcode, ambiente = :amb, motivo = :motivo, processado = 'S' WHERE numctr = :n");
        u.SetText("status", autorizado ? "A" : "T");
        u.SetText("numnf", std::to_string(std::stoll(emitido.chave.substr(25, 9)))).SetText("chave", emitido.chave);
        u.SetText("prot", emitido.protocolo).SetText("qrcode", emitido.qrcode);
        u.SetText("amb", emitido.producao ? "PRODUCAO" : "HOMOLOGACAO");
        u.SetText("motivo", autorizado ? "Autorizado o uso da NF-e" : "Emitida em contingencia off-line");
        u.SetInteger("n", numctr).Execute();
        std::cout << fmt::format("document {} -> {} {}{}", numctr, autorizado ? "A" : "T", emitido.chave,
                                 antes ? " (as issued before)" : "")
                  << std::endl;
    } else {
        std::cout << fmt::format("request {} for document {}: no document or no emitter, dropped", id, numctr)
                  << std::endl;
    }
    q.Sql("DELETE FROM srvnfe_arqremessa WHERE id = :id").SetInteger("id", id).Execute();
    tx.Commit();
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    bool once = false;
    int interval = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--once") once = true;
        else if (a == "--interval-ms" && i + 1 < argc) interval = std::atoi(argv[++i]);
        else {
            std::cerr << "usage: nfe-service-sim [--once] [--interval-ms N]\n";
            return 2;
        }
    }
    const std::string database = Env("NFCE_ERP_DB", "");
    if (database.empty()) {
        std::cerr << "NFCE_ERP_DB is not set\n";
        return 2;
    }
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::signal(SIGTERM, [](int) { g_stop = true; });
    try {
        auto& m = db::ConnectionManager::Instance();
        m.SetOptions({.enabled = true, .size = 2});
        m.AddConnectionDef(db::kErp, "PG",
                           {"Database=" + database, "User_Name=" + Env("NFCE_DB_USER", "postgres"),
                            "Password=" + Env("NFCE_DB_PASSWORD", ""), "Server=" + Env("NFCE_ERP_HOST", "127.0.0.1"),
                            "Port=" + Env("NFCE_DB_PORT", "5432")});
        m.Open();
        do {
            while (!g_stop && ProcessarUma()) {
            }
            if (once) break;
            for (int waited = 0; waited < interval && !g_stop; waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (!g_stop);
        m.Close();
    } catch (const std::exception& ex) {
        std::cerr << "nfe-service-sim: " << ex.what() << "\n";
        return 1;
    }
    return 0;
}
