/*
 * Seeds a small station into two separate databases before a test and builds the extra rows and
 * request bodies that tests add to it. A fill reaches its price through its pump, the pump's tank
 * and the tank's product, so codes such as B01, T01 and 000001 must change together in the seed
 * and in the coupon builder. The row helpers write straight to a database, while the coupon is
 * returned as text for the test to post.
 */
#pragma once
// A fuel station on both databases: parameters, devices IMEI1 (terminal 001) and IMEI2 (002),
// a card network, products, pumps, three pending fills, and a coupon as the device sends it.
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api_fixture.h"

// What the fixture inserts into the ERP and the front-end databases.
inline constexpr const char* kPostoErp = R"(
            INSERT INTO sistema (gradeorcamento, lancartefnocx, lancartefdocaut) VALUES ('POSTO', 'S', 'A');
            INSERT INTO arqpara VALUES (current_date);
            INSERT INTO sistemamobile (imei, xNumTerminalNFCe) VALUES ('IMEI1', '001'), ('IMEI2', '002');
            INSERT INTO numeros VALUES (3);
            INSERT INTO arqconveniosredes (nomrede, codforpg) VALUES ('VISACREDITO', '003'), ('VISA CREDITO', '003');
            INSERT INTO arqforpg (codforpg, desforpg, tipdebcre, codclir, codforpgcartaoparcelado) VALUES
                ('003', 'CARTAO CREDITO', 'C', '000100', ''), ('004', 'CREDITO PARCELADO', 'C', '000200', '');
            INSERT INTO arqconvenios (codcnv, nomcnv, nomadm, cgccnv, FormaVencimentoCre, DiasCre, FormaVencimentodeb, Diasdeb)
            VALUES ('000100', 'CIELO VISA', 'CIELO', '01.027.058/0001-91', 'xx_dias_direto', 30, 'xx_dias_direto', 1),
                   ('000200', 'CIELO PARC', 'CIELO', '01.027.058/0001-91', 'xx_dias_direto', 30, 'xx_dias_direto', 1);
        )";
// Fills 1001 and 1003 share a pump and their readings join up: 1234.5 to 1244.5 is 10 litres, then
// 1244.5 to 1249.5 is 5. Fill 1002 is the one marked cancelado and manual. Ethanol's rate of 18
// with a reduction of 33.33 is expected as 12 in the tests, whose totals are worked out from these
// prices and quantities.
inline constexpr const char* kPostoFe = R"(
            INSERT INTO arqest (codgru, codpro, nompro, simbtot, icms, alqredicms, preven, pnivel2, pnivel3, pnivel4,
                                precus, precus2, percomvista, percomprazo, codmar, numfab)
            VALUES ('0001', '000001', 'GASOLINA', 'F', 0, 0, 6.199, 6.1, 4.599, 5.9, 5.3, 5.31, 1, 2, 'BR', 'G1'),
                   ('0001', '000002', 'ETANOL', ' T ', 18, 33.33, 4.299, 4.2, 4.1, 4.0, 3.6, 3.61, 0, 0, 'BR', 'E1');
            INSERT INTO arqtanques VALUES ('T01', '0001', '000001', 'GASOLINA'), ('T02', '0001', '000002', 'ETANOL');
            INSERT INTO arqbombas VALUES ('B01', 'T01', 6.199, '1', '01', '01'), ('B02', 'T02', 4.299, '3', '02', '01');
            INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, codecf,
                                        cancelado, manual)
            VALUES (1001, 'B01', current_date, '08:00:00', 1, 0, 10, 'N', 1234.5, 1244.5, '', 'N', 'N'),
                   (1002, 'B02', current_date, '08:05:00', 1, 0, 10.123, 'N', 500, 510.123, '', 'S', 'S'),
                   (1003, 'B01', current_date, '08:10:00', 1, 0, 5, 'N', 1244.5, 1249.5, '', 'N', 'N');
            INSERT INTO arqconsole (numaba, status) VALUES (1001, 'PENDENTE'), (1002, 'PENDENTE'), (1003, 'PENDENTE');
            INSERT INTO arqnumeros VALUES (41);
            INSERT INTO posto_wfuel VALUES ('N');
        )";

class ForecourtTest : public ApiTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the two scripts need the `dbs_` it provides.
        ApiTest::SetUp();
        dbs_.ExecErp(kPostoErp);
        dbs_.ExecFe(kPostoFe);
    }

    // Two pending fills of their own: `first` (gasoline, selected by terminal 001) and the next
    // (ethanol, free), with their console rows.
    void AddFillPair(int first) {
        // Takes two numbers, so 2000 gives fills 2000 and 2001. Keep both clear of 1001 to 1003,
        // which the seed uses. The indexed placeholders put the same number in a fill and in its
        // console row.
        dbs_.ExecFe(fmt::format(
            "INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, "
            "codecf, cancelado, manual) VALUES ({0}, 'B01', current_date, '09:00:00', 1, 0, 10, 'S', 0, 10, '001', "
            "'N', 'N'), ({1}, 'B02', current_date, '09:01:00', 1, 0, 10.123, 'N', 0, 10.123, '', 'N', 'N'); "
            "INSERT INTO arqconsole (numaba, status) VALUES ({0}, 'PENDENTE'), ({1}, 'PENDENTE')",
            first, first + 1));
    }

    // A sale for card payments to pay: closed (`arqfec`, tiporc "V", or "C" when cancelled) or
    // still open (`arqorcusud`), worth `vrliquido`.
    enum class SaleKind { kClosed, kOpen, kCancelled };
    // The amount is pasted unquoted into the SQL, so it must read as a number, such as 1000.00; it
    // fills vrtotal and vrliquido alike. An open sale also gets tiporc V, since the table and the
    // type are chosen separately.
    void AddSale(int numorc, const std::string& vrliquido, SaleKind kind = SaleKind::kClosed) {
        dbs_.ExecErp(fmt::format("INSERT INTO {} (numorc, datorc, tiporc, vrtotal, vrliquido) VALUES ({}, current_date, "
                                 "'{}', {}, {})",
                                 kind == SaleKind::kOpen ? "arqorcusud" : "arqfec", numorc,
                                 kind == SaleKind::kCancelled ? "C" : "V", vrliquido, vrliquido));
    }

    // A coupon of the given fills as the device sends it.
    std::string Coupon(int numorc, std::vector<std::pair<int, std::string>> fills, const std::string& nivel = "1",
                       const std::string& codecf = "001") {
        boost::json::array items;
        for (const auto& [numaba, kind] : fills) {
            bool gas = kind == "G";
            // Quantity and readings do not come from the seed. Fill 1003 goes out as 10 litres
            // though its row has 5, and the readings 1234.5 to 1250.25 match no seeded fill, so a
            // test can tell the device's figures from the pump's record.
            items.push_back(boost::json::object{{"numaba", numaba},
                                         {"codgru", "0001"},
                                         {"codpro", gas ? "000001" : "000002"},
                                         {"nompro", gas ? "GASOLINA" : "ETANOL"},
                                         {"codbom", gas ? "B01" : "B02"},
                                         {"codbompaf", gas ? "01" : "02"},
                                         {"codbicpaf", "01"},
                                         {"codtan", gas ? "T01" : "T02"},
                                         {"qtdbai", numaba == 1002 ? 10.123 : 10},
                                         {"leiini", 1234.5},
                                         {"leifin", 1250.25},
                                         {"codcli", "999999"}});
        }
        // User 7 and the time matter to the tests: the coupon is recovered by that user, and the
        // console row shows 090507.
        boost::json::object c{{"numorc", numorc},   {"nivel", nivel},      {"codecf", codecf},        {"codusuinc", 7},
                       {"ncupom", "000123"}, {"codcli", "999999"},  {"nomcli", "CONSUMIDOR"}, {"condicoes", "V"},
                       {"datecf", "2026-12-15T00:00:00.000Z"},       {"horecf", "09:05:07"},   {"Itens", items}};
        return boost::json::serialize(c);
    }
};
