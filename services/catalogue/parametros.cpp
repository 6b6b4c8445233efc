/*
 * Reads the ERP's settings, password row, movement date and per-device parameters, and stores a
 * device's colours. Nothing is kept between calls, so a changed setting shows at the next read.
 * The tables sistema, senhas and arqpara are treated as holding a single row, while device rows
 * are found by imei.
 */
#include "services/catalogue/parametros.h"

#include "server/db.h"

namespace {
// One statement serves the struct, the JSON answer and SistemaSql, so a column added or removed
// here affects all three. EstoqueDisponivel relies on xhabcondicial from it.
constexpr const char* kSistema =
    "SELECT xnomempresa, xendemp, xbaiemp, xmunemp, xestemp, xfonemp, xcnpjemp, xinsemp, xcepemp, "
    "gradeorcamento, tipmainmenu, lancartefnocx, lancartefdocaut, xhabcondicial, xnivel, "
    "xpermitirprecosuperirdonivel, xtravarestoqueneg, xatucadastrocliprazo, xliberarclienteorcam, "
    "xdavcalcdevlimite, verclidesatualizado, xhabctb, codplaest FROM sistema LIMIT 1";
constexpr const char* kSenhas = "SELECT senhamaster, iniciar18, iniciar64 FROM senhas LIMIT 1";
constexpr const char* kMobile =
    "SELECT id, descricao, imei, acessomobile, codusu, data, hora, ativo, xNumTerminalNFCe AS xnumterminalnfce, "
    "corform, cortituloform FROM sistemamobile WHERE imei = :imei LIMIT 1";
// Updates existing devices only: an unknown imei changes no row and none is inserted.
constexpr const char* kTema = "UPDATE sistemamobile SET corform = :corform, cortituloform = :cortituloform WHERE imei = :imei";
constexpr const char* kTerminal = "SELECT xNumTerminalNFCe FROM sistemamobile WHERE imei = :imei LIMIT 1";
constexpr const char* kDatMov = "SELECT datmov FROM arqpara LIMIT 1";
}  // namespace

std::string TParametroSistemaService::SistemaSql() { return kSistema; }

// The form for use inside the server, where code tests single fields; GetParametroSistemaJson runs
// the same statement for the route.
TParametroSistema TParametroSistemaService::GetParametroSistema() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open(kSistema);
    return ReadFirst<TParametroSistema>(rs);
}

RecordJson<TParametroSistema> TParametroSistemaService::GetParametroSistemaJson() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open(kSistema);
    return FirstRowJson<TParametroSistema>(rs);
}

RecordJson<TParametroSenha> TParametroSistemaService::GetParametroSenha() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open(kSenhas);
    return FirstRowJson<TParametroSenha>(rs);
}

RecordJson<TParametroSistemaMobile> TParametroSistemaService::GetParametroSistemaMobile(const std::string& pIMEI) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kMobile).SetText("imei", pIMEI);
    return FirstRowJson<TParametroSistemaMobile>(q.Open());
}

void TParametroSistemaService::GravarTemaMobile(const std::string& pIMEI, const std::string& pCorForm,
                                                const std::string& pCorTituloForm) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kTema);
    // Each colour is decided on its own: "0" and "255" store an empty corform and a cortituloform
    // of "255".
    q.SetText("corform", pCorForm == "0" ? "" : pCorForm);
    q.SetText("cortituloform", pCorTituloForm == "0" ? "" : pCorTituloForm);
    q.SetText("imei", pIMEI);
    q.Execute();
}

std::string TParametroSistemaService::GetNumTerminalNFCe(const std::string& pIMEI) {
    db::Connection c(db::kErp);
    db::Query q(c);
    q.Sql(kTerminal).SetText("imei", pIMEI);
    // The reference points at rows held by the query, so `q` must outlive it; the value leaves as
    // a string of its own.
    db::ResultSet& rs = q.Open();
    return rs.IsEmpty() ? std::string() : rs.FieldAt(0).AsString();
}

// The date comes from arqpara, not from the clock. An empty table gives a default DateTime, which
// callers must tell apart from a real date.
DateTime TParametroSistemaService::RetonarDataMovimento() {
    db::Connection c(db::kErp);
    db::ResultSet rs = c.Open(kDatMov);
    return rs.IsEmpty() ? DateTime() : rs.FieldAt(0).AsDateTime();
}
