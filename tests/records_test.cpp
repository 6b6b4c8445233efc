// Records declared once: JSON writing in declaration order, JSON reading by name, wrong types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/record.h"

namespace {
// The field list is a macro taking a macro: REC_MEMBER turns it into the members and REC_FIELDS
// receives the same list, so a field added here reaches both.
#define TITEM_FIELDS(F) F(std::int32_t, item) F(std::string, nome) F(Money, valor)
struct TItem {
    TITEM_FIELDS(REC_MEMBER)
    REC_FIELDS(TITEM_FIELDS)
};
// clang-format off
#define TDOC_FIELDS(F)         \
    F(std::int32_t, numorc)    \
    F(std::int64_t, grande)    \
    F(std::string, codcli)     \
    F(double, qtd)             \
    F(Money, vrtotal)          \
    F(bool, ativo)             \
    F(DateOnly, datmov)        \
    F(DateTime, emissao)       \
    F(TimeOnly, hora)          \
    F(std::vector<TItem>, itens)
// clang-format on
struct TDoc {
    TDOC_FIELDS(REC_MEMBER)
    REC_FIELDS(TDOC_FIELDS)
};
}  // namespace

TEST(Records, WriteInDeclarationOrderWithTheTypeTable) {
    TDoc d;
    // An untouched record writes every member: numbers as 0, the empty list as [], and dates and
    // times without a value as null.
    EXPECT_EQ(ToJson(d), R"({"numorc":0,"grande":0,"codcli":"","qtd":0,"vrtotal":0,"ativo":false,)"
                         R"("datmov":null,"emissao":null,"hora":null,"itens":[]})");
    d.numorc = 10;
    // This is 2^53 + 1, which a double cannot hold, so the digits survive only if the integer is
    // written without passing through one.
    d.grande = 9007199254740993;
    d.codcli = "000123 \"x\"\n";
    // The sum is not the double nearest to 0.3; it takes 17 significant digits to write it so that
    // it reads back the same.
    d.qtd = 0.1 + 0.2;
    d.vrtotal = *Money::Parse("46.5549");
    d.ativo = true;
    d.datmov.value = DateTime::FromDate(2026, 12, 13);
    // The 7 is milliseconds and must come out padded, as .007.
    d.emissao = DateTime::FromParts(2026, 12, 13, 8, 30, 5, 7);
    d.hora.value = DateTime::FromTime(14, 5, 9);
    d.itens.push_back({1, "GASOLINA", *Money::Parse("61.99")});
    EXPECT_EQ(ToJson(d), R"({"numorc":10,"grande":9007199254740993,"codcli":"000123 \"x\"\n","qtd":0.30000000000000004,)"
                         R"("vrtotal":46.5549,"ativo":true,"datmov":"2026-12-13","emissao":"2026-12-13T08:30:05.007Z",)"
                         R"("hora":"14:05:09","itens":[{"item":1,"nome":"GASOLINA","valor":61.99}]})");
    EXPECT_EQ(ToJson(std::vector<TItem>{}), "[]");
}

TEST(Records, ReadByNameKeepingDefaultsForAbsentMembers) {
    // "outro" matches no member and is skipped, while "qtd" is null and keeps its default just
    // like the members left out.
    auto d = FromJson<TDoc>(R"({"numorc":7,"codcli":"000001","vrtotal":12.345,"ativo":true,"outro":1,
        "emissao":"2026-12-13T08:30:05.250Z","datmov":"2026-12-13","itens":[{"item":2,"valor":3}],"qtd":null})");
    EXPECT_EQ(d.numorc, 7);
    EXPECT_EQ(d.codcli, "000001");
    // Raw counts ten-thousandths, so 12.345 becomes 123450.
    EXPECT_EQ(d.vrtotal.Raw(), 123450);
    EXPECT_TRUE(d.ativo);
    EXPECT_EQ(d.emissao, DateTime::FromParts(2026, 12, 13, 8, 30, 5, 250));
    EXPECT_EQ(d.datmov.value, DateTime::FromDate(2026, 12, 13));
    ASSERT_EQ(d.itens.size(), 1u);
    EXPECT_EQ(d.itens[0].item, 2);
    EXPECT_EQ(d.itens[0].nome, "");
    EXPECT_EQ(d.itens[0].valor.ToString(), "3");
    EXPECT_EQ(d.qtd, 0.0);
    EXPECT_EQ(ToJson(FromJson<TDoc>(ToJson(d))), ToJson(d)) << "a written record reads back the same";
}

// A number reads as the double nearest to its text, so what is written back reads the same.
TEST(Records, NumbersReadExactlyFromTheirText) {
    // The texts cover a large exponent, a fraction with no exact binary form, 17 significant
    // digits and the smallest normal magnitude, where careless rounding would show.
    for (const char* text : {"1.5555555555555556e+97", "0.1", "123456.78901234567", "-2.2250738585072014e-308"})
        EXPECT_EQ(FromJson<TDoc>(std::string(R"({"qtd":)") + text + "}").qtd, std::strtod(text, nullptr)) << text;
}

TEST(Records, AWrongMemberOrAnUnreadableBodyNamesTheProblem) {
    struct Case { const char* body; const char* message; };
    // 99999999999 is a whole number but exceeds 32 bits, and 2e308 exceeds the largest double,
    // about 1.8e308. A fault inside a list names the inner member, "valor", and a body that is not
    // an object is called "body". Cut-off, empty or trailing text counts as invalid JSON.
    for (auto c : {Case{R"({"numorc":"10"})", "\"numorc\""}, {R"({"numorc":1.5})", "\"numorc\""},
                   {R"({"numorc":99999999999})", "\"numorc\""}, {R"({"codcli":5})", "\"codcli\""},
                   {R"({"ativo":"S"})", "\"ativo\""}, {R"({"itens":{}})", "\"itens\""},
                   {R"({"itens":[{"valor":"x"}]})", "\"valor\""}, {R"({"emissao":"ontem"})", "\"emissao\""},
                   {R"([1,2])", "\"body\""}, {R"({"numorc":)", "Invalid JSON body"}, {"", "Invalid JSON body"},
                   {R"({"qtd":2e308})", "\"qtd\""}, {R"({"numorc":1} x)", "Invalid JSON body"}}) {
        try {
            FromJson<TDoc>(c.body);
            // Reached only when the read did not throw, which is itself the failure.
            ADD_FAILURE() << c.body;
        } catch (const EJsonRead& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.body;
        }
    }
}
