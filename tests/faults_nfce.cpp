// Every statement of the NFC-e writes made to fail in turn (and every COMMIT lost after it ran):
// the document of a closed sale (a new one, or a live one queued again) and a document sent by
// the device. Nothing is half written, an answer of success means the document is stored and
// queued, and a failure gets the answer its operation documents.
//
// Kept on purpose: a document sent by the device is stored first and queued afterwards, in a
// transaction of its own. When queuing fails the document stays without its request and the
// answer is the queuing failure; the device's repeat of the send then queues it.
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "fault_suite.h"
#include "nfce_fixture.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = boost::json;

namespace {
constexpr const char* kSucesso = R"({"mensagem":"SUCESSO"})";

class NfceFaultTest : public FaultSuite {
protected:
    static void SetUpTestSuite() { StartSuite(kPostoComConveniencia); }

    // The sale of key `k` (a walk's base plus its step), sold to client `k`, who has no CPF yet
    // (the sale's is stored with the document), paid in cash and by a credit card.
    static int Sale(int k) { return 300000 + k; }
    static std::string Client(int k) { return fmt::format("{:06}", k); }
    static void ClosedSale(int k) {
        Erp().Exec(VendaFechada(
            Sale(k), 0,
            fmt::format(R"(
                UPDATE arqfec SET codcli = '{1}', cpfcli = '123.456.789-09' WHERE numorc = {0};
                INSERT INTO arqcli (codcli, nomcli, estcli, cpfcli, cgccli, inscli) VALUES ('{1}', 'CLIENTE {1}', 'SP', '', '', '');
                INSERT INTO arqfecpagamentos (numorc, codforpg, desforpg, valpago, numdoc, datven, valdoc)
                VALUES ({0}, 'DH', 'DINHEIRO', 70, '{0}/1', current_date, 70), ({0}, 'CR', 'CARTAO', 30, '{0}/2', current_date, 30);
                INSERT INTO arqtranstef (idlantrans, numorc, tipcredeb, numdoc, redecnpj, valtransacao)
                VALUES ({0}, {0}, 'C', 'DOC1', '01.027.058/0001-91', 30);)",
                        Sale(k), Client(k))));
    }
    static std::string Number(const std::string& sql) { return Erp().Value(sql); }

    // No row of a document is left without its header, and no request without its document.
    static void NothingOrphaned() {
        for (const char* table : {"arqnfcitens", "arqnfcpagamentos", "arqnfcduplicatas", "srvnfe_arqremessa"})
            EXPECT_EQ(Erp().Count(fmt::format("{} t", table),
                                  "NOT EXISTS (SELECT 1 FROM arqnfc n WHERE n.numctr = t.numctr)"),
                      0)
                << table;
    }
    // The answer of a generation that failed: before its transaction the framework's error answer,
    // inside it the operation's own text.
    static void GenerationFailed(const FaultStep& s) {
        if (s.answer.status == 500) {
            EXPECT_THAT(s.answer.body, HasSubstr("injected"));
        } else {
            EXPECT_EQ(s.answer.status, 200);
            EXPECT_THAT(s.answer.body, StartsWith(R"({"mensagem":"Ocorreu um erro ao tentar gravar o registro !Erro: )"));
        }
        EXPECT_TRUE(s.hit) << "a run without faults failed: " << Shown(s.answer);
    }
};
}  // namespace

TEST_F(NfceFaultTest, GeneratingTheDocumentOfASale) {
    const int base = NewKeys();
    WalkFaults(
        "NFC-e generation", [&](int key) { ClosedSale(base + key); },
        [&](int key) { return Get(fmt::format("/api/nfce/gerar/{}/false/7/IMEI1", Sale(base + key))); },
        [&](const FaultStep& s) {
            const int k = base + s.key;
            NothingOrphaned();
            const std::int64_t docs = Erp().Count("arqnfc", fmt::format("numorc = {}", Sale(k)));
            ASSERT_LE(docs, 1);
            const std::string linked = Number(fmt::format("SELECT COALESCE(numctrnfce, 0) FROM arqfec WHERE numorc = {}", Sale(k)));
            const bool cpfStored = Erp().Count("arqcli", fmt::format("codcli = '{}' AND cpfcli <> ''", Client(k))) == 1;
            if (docs == 1) {
                const std::string numctr = Number(fmt::format("SELECT numctr FROM arqnfc WHERE numorc = {}", Sale(k)));
                const std::string of = "numctr = " + numctr;
                EXPECT_EQ(Erp().Count("arqnfcitens", of), 3);
                EXPECT_EQ(Erp().Count("arqnfcpagamentos", of), 2);
                EXPECT_EQ(Erp().Count("arqnfcduplicatas", of), 2);
                EXPECT_EQ(Erp().Count("srvnfe_arqremessa", of + " AND desser = 'AUT.NFCE'"), 1);
                EXPECT_EQ(linked, numctr) << "the sale names its document";
                EXPECT_TRUE(cpfStored) << "the client keeps the sale's CPF";
            } else {
                EXPECT_EQ(linked, "0");
                EXPECT_FALSE(cpfStored) << "the client update outlived its document";
            }
            if (s.answer.body == kSucesso) {
                EXPECT_EQ(docs, 1) << "success answered for a document not stored";
            } else {
                GenerationFailed(s);
                if (!s.lostCommit) {
                    EXPECT_EQ(docs, 0) << "stored behind a failure";
                }
            }
        });
}

TEST_F(NfceFaultTest, QueuingALiveDocumentAgain) {
    // The sale already has its document, whose request the NFe service has taken away: an
    // off-line contingency one, still to be transmitted (an authorised one is never queued again).
    const int base = NewKeys();
    WalkFaults(
        "live NFC-e queued again",
        [&](int key) {
            const int k = base + key;
            ClosedSale(k);
            Erp().Exec(fmt::format("INSERT INTO arqnfc (numctr, numorc, nfestatus) VALUES ({0}, {0}, 'T'); "
                                   "UPDATE arqfec SET numctrnfce = {0} WHERE numorc = {0}",
                                   Sale(k)));
        },
        [&](int key) { return Get(fmt::format("/api/nfce/gerar/{}/false/7/IMEI1", Sale(base + key))); },
        [&](const FaultStep& s) {
            const int k = base + s.key;
            const std::string of = fmt::format("numctr = {}", Sale(k));
            EXPECT_EQ(Erp().Count("arqnfc", fmt::format("numorc = {}", Sale(k))), 1) << "no second document";
            EXPECT_EQ(Erp().Count("arqnfcitens", of) + Erp().Count("arqnfcpagamentos", of), 0);
            const std::int64_t queued = Erp().Count("srvnfe_arqremessa", of);
            ASSERT_LE(queued, 1);
            if (s.answer.body == kSucesso) {
                EXPECT_EQ(queued, 1) << "success answered for a request not stored";
            } else {
                GenerationFailed(s);
                if (!s.lostCommit) {
                    EXPECT_EQ(queued, 0) << "queued behind a failure";
                }
            }
        });
}

TEST_F(NfceFaultTest, StoringADocumentSentByTheDevice) {
    const int base = NewKeys();
    auto send = [&](int key) {
        const int numctr = 900000 + base + key;
        json::array itens;
        for (int i = 1; i <= 2; ++i)
            itens.push_back(json::object{{"id", i}, {"numctr", numctr}, {"codgru", "0003"}, {"codpro", "000001"},
                                         {"nompro", "AGUA MINERAL 500ML"}, {"codncm", "22011000"}, {"valuni", 3.5},
                                         {"valtot", 3.5}, {"qtditem", 1}});
        json::array pagamentos{json::object{{"id", 1}, {"numctr", numctr}, {"desforpg", "DINHEIRO"}, {"valpag", 7}}};
        return Post("/api/nfce", json::serialize(json::object{{"numctr", numctr}, {"numorc", numctr}, {"nfestatus", "D"},
                                                               {"valtotnota", 7}, {"Itens", itens},
                                                               {"Pagamentos", pagamentos}}));
    };
    WalkFaults("NFC-e intake", [](int) {}, send, [&](const FaultStep& s) {
        const std::string of = fmt::format("numctr = {}", 900000 + base + s.key);
        NothingOrphaned();
        const std::int64_t docs = Erp().Count("arqnfc", of);
        const std::int64_t queued = Erp().Count("srvnfe_arqremessa", of);
        EXPECT_EQ(Erp().Count("arqnfcitens", of), 2 * docs);
        EXPECT_EQ(Erp().Count("arqnfcpagamentos", of), docs);
        EXPECT_EQ(Erp().Count("arqnfc", of + " AND nfestatus = 'P'"), queued) << "a queued document is in process";
        if (s.answer.status == 201) {
            EXPECT_THAT(s.answer.body, HasSubstr(R"("message":"Enviado NFC-e")"));
            EXPECT_EQ(queued, 1) << "success answered for a document not queued";
            return;
        }
        EXPECT_EQ(s.answer.status, 500) << s.answer.body;
        EXPECT_TRUE(s.hit) << "a run without faults failed: " << Shown(s.answer);
        if (s.lostCommit) return;
        EXPECT_EQ(queued, 0);
        if (docs == 1) {
            // Kept on purpose: the document is stored, its queuing failed, and the answer says so.
            EXPECT_THAT(s.answer.body, HasSubstr(R"(Erro ao tentar gravar Remessa. \rErro: )"));
            // The device sends it again: queued, nothing doubled.
            EXPECT_EQ(send(s.key).status, 201);
            EXPECT_EQ(Erp().Count("srvnfe_arqremessa", of), 1);
            EXPECT_EQ(Erp().Count("arqnfcitens", of), 2);
        }
    });
}
