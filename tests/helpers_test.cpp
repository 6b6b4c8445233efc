// The shared routines, money and the regional format: the exact forms the ERP stores and the
// devices show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "server/error.h"
#include "server/helpers.h"
#include "server/money.h"
#include "server/regional.h"
#include "services/nfce/consulta_uf.h"

// Compares the shared text, number, date, money and regional helpers with literal expected
// results, so a changed digit, separator or rounding fails on an exact value. Larger tests loop
// over tables of input and result. The tests share no data, but the regional one sets the format
// in force before it prints or parses, and the money test also checks two conversion paths against
// each other on generated values.
TEST(FormatarZeros, PadsWithoutCuttingAndKeepsTheSign) {
    EXPECT_EQ(FormatarZeros(7, 4), "0007");
    EXPECT_EQ(FormatarZeros(12345, 4), "12345");
    EXPECT_EQ(FormatarZeros("12", 6), "000012");
    // The width counts digits, not the sign: -5 at width 3 takes four characters.
    EXPECT_EQ(FormatarZeros(-5, 3), "-005");
    EXPECT_EQ(FormatarZeros(0, 0), "0");
    // Texts are read as numbers first, so the leading blank is dropped before padding, while "12a"
    // and an empty text throw instead of being padded.
    EXPECT_EQ(FormatarZeros(" 123", 6), "000123");
    EXPECT_THROW(FormatarZeros("12a", 6), EConvertError);
    EXPECT_THROW(FormatarZeros("", 6), EConvertError);
}

TEST(CodificarSenha, ShiftsEachCodeUnitAndKeepsTheLength) {
    EXPECT_EQ(CodificarSenha("abc", 1), "bcd");
    // 'A' is 65, and 65 + 20 = 85 is 'U'.
    EXPECT_EQ(CodificarSenha("ABC", 20), "UVW");
    EXPECT_EQ(CodificarSenha("", 20), "");
    EXPECT_NE(CodificarSenha("Senha", 20), CodificarSenha("senha", 20));
    // 'ç' (U+00E7) + 1 = U+00E8 'è'; wrap-around modulo 65536.
    EXPECT_EQ(CodificarSenha("ç", 1), "è");
    EXPECT_EQ(CodificarSenha("\xEF\xBF\xBF", 2), std::string("\x01"));  // U+FFFF + 2 -> U+0001
}

TEST(TextRoutines, BlanksDigitsAndJoins) {
    // Spaces go wherever they stand, but the tab inside the text stays.
    EXPECT_EQ(RemoverEspacos(" a b\tc "), "ab\tc");
    // A space between digits survives, which keeps the area code apart; the outer blanks of the
    // postal code below do not.
    EXPECT_EQ(SomenteNumeros("(11) 4567-8901"), "11 45678901");
    EXPECT_EQ(SomenteNumeros("12.345.678/0001-90"), "12345678000190");
    EXPECT_EQ(SomenteNumeros(" 01.310-100 "), "01310100");
    // Empty texts leave no separator behind, and each kept one is followed by ';', the last
    // included.
    EXPECT_EQ(JuntarTextos({"A", "", "B", "", "", "", "", "", "", "", "", "", "", "", "", ""}), "A;B;");
    EXPECT_EQ(JuntarTextos({"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}), "");
}

TEST(HoraSemSeparador, DropsMilliseconds) {
    // The milliseconds are cut, not rounded: 23:59:59.999 must not turn into 000000.
    EXPECT_EQ(HoraSemSeparador(DateTime::FromTime(23, 59, 59, 999)), "235959");
    EXPECT_EQ(HoraSemSeparador(DateTime::FromTime(9, 5, 7)), "090507");
}

TEST(ArredondarValor, TruncatesButToleratesRepresentationError) {
    struct Case { double in; int out; };
    // Fractions are cut towards zero unless the value is a hair from the next whole number:
    // 2.9999999996 counts as 3, but 7.999 stays 7. Without that tolerance a product such as 46.55
    // * 100 could lose a unit to binary error.
    for (auto c : {Case{7.9999999999, 8}, {7.999, 7}, {0, 0}, {2.9999999996, 3}, {2.99, 2},
                   {-1.5, -1}, {-2.9999999996, -3}, {46.55 * 100, 4655}})
        EXPECT_EQ(ArredondarValor(c.in), c.out) << c.in;
}

TEST(CalcularPercentual, CentsFromTenThousandths) {
    struct Case { const char* value; double pct; const char* out; };
    // 0.30 at 12% is 0.036 and rounds to 0.04; 19.99 at 18% is 3.5982 and prints as 3.6. A
    // negative value, or a percentage of zero or less, gives 0.
    for (auto c : {Case{"10.00", 15, "1.5"}, {"0.10", 12.5, "0.01"}, {"0", 10, "0"},
                   {"10", -1, "0"}, {"10", 0, "0"}, {"-10", 10, "0"}, {"100.00", 17.5, "17.5"},
                   {"0.30", 12, "0.04"}, {"19.99", 18, "3.6"}})
        EXPECT_EQ(CalcularPercentual(*Money::Parse(c.value), c.pct).ToString(), c.out)
            << c.value << " " << c.pct;
}

TEST(Dates, MonthArithmetic) {
    for (int d = 1; d <= 29; ++d)
        EXPECT_EQ(UltimoDiaMes(DateTime::FromDate(2024, 2, static_cast<unsigned>(d))),
                  DateTime::FromDate(2024, 2, 29));
    EXPECT_EQ(UltimoDiaMes(DateTime::FromDate(2023, 1, 31)), DateTime::FromDate(2023, 1, 31));
    EXPECT_EQ(UltimoDiaMes(DateTime::FromDate(2023, 12, 15)), DateTime::FromDate(2023, 12, 31));
    // A day the month lacks is brought back to its last day, where the regional parser further
    // down refuses 31/02.
    EXPECT_EQ(CriarDataValida(2026, 4, 31), DateTime::FromDate(2026, 4, 30));
    EXPECT_EQ(CriarDataValida(2023, 2, 31), DateTime::FromDate(2023, 2, 28));
    EXPECT_EQ(ProximoMes(DateTime::FromDate(2026, 12, 31)), DateTime::FromDate(2027, 1, 31));
    EXPECT_EQ(PrimeiroDiaMes(DateTime::FromDate(2026, 12, 13)), DateTime::FromDate(2026, 12, 1));
    // A default DateTime is this zero date, which the regional test expects to print as
    // 30/12/1899.
    EXPECT_EQ(DateTime().Ymd(), std::chrono::year{1899} / std::chrono::December / 30);
}

TEST(GerarMD5, UpperHexAndQuestionMarksOutsideAscii) {
    EXPECT_EQ(GerarMD5(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(GerarMD5("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(GerarMD5("ação"), GerarMD5("a??o"));
}

TEST(Money, ParsesRoundsAndPrints) {
    // Raw() counts ten-thousandths, the smallest step Money keeps.
    EXPECT_EQ(Money::Parse("12.3456")->Raw(), 123456);
    EXPECT_EQ(Money::Parse("-0.5")->ToString(), "-0.5");
    EXPECT_EQ(Money::Parse("1.00005")->Raw(), 10000);   // half to even
    // 10001.5 ten-thousandths is a tie and goes to the even 10002; 1.000051 below is 10000.51,
    // past the half, so it goes up to 10001.
    EXPECT_EQ(Money::Parse("1.00015")->Raw(), 10002);
    EXPECT_EQ(Money::Parse("1.000051")->Raw(), 10001);
    EXPECT_EQ(Money::Parse("1e2")->ToString(), "100");
    EXPECT_FALSE(Money::Parse("1,5"));
    EXPECT_FALSE(Money::Parse(""));
    EXPECT_EQ(Money::FromDouble(0.1 + 0.2).ToString(), "0.3");
    // Handled as the decimal 2.00005, a tie at 20000.5, so the even 20000 wins whatever the binary
    // value's tiny error.
    EXPECT_EQ(Money::FromDouble(2.00005).Raw(), 20000);
    EXPECT_EQ(Money::FromDouble(46.5549).ToString(), "46.5549");
    // The shortest text that reads back as the double: the same money as the first of 15, 16 and
    // 17 significant digits that reads back, for values as a till has them and for any others.
    std::mt19937_64 gen(7);
    for (int i = 0; i < 200000; ++i) {
        double v;
        switch (i % 4) {
            case 0: v = static_cast<double>(static_cast<std::int64_t>(gen() % 100000000)) / 10000; break;
            case 1: v = static_cast<double>(gen() % 1000000) / 100 * 1.1; break;
            // 53 random bits fill the double's precision, and the scaling by 2^0 down to 2^-59
            // spreads the values over many magnitudes.
            case 2: v = std::ldexp(static_cast<double>(gen() >> 11), -static_cast<int>(gen() % 60)); break;
            default: v = -std::uniform_real_distribution<double>(0, 1e9)(gen); break;
        }
        char buf[64];
        // Seventeen significant digits read back to the same double, so the loop ends with a
        // usable text in buf.
        for (int prec = 15; prec <= 17; ++prec) {
            std::snprintf(buf, sizeof buf, "%.*g", prec, v);
            if (std::strtod(buf, nullptr) == v) break;
        }
        const auto expected = Money::Parse(buf);
        const auto got = Money::TryFromDouble(v);
        // Both paths must agree on whether there is a value before either is dereferenced.
        ASSERT_EQ(got.has_value(), expected.has_value()) << buf;
        if (got) {
            ASSERT_EQ(got->Raw(), expected->Raw()) << buf;
        }
    }
    Money m = *Money::Parse("46.5549");
    EXPECT_EQ(m.Truncate(2).ToString(), "46.55");
    EXPECT_EQ(m.Truncate(3).ToString(), "46.554");
    // Cents() sends a tie away from zero on both sides, while HalfEven below turns the same 0.125
    // into 0.12.
    EXPECT_EQ(Money::Parse("0.125")->Cents().ToString(), "0.13");
    EXPECT_EQ(Money::Parse("-0.125")->Cents().ToString(), "-0.13");
    EXPECT_EQ(Money::Parse("0.125")->RoundTo(2, Money::Rounding::HalfEven).ToString(), "0.12");
    EXPECT_EQ(Money::Parse("33.3333")->RoundTo(2, Money::Rounding::HalfEven).ToString(), "33.33");
}

TEST(Regional, BrazilianForms) {
    // The calls below take no format argument, so this one must be in force first.
    SetRegional(*RegionalFormat::ByName("pt-BR"));
    DateTime d = DateTime::FromParts(2026, 12, 13, 8, 30, 0);
    EXPECT_EQ(FormatShortDate(d), "13/12/2026");
    EXPECT_EQ(FormatDateTime(d), "13/12/2026 08:30:00");
    EXPECT_EQ(FormatDateTime(d.DateOnly()), "13/12/2026");
    EXPECT_EQ(FormatDateTime(DateTime()), "30/12/1899");
    struct Case { double v; const char* out; };
    // Fifteen digits still print plainly and 1e15 switches to an exponent; at the small end 0.0001
    // is plain and 0.00001 is not.
    for (auto c : {Case{0, "0"}, {12.5, "12,5"}, {3, "3"}, {-0.25, "-0,25"}, {0.1 + 0.2, "0,3"},
                   {1234567.891, "1234567,891"}, {1e15, "1E15"}, {999999999999999, "999999999999999"},
                   {0.0001, "0,0001"}, {0.00001, "1E-5"}, {1.5e20, "1,5E20"}, {46.55, "46,55"}})
        EXPECT_EQ(FormatGeneral(c.v), c.out) << c.v;
    EXPECT_EQ(ParseRegionalDate("13/12/2026"), DateTime::FromDate(2026, 12, 13));
    EXPECT_EQ(ParseRegionalDate("13-12-2026"), DateTime::FromDate(2026, 12, 13));
    EXPECT_EQ(ParseRegionalDate("13/12/2026 08:30:00"), d);
    EXPECT_FALSE(ParseRegionalDate("31/02/2026"));
    EXPECT_FALSE(ParseRegionalDate("2026-12-13"));
    EXPECT_EQ(ParseRegionalDecimal("12,5"), 12.5);
    EXPECT_EQ(ParseRegionalDecimal("-3"), -3);
    // The point is refused, not skipped as a thousands separator, which would turn 12.5 into 125.
    EXPECT_FALSE(ParseRegionalDecimal("12.5"));
    EXPECT_FALSE(ParseRegionalDecimal("abc"));
}

// Every state has both addresses, reached by its letters and by its IBGE code (the access key's
// first two digits) alike; homologation and production differ where the state says so.
TEST(UrlConsultaChave, EveryStateByLettersAndByCode) {
    // The 26 states and the Federal District.
    const std::pair<const char*, const char*> estados[] = {
        {"RO", "11"}, {"AC", "12"}, {"AM", "13"}, {"RR", "14"}, {"PA", "15"}, {"AP", "16"}, {"TO", "17"},
        {"MA", "21"}, {"PI", "22"}, {"CE", "23"}, {"RN", "24"}, {"PB", "25"}, {"PE", "26"}, {"AL", "27"},
        {"SE", "28"}, {"BA", "29"}, {"MG", "31"}, {"ES", "32"}, {"RJ", "33"}, {"SP", "35"}, {"PR", "41"},
        {"SC", "42"}, {"RS", "43"}, {"MS", "50"}, {"MT", "51"}, {"GO", "52"}, {"DF", "53"}};
    for (const auto& [uf, codigo] : estados) {
        for (const bool homologacao : {false, true}) {
            const std::string_view url = UrlConsultaChave(uf, homologacao);
            EXPECT_FALSE(url.empty()) << uf;
            EXPECT_EQ(url, UrlConsultaChave(codigo, homologacao)) << uf << " " << codigo;
            // A blank or '?' would mean that more than the bare address was stored.
            EXPECT_EQ(url.find_first_of(" ?"), std::string_view::npos) << uf << ": " << url;
        }
    }
    EXPECT_EQ(UrlConsultaChave("SP", false), "https://www.nfce.fazenda.sp.gov.br/NFCeConsultaPublica");
    EXPECT_EQ(UrlConsultaChave("35", true), "https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica");
    EXPECT_EQ(UrlConsultaChave("MG", true), "https://hportalsped.fazenda.mg.gov.br/portalnfce");
    // Letters are matched with their case, so "sp" is as unknown as "XX" and gives an empty
    // address.
    for (const char* desconhecido : {"", "XX", "sp", "99", "3"}) EXPECT_EQ(UrlConsultaChave(desconhecido, false), "");
}
