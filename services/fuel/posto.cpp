#include "services/fuel/posto.h"

#include <fmt/format.h>

#include "records/json_writer.h"
#include "server/db.h"
#include "server/regional.h"
#include "server/sql_filter.h"
#include "server/text.h"
#include "services/catalogue/parametros.h"

namespace {
constexpr const char* kBoard =
    "SELECT A.codbom, A.datmov, A.hora, A.numcai, A.numorc, A.numaba, A.qtdlit, A.sel, A.leiini, A.leifin, "
    "B.codtan, B.prebomba, B.tippreco, B.codbompaf, B.codbicpaf, C.nompro, C.codgru, C.codpro, "
    "B.prebomba * A.qtdlit AS precovenda, A.codecf "
    "FROM arqabastecidas A JOIN arqbombas B ON A.codbom = B.codbom JOIN arqtanques C ON B.codtan = C.codtan "
    "WHERE COALESCE(A.numorc, 0) = 0";

// The four tidying steps: which fills each finds, and what it sets. Only fills the step would
// change are touched (`changes`): every board read runs the steps, and a step that rewrote every
// free fill as it was would lock them all against every other device's board and sale.
struct RepairStep {
    const char* where;
    const char* set;
    const char* changes;
};
constexpr RepairStep kRepair[] = {
    {"numorc = 0 AND codecf = :terminal", "sel = 'N', codecf = ''",
     "(sel IS DISTINCT FROM 'N' OR codecf IS DISTINCT FROM '')"},
    {"numorc = 0 AND codecf = '' AND sel = 'S'", "sel = 'N', codecf = ''", "TRUE"},
    {"numorc = 0 AND codecf <> '' AND sel = 'N'", "sel = 'N', codecf = ''", "TRUE"},
    {"codecf IS NULL", "codecf = ''", "TRUE"},
};
constexpr int kRepairAttempts = 3;

// One step in its transaction. Its rows are locked in the order of their fill numbers, so two
// devices' steps wait for each other instead of deadlocking; a deadlock with another writer
// (a sale's fills are locked in the order the device named them) runs the step again: it sets
// what it sets whatever ran before it.
void RunRepairStep(db::Connection& c, const RepairStep& r, const std::string& rows, bool usesTerminal,
                   const std::string& terminal) {
    for (int attempt = 1;; ++attempt) {
        try {
            db::TxGuard tx(c);
            db::Query q(c);
            q.Sql(fmt::format("UPDATE arqabastecidas SET {0} WHERE {1} AND numaba IN (SELECT numaba FROM "
                              "arqabastecidas WHERE {1} ORDER BY numaba FOR UPDATE)",
                              r.set, rows));
            if (usesTerminal) q.SetText("terminal", terminal);
            q.Execute();
            tx.Commit();
            return;
        } catch (const EDatabaseError& e) {
            if (e.SqlState() != "40P01" || attempt == kRepairAttempts) throw;
        }
    }
}
}  // namespace

void TPostoService::RepararAbastecidas(const std::string& pNumTerminalNFCe) {
    db::Connection c(db::kFrontEnd);
    int step = 0;
    for (const auto& r : kRepair) {
        ++step;
        const bool usesTerminal = std::string_view(r.where).find(":terminal") != std::string_view::npos;
        const std::string rows = fmt::format("{} AND {}", r.where, r.changes);
        db::Query probe(c);
        probe.Sql(fmt::format("SELECT 1 FROM arqabastecidas WHERE {} LIMIT 1", rows));
        if (usesTerminal) probe.SetText("terminal", pNumTerminalNFCe);
        if (probe.Open().IsEmpty()) continue;
        try {
            RunRepairStep(c, r, rows, usesTerminal, pNumTerminalNFCe);
        } catch (const std::exception& e) {
            throw Error(fmt::format("Não foi possível executar o comando {:03} !!! Erro: {}", step, e.what()));
        }
    }
}

RecordsJson<TQuadroAbastecidas> TPostoService::GetQuadroAbastecidas(const std::string& pFiltro, std::int32_t pQtdRec,
                                                                    const std::string& pIMEI) {
    RepararAbastecidas("");
    const std::string terminal = TParametroSistemaService::GetNumTerminalNFCe(pIMEI);
    CompiledFilter filter;
    if (!Trim(pFiltro).empty())
        filter = CompileFilter(pFiltro,
                               {{"A", TableColumns(db::kFrontEnd, "arqabastecidas")},
                                {"B", TableColumns(db::kFrontEnd, "arqbombas")},
                                {"C", TableColumns(db::kFrontEnd, "arqtanques")}},
                               false);
    db::Connection c(db::kFrontEnd);
    db::Query q(c);
    q.Sql(std::string(kBoard) + " AND (A.codecf = '' OR A.codecf = :terminal)" +
          (filter.sql.empty() ? "" : " AND " + filter.sql) + " ORDER BY A.numaba DESC" +
          (pQtdRec > 0 ? " LIMIT :limite" : ""));
    q.SetText("terminal", terminal);
    if (pQtdRec > 0) q.SetInteger("limite", pQtdRec);
    filter.Bind(q);
    return RowsJson<TQuadroAbastecidas>(q.Open());
}

RecordsJson<TQuadroAbastecidas> TPostoService::GetQuadroAbastecidasSelecionadas(const std::string& pIMEI) {
    const std::string terminal = TParametroSistemaService::GetNumTerminalNFCe(pIMEI);
    if (terminal.empty()) return {};  // an unknown device holds no fills
    db::Connection c(db::kFrontEnd);
    db::Query q(c);
    q.Sql(std::string(kBoard) + " AND A.sel = 'S' AND A.codecf = :terminal ORDER BY A.numaba DESC");
    q.SetText("terminal", terminal);
    return RowsJson<TQuadroAbastecidas>(q.Open());
}

std::string TPostoService::GetTotalAbastecidasSelecionada(const std::string& pIMEI) {
    const std::string terminal = TParametroSistemaService::GetNumTerminalNFCe(pIMEI);
    double venda = 0, precus = 0;
    if (!terminal.empty()) {
        db::Connection c(db::kFrontEnd);
        db::Query q(c);
        q.Sql("SELECT COALESCE(SUM(B.prebomba * A.qtdlit), 0) AS totvenda, COALESCE(SUM(D.precus * A.qtdlit), 0) AS "
              "totprecus FROM arqabastecidas A JOIN arqbombas B ON A.codbom = B.codbom "
              "JOIN arqtanques C ON B.codtan = C.codtan JOIN arqest D ON C.codgru = D.codgru AND C.codpro = D.codpro "
              "WHERE A.sel = 'S' AND A.codecf = :terminal");
        q.SetText("terminal", terminal);
        db::ResultSet& rs = q.Open();
        venda = rs.FieldByName("totvenda").AsFloat();
        precus = rs.FieldByName("totprecus").AsFloat();
    }
    return fmt::format(R"({{"totvenda":"{}","totprecus":"{}"}})", JsonEscaped(FormatGeneral(venda)),
                       JsonEscaped(FormatGeneral(precus)));
}

std::string TPostoService::SelecionarAbastecida(std::int32_t pNumAba, const std::string& pIMEI) {
    const DateTime movimento = TParametroSistemaService::RetonarDataMovimento();
    const std::string terminal = TParametroSistemaService::GetNumTerminalNFCe(pIMEI);
    db::Connection c(db::kFrontEnd);
    try {
        // The fill is read under its row lock: of two devices selecting it at once, the second
        // sees what the first did.
        db::TxGuard tx(c);
        db::Query read(c);
        read.Sql("SELECT codecf, datmov, sel FROM arqabastecidas WHERE numaba = :numaba FOR UPDATE");
        read.SetInteger("numaba", pNumAba);
        db::ResultSet& fill = read.Open();
        if (fill.IsEmpty()) return {};
        const std::string codecf = Trim(fill.FieldByName("codecf").AsString());
        const DateTime datmov = fill.FieldByName("datmov").AsDateTime();
        const std::string sel = fill.FieldByName("sel").AsString();
        if (!codecf.empty() && codecf != terminal) {
            return MensagemJson("O Abastecimento já está Selecionado em outra Estação, ECF: " + codecf);
        }
        db::Query q(c);
        if (sel != "S") {
            if (datmov.DateOnly() > movimento.DateOnly())
                return "O abastecmento que você esta tentando selecionar foi captura com a data de " +
                       FormatDateTime(datmov) + " e a sua ECF esta no dia " + FormatShortDate(movimento);
            q.Sql("UPDATE arqabastecidas SET sel = 'S', numorc = 0, codecf = :terminal WHERE numaba = :numaba");
        } else {
            q.Sql("UPDATE arqabastecidas SET sel = 'N', numorc = 0, codecf = '' "
                  "WHERE numaba = :numaba AND codecf = :terminal");
        }
        q.SetInteger("numaba", pNumAba).SetText("terminal", terminal);
        q.Execute();
        tx.Commit();
        return {};
    } catch (const std::exception& e) {
        throw Error(fmt::format("Erro ao selecionar abastecida ! Erro: {}", e.what()));
    }
}

bool TPostoService::FuelEmPausa() {
    db::Connection c(db::kFrontEnd);
    db::ResultSet rs = c.Open("SELECT pausarcaptura FROM posto_wfuel LIMIT 1");
    return !rs.IsEmpty() && rs.FieldAt(0).AsString() == "S";
}
