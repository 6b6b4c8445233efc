// Products, clients and credit, users and access, parameters and look-ups through the API.
#include <boost/json.hpp>
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "api_fixture.h"
#include "parallel.h"
#include "server/helpers.h"
#include "services/catalogue/clientes.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = boost::json;

namespace {
json::value Json(const std::string& body) { return json::parse(body); }

class CatalogueTest : public ApiTest {
protected:
    void Products() {
        dbs_.ExecErp(R"(
            INSERT INTO sistema (gradeorcamento, xhabcondicial, codmun) VALUES ('POSTO', 'N', '3509502');
            INSERT INTO arqest (id, codgru, codpro, nompro, numfab, tipcad, ativo, estatu, preven, pnivel2, pnivel3,
                                pnivel4, precom, precus, precus2, portaria, idportaria, unipro, qtdpec)
            VALUES (1, '0001', '000001', 'GASOLINA', 'NF1', 0, 'S', 10, 6.19, 6.5, 6.0, 7.0, 5, 5.3, 5.3, '', 0, 'LT', 1),
                   (2, '0002', '000001', 'DIPIRONA', 'NF1', 0, 'S', 5, 9.90, 9.0, 8.0, 11, 4, 4.5, 4.5, '', 0, 'CX', 1),
                   (3, '0003', '000001', 'RIVOTRIL', 'NF2', 0, 'S', 1, 30, 30, 30, 30, 10, 12, 12, '344', 7, 'CX', 1),
                   (4, '0001', '000002', 'ETANOL', 'NF1', 0, 'N', 8, 4.29, 4.29, 4.29, 4.29, 3, 3.6, 3.6, '', 0, 'LT', 1),
                   (5, '0002', '000002', 'SEM CUSTO', '', 0, 'S', 3, 1, 1, 1, 1, NULL, 1, 1, '', 0, 'UN', 1);
        )");
    }
};
}  // namespace

TEST_F(CatalogueTest, ProductListsCarryAll312MembersAndThePharmacyCondition) {
    Products();
    json::array list = Json(Body("/api/consultar/produtos")).as_array();
    EXPECT_EQ(list.size(), 4u) << "sellable rows only";
    for (const auto& p : list) EXPECT_EQ(p.as_object().size(), 312u);
    const auto& first = list[0].as_object();
    EXPECT_EQ(first.begin()->key(), "codgru");
    EXPECT_EQ(first.at("ultcom"), nullptr);
    EXPECT_EQ(first.at("qtdcontagem"), 0);

    dbs_.ExecErp("UPDATE sistema SET gradeorcamento = 'FARMACIA'");
    list = Json(Body("/api/consultar/produtos")).as_array();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& p : list)
        EXPECT_THAT(json::value_to<std::string>(p.at("codgru")), ::testing::AnyOf("0002", "0003"));

    dbs_.ExecErp("UPDATE arqest SET ativo = 'N'");
    HttpResult none = Get("/api/consultar/produtos");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "nenhum produto encontrado");
    EXPECT_EQ(none.Header("content-type"), "application/json;charset=utf-8");
    HttpResult produtos = Get("/api/produtos");
    EXPECT_EQ(produtos.status, 500);
    EXPECT_THAT(produtos.body, HasSubstr("Não existe nenhum produto cadastrado na base de dados"));
}

// Product reads run on the I/O threads while a session is idle. A read held up by the database
// (here a table locked by a long ERP job) gives its thread back after a moment and waits on a
// worker instead: the server goes on answering everything else, and the reads answer, the same
// bytes, once the table is free.
TEST_F(CatalogueTest, AProductReadHeldUpByTheDatabaseHoldsNoIOThread) {
    Products();
    const std::string expected = Body("/api/produto/1");
    AllAtOnce(4, [&](int) { return Body("/api/produto/1"); });  // idle sessions in the pool
    std::vector<HttpResult> reads(6);
    std::vector<std::thread> readers;
    {
        HeldLocks lock(dbs_.Erp(), "LOCK TABLE arqest IN ACCESS EXCLUSIVE MODE");
        for (std::size_t i = 0; i < reads.size(); ++i)
            readers.emplace_back([&, i] { reads[i] = Get("/api/produto/1"); });
        ASSERT_TRUE(lock.WaitForWaiters(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 4; ++i) {  // new connections, spread over every I/O thread
            const auto start = std::chrono::steady_clock::now();
            HttpResult index = Get("/api/");
            EXPECT_EQ(index.status, 200);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "an I/O thread is held";
        }
    }
    for (auto& t : readers) t.join();
    for (const HttpResult& r : reads) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, expected);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // short reads inline again
    EXPECT_EQ(Body("/api/produto/1"), expected);
    // An answer goes out once its rows are in, while the session may still be on its way back to
    // idle (the backend reports it at the sync point after the rows): a session left busy stays so.
    // This test's database only: the cluster serves the other test programs too.
    const std::string busy = "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dozadenfce' AND "
                             "state <> 'idle' AND datname = current_database()";
    std::string sessionsBusy = AdminQueryValue(dbs_.Erp(), busy);
    for (int i = 0; i < 50 && sessionsBusy != "0"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sessionsBusy = AdminQueryValue(dbs_.Erp(), busy);
    }
    EXPECT_EQ(sessionsBusy, "0") << "a cancelled read left its session busy: "
                                 << AdminQueryValue(dbs_.Erp(),
                                                    "SELECT string_agg(state || ' ' || coalesce(wait_event, '') || ' ' "
                                                    "|| query, ' | ') FROM pg_stat_activity WHERE application_name = "
                                                    "'dozadenfce' AND state <> 'idle' AND datname = current_database()");
}

TEST_F(CatalogueTest, FilteredProductsArePricedAndOrderedByTheLevel) {
    Products();
    auto names = [&](const std::string& path) {
        std::vector<std::pair<std::string, double>> out;
        json::value v = Json(Body(path));
        for (const auto& p : v.as_array())
            out.emplace_back(json::value_to<std::string>(p.at("nompro")), p.at("preco").to_number<double>());
        return out;
    };
    using P = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(names("/api/consultar/filtrarprodutos//3"), (P{{"GASOLINA", 6.0}, {"DIPIRONA", 8.0}, {"RIVOTRIL", 30}}));
    EXPECT_EQ(names("/api/consultar/filtrarprodutos//7"), (P{{"GASOLINA", 6.19}, {"DIPIRONA", 9.9}, {"RIVOTRIL", 30}}));
    EXPECT_EQ(names("/api/consultar/filtrarprodutos//1"), names("/api/consultar/filtrarprodutos//7"));
    EXPECT_EQ(names("/api/consultar/filtrarprodutos//4"), (P{{"GASOLINA", 7.0}, {"DIPIRONA", 11}, {"RIVOTRIL", 30}}));
    EXPECT_EQ(names("/api/consultar/filtrarprodutos/nompro%20like%20'D%25'%20or%20codgru%20%3D%20'0003'/2"),
              (P{{"DIPIRONA", 9.0}, {"RIVOTRIL", 30}}));
    HttpResult refused = Get("/api/consultar/filtrarprodutos/nompro%20%3D%20'x';%20delete%20from%20arqest/1");
    EXPECT_EQ(refused.status, 500);
    EXPECT_THAT(refused.body, HasSubstr("Filtro inválido: ;"));
    EXPECT_EQ(dbs_.CountErp("arqest"), 5);
    EXPECT_EQ(Get("/api/consultar/filtrarprodutos//x").status, 500) << "a level that is no integer";
    json::value one = Json(Body("/api/consultar/filtrarprodutos/codpro%20%3D%20'000001'%20and%20codgru%3D'0001'/1"));
    EXPECT_EQ(one.as_array()[0].at("precus"), 5.3);
    EXPECT_EQ(Body("/api/consultar/filtrarprodutos/nompro%20%3D%20'NADA'/1"), "nenhum produto encontrado");
}

TEST_F(CatalogueTest, OneProductByIdOrByManufacturerNumber) {
    Products();
    json::value p = Json(Body("/api/produto/1"));
    EXPECT_EQ(p.at("nompro"), "GASOLINA");
    EXPECT_EQ(p.at("id"), 1);
    EXPECT_EQ(p.at("preven"), 6.19);
    EXPECT_EQ(p.at("estatu"), 0) << "not among the columns read here";
    HttpResult missing = Get("/api/produto/4");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(Json(missing.body).at("message"), "Produto \"4\" não encontrado na base de dados!");
    EXPECT_EQ(Json(missing.body).at("classname"), "EDatabaseError");
    json::array byNumFab = Json(Body("/api/produtopornumfab/NF1")).as_array();
    EXPECT_EQ(byNumFab.size(), 3u) << "inactive products too";
    EXPECT_EQ(Body("/api/produtopornumfab/NADA"), "nenhum produto encontrado");
    json::array rows = Json(Body("/api/produtos")).as_array();
    EXPECT_EQ(rows[0].as_object().size(), 33u);
    EXPECT_TRUE(rows[0].as_object().contains("pesobruto"));
}

TEST_F(CatalogueTest, AvailableStockDiscountsPickUpsAndApprovals) {
    Products();
    dbs_.ExecErp(R"(
        INSERT INTO arqretirar (codgru, codpro, qtdbai, qtdretirado, situacao) VALUES
            ('0001', '000001', 3, 1, 'A'), ('0001', '000001', 2, 2, 'A'), ('0001', '000001', 5, 0, 'F');
        INSERT INTO arqdav (numdav, tiporc, tipo, sitdav) VALUES (1, 'P', 'C', 'P'), (2, 'P', 'C', 'F');
        INSERT INTO arqdavitens (iditemdav, numdav, codgru, codpro, qtdbai) VALUES
            (1, 1, '0001', '000001', 1.5), (2, 2, '0001', '000001', 4);
    )");
    EXPECT_EQ(Body("/api/consultar/estoquedisp/1/x/y"), R"({"result":"TRUE","mensagem":"","estatu":"8"})");
    EXPECT_EQ(Body("/api/consultar/estoquedisp/0/0001/000001"), R"({"result":"TRUE","mensagem":"","estatu":"8"})");
    dbs_.ExecErp("UPDATE sistema SET xhabcondicial = 'S'");
    EXPECT_EQ(Body("/api/consultar/estoquedisp/1//"), R"({"result":"TRUE","mensagem":"","estatu":"6,5"})");
    EXPECT_EQ(Body("/api/consultar/estoquedisp/77//"),
              R"({"result":"FALSE","mensagem":"Nenhum produto encontrado.\rCódigo: 77","estatu":"0"})");
    EXPECT_EQ(Json(Body("/api/consultar/estoquedisp/77//")).at("mensagem"), "Nenhum produto encontrado.\rCódigo: 77");
}

TEST_F(CatalogueTest, ClientsAndTheirFilters) {
    HttpResult none = Get("/api/clientes");
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(Json(none.body).at("message"), "Nenhum cliente cadastrado na base de dados!");
    dbs_.ExecErp(R"(
        INSERT INTO arqcli (id, codcli, nomcli, cpfcli, liberado, limite, notas, muncli) VALUES
            (1, '000123', 'MARIA DA SILVA', '111', NULL, NULL, NULL, 'CAMPINAS'),
            (2, 'MARIA ', 'ZECA', '222', 'S', 500, 3, 'SANTOS'),
            (3, '000007', 'ANA', '333', 'N', 10, 1, 'CAMPINAS');
    )");
    json::array all = Json(Body("/api/clientes")).as_array();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].at("nomcli"), "ANA");
    EXPECT_EQ(all[0].as_object().size(), 183u);
    json::value c = Json(Body("/api/cliente/1"));
    EXPECT_EQ(c.at("liberado"), "N");
    EXPECT_EQ(c.at("limite"), 0);
    EXPECT_EQ(c.at("ultatualizacao"), nullptr);
    EXPECT_EQ(Json(Body("/api/cliente/99")).at("codcli"), "");
    // Read on the event loop's session, the same answer as the route's action.
    for (const char* id : {"1", "2", "99"})
        EXPECT_EQ(BatchedBody(std::string("/api/cliente/") + id, 1),
                  RenderRecord(TClientesService::GetCliente(std::stoi(id))).body) << id;
    json::array filtered = Json(Body("/api/clienteFiltro/muncli%20%3D%20'CAMPINAS'%20and%20limite%20%3E%205")).as_array();
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].at("nomcli"), "ANA");
    EXPECT_EQ(Body("/api/clienteFiltro/nomcli%20%3D%20'NINGUEM'"), "nenhum cliente encontrado");
    EXPECT_EQ(Get("/api/clienteFiltro/senha%20%3D%201").status, 500);

    json::array maria = Json(Body("/api/buscar/cliente/MARIA")).as_array();
    ASSERT_EQ(maria.size(), 2u) << "the code MARIA and the names starting with MARIA";
    EXPECT_EQ(maria[0].as_object().size(), 9u);
    EXPECT_EQ(Json(Body("/api/buscar/cliente/000007")).as_array().size(), 1u);
}

TEST_F(CatalogueTest, CreditChecksNormaliseTheClientCode) {
    dbs_.ExecErp(R"(
        INSERT INTO arqcli (codcli, nomcli, cpfcli) VALUES ('000123', 'JOSE', '12345678900'), ('000200', 'AVAL', '999');
        INSERT INTO arqdocr (nsudocr, idempresa, numorc, codcli, numdoc, datemi, datven, valdoc) VALUES
            (1, 1, 10, '000123', 'A', '2026-01-01', '2026-02-01', 100),
            (2, 1, 0, '000123', 'B', '2026-03-01', '2026-01-15', -5),
            (3, 1, 30, '000200', 'C', '2026-01-01', '2026-02-01', 50);
        INSERT INTO arqfecconferido (id, idempresa, numorc, nsudocr, assinado) VALUES (7, 1, 10, 0, 'S'), (8, 1, 0, 2, 'N');
        INSERT INTO arqfec (numorc, codcli, nomcli, datorc, condicoes, contratoavalistacpf) VALUES
            (10, '000123', 'JOSE', '2026-01-01', 'P', ''), (11, '000123', 'JOSE', '2026-05-01', 'P', ''),
            (30, '000555', 'OUTRO', '2026-01-01', 'P', '12345678900');
        INSERT INTO arqorcliberado (numorc, codcli, codusu) VALUES (0, '000123', 1), (5, '000123', 2);
    )");
    std::string receber = Body("/api/buscar/receber/123");
    EXPECT_EQ(receber, Body("/api/buscar/receber/000123"));
    json::array rows = Json(receber).as_array();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("numdoc"), "B") << "newest first";
    EXPECT_EQ(rows[0].at("idconferido"), 8);
    EXPECT_EQ(rows[1].at("idconferido"), 7);
    EXPECT_EQ(rows[0].as_object().begin()->key(), "idconferido");
    EXPECT_EQ(Get("/api/buscar/receber/abc").status, 500) << "normalised before the guarded part";

    json::array last = Json(Body("/api/buscar/ultimoatendimento/123")).as_array();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].at("datorc"), "2026-05-01");
    EXPECT_EQ(Body("/api/buscar/ultimoatendimento/77"), "[]");
    EXPECT_EQ(Body("/api/buscar/ultimoatendimento/abc"), R"({"result":"ERRO"})");
    EXPECT_EQ(Json(Body("/api/buscar/ultimoatendimentocli/12345678900")).as_array()[0].at("nomcli"), "JOSE");

    EXPECT_EQ(Json(Body("/api/buscar/consultaarqdocr/123/S")).as_array().size(), 1u);
    EXPECT_EQ(Json(Body("/api/buscar/consultaarqdocr/123/s")).as_array().size(), 2u);
    EXPECT_EQ(Json(Body("/api/buscar/consultaarqdocr/123/s")).as_array()[0].at("datven"), "2026-01-15");

    json::array debts = Json(Body("/api/buscar/debitoscliente/123")).as_array();
    ASSERT_EQ(debts.size(), 1u);
    EXPECT_EQ(debts[0].at("cli"), "000123");
    EXPECT_EQ(debts[0].at("numorc"), 30);
    EXPECT_EQ(debts[0].at("valdoc"), 50);

    json::array lib = Json(Body("/api/buscar/consultarorcliberado/123/abc")).as_array();
    ASSERT_EQ(lib.size(), 1u) << "a sale number that is no integer looks for sale 0";
    EXPECT_EQ(lib[0].at("codusu"), 1);
    EXPECT_EQ(lib[0].as_object().begin()->key(), "id");
}

TEST_F(CatalogueTest, WithdrawingAClientsRelease) {
    dbs_.ExecErp("INSERT INTO arqcli (codcli, nomcli, liberado, lib_codven, lib_nomven) VALUES ('000123', 'X', 'S', '001', 'ANA')");
    EXPECT_EQ(Body("/api/atualizarclienteliberado/"), "AtualizarClienteLiberado: \rInforme o código do cliente.");
    EXPECT_EQ(Body("/api/atualizarclienteliberado/999"), "");
    EXPECT_EQ(dbs_.CountErp("arqcli", "liberado = 'S'"), 1);
    HttpResult r = Get("/api/atualizarclienteliberado/123");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(dbs_.CountErp("arqcli", "liberado = 'N' AND lib_codven IS NULL AND lib_nomven IS NULL"), 1);
    EXPECT_THAT(Body("/api/atualizarclienteliberado/abc"), StartsWith("ERRO: "));
}

TEST_F(CatalogueTest, UsersLogInsAndAccessRecords) {
    EXPECT_EQ(Body("/api/usuarios"), "[]");
    std::string stored = CodificarSenha("Segredo1", Settings.passwordAddend);
    dbs_.ExecErp("INSERT INTO arqmotoristas (id, nommot) VALUES (4, 'JOAO')");
    dbs_.ExecErp("INSERT INTO arqusuarios (codusu, nomusu, senusu, acessomobile, idmotorista, senusumd5, libcliblq) VALUES "
                 "(2, 'BIA', '" + stored + "', 'N', NULL, 'ABC', true), (1, 'ADM', '" + stored + "', 'S', 4, 'ABC', false)");
    json::array users = Json(Body("/api/usuarios")).as_array();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].at("codusu"), 1);
    EXPECT_EQ(users[0].at("nommot"), "JOAO");
    EXPECT_EQ(users[1].at("nommot"), "");
    EXPECT_EQ(users[1].at("libcliblq"), true);
    EXPECT_EQ(users[0].as_object().size(), 34u);
    EXPECT_EQ(users[0].at("senusu"), "") << "stored passwords stay in the ERP";
    json::value u = Json(Body("/api/usuario/1"));
    EXPECT_EQ(u.at("nomusu"), "ADM");
    EXPECT_EQ(u.at("senusumd5"), "");
    EXPECT_EQ(Json(Body("/api/usuario/77")).at("codusu"), 0);
    EXPECT_EQ(Get("/api/usuario/x").status, 500);

    EXPECT_EQ(Body("/api/acesso/efetuarlogin/1/Segredo1"), R"({"result":"SUCESSO"})");
    EXPECT_EQ(Body("/api/acesso/efetuarlogin/1/segredo1"), R"({"result":"ACESSO_NEGADO"})");
    EXPECT_EQ(Body("/api/acesso/efetuarlogin/3/Segredo1"), R"({"result":"ACESSO_NEGADO"})");
    EXPECT_EQ(Get("/api/acesso/efetuarlogin/x/Segredo1").status, 400);
    EXPECT_EQ(Body("/api/acesso/validaracessousuario/1/IMEI"), R"({"result":"SUCESSO"})");
    EXPECT_EQ(Body("/api/acesso/validaracessousuario/2/IMEI"), R"({"result":"ACESSO_NEGADO_002"})");

    EXPECT_EQ(Body("/api/acesso/logonacessomobile/IMEI1"), R"({"result":"SUCESSO"})") << "never logged in";
    EXPECT_EQ(Body("/api/acesso/loginacessomobile/IMEI1/1"), R"({"result":"SUCESSO"})");
    EXPECT_EQ(Body("/api/acesso/loginacessomobile/IMEI1/2"), R"({"result":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("monacessomobile", "imei = 'IMEI1' AND hora ~ '^[0-9]{2}:[0-9]{2}:[0-9]{2}$'"), 2);
    EXPECT_EQ(Body("/api/acesso/logonacessomobile/IMEI1"), R"({"result":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("monacessomobile"), 0);

    EXPECT_EQ(Body("/api/acesso/registrarlogacesso/1/" + std::string(80, 'M') + "/10.0.0.2"), R"({"result":"SUCESSO"})");
    EXPECT_EQ(dbs_.CountErp("tblogacessos", "tipacesso = 'M' AND sistema = 'ZudUDOr' AND numterminal = 0 AND "
                                            "length(maquina) = 60 AND ipmaquina = '10.0.0.2' AND data = current_date"),
              1) << "texts cut to the column width";
    dbs_.ExecErp("DROP TABLE tblogacessos");
    EXPECT_EQ(Body("/api/acesso/registrarlogacesso/1/M/IP"), R"({"result":"ERRO"})");
}

TEST_F(CatalogueTest, SystemAndDeviceParameters) {
    json::value empty = Json(Body("/api/parametro/sistema"));
    EXPECT_EQ(empty.as_object().size(), 29u);
    EXPECT_EQ(empty.at("tipmainmenu"), 0);
    dbs_.ExecErp(R"(
        INSERT INTO sistema (xnomempresa, gradeorcamento, tipmainmenu, codmun, xdavarredondapardec, xnivel, codplaestfalta)
        VALUES ('POSTO A', 'POSTO', 2, '3509502', 3, '2', 'X');
        INSERT INTO senhas VALUES ('M1', 'N', 'S');
        INSERT INTO sistemamobile (id, descricao, imei, codusu, data, xNumTerminalNFCe, corform, cortituloform)
        VALUES (5, 'PISTA', 'IMEI1', 1, '2026-12-13 08:00', '001', 'A', 'B');
        INSERT INTO arqpara VALUES (NULL);
    )");
    json::value p = Json(Body("/api/parametro/sistema"));
    EXPECT_EQ(p.as_object().size(), 29u);
    EXPECT_EQ(p.at("xnomempresa"), "POSTO A");
    EXPECT_EQ(p.at("tipmainmenu"), 2);
    EXPECT_EQ(p.at("codmun"), "") << "never filled";
    EXPECT_EQ(p.at("xdavarredondapardec"), 0);
    EXPECT_EQ(p.at("codplaestfalta"), "");
    EXPECT_EQ(Body("/api/parametro/senha"), R"({"senhamaster":"M1","iniciar18":"N","iniciar64":"S"})");

    json::value m = Json(Body("/api/parametro/sistemamobile/IMEI1"));
    EXPECT_EQ(m.at("id"), 5);
    EXPECT_EQ(m.at("xnumterminalnfce"), "001");
    EXPECT_EQ(m.at("data"), "2026-12-13T08:00:00.000Z");
    EXPECT_EQ(Json(Body("/api/parametro/sistemamobile/NADA")).at("data"), nullptr);

    HttpResult t = Get("/api/parametro/gravartemamobile/IMEI1/0/0");
    EXPECT_EQ(t.status, 201);
    EXPECT_EQ(dbs_.CountErp("sistemamobile", "corform = '' AND cortituloform = ''"), 1);
    EXPECT_EQ(Get("/api/parametro/gravartemamobile/IMEI1/FF0000/0").status, 201);
    EXPECT_EQ(dbs_.CountErp("sistemamobile", "corform = 'FF0000' AND cortituloform = ''"), 1);
    EXPECT_EQ(Get("/api/parametro/gravartemamobile/NINGUEM/1/2").status, 201);

    EXPECT_EQ(Body("/api/parametro/getnumterminalnfce/IMEI1"), "001");
    HttpResult unknown = Get("/api/parametro/getnumterminalnfce/X");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, "");

    EXPECT_EQ(Body("/api/parametro/retornardatamovimento"), "30/12/1899");
    dbs_.ExecErp("UPDATE arqpara SET datmov = '2026-12-13'");
    EXPECT_EQ(Body("/api/parametro/retornardatamovimento"), "13/12/2026");
}

TEST_F(CatalogueTest, LookUps) {
    dbs_.ExecErp(R"(
        INSERT INTO arqven VALUES ('012', 'ZULU'), ('001', '12 DE OUTUBRO'), ('002', 'JOANA'), ('003', 'JOSE'), ('004', 'jOAO');
        INSERT INTO arqgru VALUES ('0003', 'FARMA', 'N');
        INSERT INTO arquf VALUES (35, 'SP', 'SAO PAULO'), (33, 'RJ', 'RIO DE JANEIRO');
        INSERT INTO arqmunicipios VALUES ('3509502', 'CAMPINAS', 35), ('3304557', 'RIO DE JANEIRO', 33), ('3550308', 'SAO PAULO', 35);
        INSERT INTO arqconvenios (nomadm, cgccnv) VALUES ('CIELO', '1'), ('REDE', '2');
        INSERT INTO arqconveniosredes (nomrede) VALUES ('VISA'), ('MASTER');
        INSERT INTO arqforpg (codforpg, desforpg, condicoes, ativo, maxpar, FinanParcela03) VALUES
            ('001', 'DINHEIRO', 'V', 'S', NULL, 1.05), ('002', 'CARTAO', 'C', 'S', 3, NULL), ('003', 'BOLETO', 'P', 'S', 1, NULL),
            ('004', 'CHEQUE', 'V', 'N', 1, NULL);
    )");
    EXPECT_EQ(Body("/api/buscar/grupo/3"), R"([{"codgru":"0003","nomgru":"FARMA","venestzerado":"N"}])");
    EXPECT_THAT(Body("/api/buscar/grupo/x"), StartsWith(R"("result":"ERRO: )"));
    json::array v = Json(Body("/api/buscar/vendedores")).as_array();
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0].at("nomven"), "12 DE OUTUBRO");
    json::array twelve = Json(Body("/api/buscar/vendedor/12")).as_array();
    EXPECT_EQ(twelve.size(), 2u) << "the name starting with 12 and the seller 012";
    EXPECT_EQ(Json(Body("/api/buscar/vendedor/JO")).as_array().size(), 2u) << "a case-sensitive prefix";
    EXPECT_EQ(Json(Body("/api/buscar/vendedor/")).as_array().size(), 5u);

    json::array cities = Json(Body("/api/buscar/cidade/where%20B.siglauf%20%3D%20'SP'")).as_array();
    ASSERT_EQ(cities.size(), 2u);
    EXPECT_EQ(cities[0], json::parse(R"({"codmun":"3509502","nommun":"CAMPINAS","siglauf":"SP"})"));
    EXPECT_EQ(Json(Body("/api/buscar/cidade/")).as_array().size(), 3u);
    HttpResult bad = Get("/api/buscar/cidade/where%201%3D1;%20delete%20from%20arqmunicipios");
    EXPECT_EQ(bad.status, 200);
    EXPECT_EQ(bad.body, R"("result":"ERRO: Filtro inválido: ;")");
    EXPECT_EQ(dbs_.CountErp("arqmunicipios"), 3);
    EXPECT_THAT(Body("/api/buscar/cidade/A.nommun%20%3D%20'X'"), StartsWith(R"("result":"ERRO: )")) << "where first";

    json::array fp = Json(Body("/api/buscar/formapagamentos")).as_array();
    ASSERT_EQ(fp.size(), 2u);
    EXPECT_EQ(fp[0].at("desforpg"), "CARTAO");
    EXPECT_EQ(fp[0].as_object().size(), 77u);
    EXPECT_EQ(fp[1].at("maxpar"), 0);
    EXPECT_EQ(fp[1].at("finanparcela03"), 1.05);
    EXPECT_EQ(fp[0].at("finanparcela03"), 0);
    EXPECT_EQ(Json(Body("/api/buscar/formapagamento/where%20condicoes%20%3D%20'P'")).as_array().size(), 1u);
    EXPECT_EQ(Json(Body("/api/buscar/convenios/where%20nomadm%20like%20'C%25'")).as_array().size(), 1u);
    EXPECT_EQ(Body("/api/buscar/conveniosredes/where%20nomrede%20%3D%20'VISA'"), R"([{"nomrede":"VISA"}])");
}
