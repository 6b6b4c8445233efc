#include "services/stock/ficha_estoque.h"

#include "server/row_writer.h"

bool TFichaEstoqueService::AtualizarFichaEstoque(db::Connection& c, const TFichaEstoque* pFichaEstoque,
                                                 std::int32_t, const std::string&, const std::string&) {
    if (!pFichaEstoque) return false;
    const TFichaEstoque& f = *pFichaEstoque;
    try {
        double estant = f.EstAnt;
        double estantpec = f.EstAntPec;
        std::string numlote;
        db::Query q(c);
        if (f.EstAnt == 0) {
            q.Sql("SELECT estatu, qtdpec FROM arqest WHERE codgru = :codgru AND codpro = :codpro");
            q.SetText("codgru", f.CodGru.str()).SetText("codpro", f.CodProd.str());
            db::ResultSet& rs = q.Open();
            estant = rs.IsEmpty() ? 0 : rs.FieldAt(0).AsFloat();
            estantpec = rs.IsEmpty() ? 0 : rs.FieldAt(1).AsFloat();
        }
        if (f.IdLotEst >= 1) {
            q.Sql("SELECT estatu FROM arqestlotes WHERE idlotest = :idlotest").SetInteger("idlotest", f.IdLotEst);
            db::ResultSet& rs = q.Open();
            estant = rs.IsEmpty() ? 0 : rs.FieldAt(0).AsFloat();
            estantpec = 0;
            numlote = f.NumLote;
        }

        RowWriter row(c, "ficha");
        row.Text("codgru", f.CodGru.str()).Text("codpro", f.CodProd.str()).Timestamp("data", f.Data);
        row.MoneyValue("qtd", f.Qtd).Text("tipo", f.Tipo.str()).Text("programa", f.Programa.str());
        row.Text("nompro", f.NomPro.str()).Text("numdoc", f.NumDoc.str()).Text("numfab", f.NumFab.str());
        row.Text("forcli", f.ForCli.str()).Text("codven", f.CodVen.str()).Text("nomven", f.NomVen.str());
        row.Text("obs", f.Obs.str()).Float("qtdpec", f.QtdPec).Float("estant", estant).Float("estantpec", estantpec);
        row.Int("codusu", f.CodUsu).Text("nomusu", f.NomUsu.str()).Int("numidregficha", f.NumIdRegFicha);
        row.Int("idempresa", f.IdEmpresa).Float("precus2ant", f.Precus2Ant).Int("numret", f.NumRet);
        row.Int("idlotest", f.IdLotEst).Text("numlote", numlote).Int("idest", f.IdEst);
        row.Insert();
        return true;
    } catch (const std::exception& e) {
        throw Error(std::string("Error ao Atualizar Ficha Estoque.\r") + e.what());
    }
}
