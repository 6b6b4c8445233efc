// The schema check: what the schema scripts declare, and `dozadenfce --check` against a complete
// installation, one with things missing or of the wrong type, and one it cannot reach.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg_harness.h"
#include "process.h"
#include "server/schema_check.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {
// The pointer leads into `e`, so it is valid only while `e` lives; null means no table has exactly
// this name, case included.
const schema::Table* FindTable(const schema::Expected& e, const std::string& name) {
    for (const auto& t : e.tables)
        if (t.name == name) return &t;
    return nullptr;
}
const schema::Column* FindColumn(const schema::Table& t, const std::string& name) {
    for (const auto& c : t.columns)
        if (c.name == name) return &c;
    return nullptr;
}
}  // namespace

TEST(SchemaScript, TablesColumnsAndSequencesAreReadFromTheDdl) {
    // The script is built from things that mislead a simple splitter: a comma and a semicolon
    // inside a quoted default, commas inside a type and a comment, table constraints that look
    // like columns, and a whole CREATE TABLE inside a block comment.
    const auto e = schema::ParseSchema(R"(
        SET client_min_messages = warning;  -- ignored
        CREATE TABLE public.t1 (
            id serial PRIMARY KEY,
            "CamelCol" varchar(20) NOT NULL DEFAULT 'a,b;c',   -- a comment (with, commas)
            price numeric(15, 4) DEFAULT 0,
            stamp timestamp(3) with time zone,
            xNumTerminal varchar(3),
            PRIMARY KEY (id, price),
            CONSTRAINT c1 CHECK (price > 0)
        );
        /* CREATE TABLE ghost (a int); */
        CREATE UNLOGGED TABLE IF NOT EXISTS t2 (a int, b double precision, c bool);
        ALTER TABLE t1 ADD COLUMN extra date, ADD COLUMN IF NOT EXISTS other text, DROP COLUMN price;
        ALTER TABLE ONLY t2 ADD b2 bytea;
        CREATE SEQUENCE IF NOT EXISTS s1;
        CREATE INDEX t1_x ON t1 (xnumterminal);
    )");
    ASSERT_EQ(e.tables.size(), 2u);
    EXPECT_EQ(FindTable(e, "ghost"), nullptr);
    const auto& t1 = *FindTable(e, "t1");
    std::vector<std::string> names;
    for (const auto& c : t1.columns) names.push_back(c.name + ":" + c.type);
    // "price" is gone because the ALTER TABLE drops it, and the columns it adds follow at the end.
    // The unquoted xNumTerminal is folded to lower case as PostgreSQL does, while the quoted
    // CamelCol keeps its capitals.
    EXPECT_THAT(names, ::testing::ElementsAre("id:serial", "CamelCol:varchar(20)",
                                              "stamp:timestamp(3) with time zone", "xnumterminal:varchar(3)",
                                              "extra:date", "other:text"));
    const auto& t2 = *FindTable(e, "t2");
    // Double precision is grouped with the decimals. "b2" below comes from an ALTER TABLE with
    // ONLY and without the word COLUMN.
    EXPECT_EQ(FindColumn(t2, "b")->kind, schema::Kind::Decimal);
    EXPECT_EQ(FindColumn(t2, "c")->kind, schema::Kind::Boolean);
    EXPECT_EQ(FindColumn(t2, "b2")->kind, schema::Kind::Bytes);
    EXPECT_EQ(FindColumn(t1, "stamp")->kind, schema::Kind::Timestamp);
    EXPECT_EQ(e.sequences, std::vector<std::string>{"s1"});
}

TEST(SchemaScript, UsableTypes) {
    using K = schema::Kind;
    struct Case { K expected, actual; bool ok; };
    // The relation has a direction: a decimal column can hold an expected integer and a timestamp
    // an expected date, but not the other way round. Text and integer do not stand in for each
    // other.
    for (const auto& c : {Case{K::Text, K::Text, true}, {K::Integer, K::Decimal, true}, {K::Decimal, K::Integer, false},
                          {K::Date, K::Timestamp, true}, {K::Timestamp, K::Date, false}, {K::Text, K::Integer, false},
                          {K::Integer, K::Text, false}, {K::Time, K::Text, false}, {K::Boolean, K::Text, false}})
        EXPECT_EQ(schema::Usable(c.expected, c.actual), c.ok)
            << static_cast<int>(c.expected) << " in " << static_cast<int>(c.actual);
}

// The built-in copies are the project's scripts, with what later statements add.
TEST(SchemaScript, TheBuiltInScriptsDescribeBothDatabases) {
    const auto erp = schema::ParseSchema(schema::ErpSchemaSql());
    const auto fe = schema::ParseSchema(schema::FrontEndSchemaSql());
    // A lower bound, so that adding tables to the scripts does not break the test.
    EXPECT_GE(erp.tables.size(), 40u);
    ASSERT_NE(FindTable(erp, "sistema"), nullptr);
    EXPECT_NE(FindColumn(*FindTable(erp, "sistema"), "permiteexcluiritemdav"), nullptr) << "from an ALTER TABLE";
    ASSERT_NE(FindTable(erp, "arqforpg"), nullptr);
    EXPECT_NE(FindColumn(*FindTable(erp, "arqforpg"), "xdescparcela01"), nullptr);
    EXPECT_THAT(erp.sequences, ::testing::Contains("gerar_numdav"));
    ASSERT_NE(FindTable(fe, "arqabastecidas"), nullptr);
    // Kind::Other would mean that a declared type was not recognised, so each column of both
    // scripts must have a definite kind.
    for (const auto* e : {&erp, &fe})
        for (const auto& t : e->tables)
            for (const auto& c : t.columns)
                EXPECT_NE(c.kind, schema::Kind::Other) << t.name << "." << c.name << " " << c.type;
}

// Each test gets its own pair of databases and may damage them freely. They are not registered in
// this process: the copied program runs as a child and finds them through its environment.
class SchemaCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        program_ = CopyOfProgram(dir_);
        const PgCluster& c = TestCluster();
        // The empty password removes NFCE_DB_PASSWORD from the child's environment rather than
        // setting it to nothing, because Child treats empty values that way.
        env_ = {{"NFCE_ERP_HOST", c.host}, {"NFCE_ERP_DB", dbs_.Erp()}, {"NFCE_FE_HOST", c.host},
                {"NFCE_FE_DB", dbs_.Fe()},  {"NFCE_DB_PORT", std::to_string(c.port)},
                {"NFCE_DB_USER", c.user},   {"NFCE_DB_PASSWORD", ""}, {"NFCE_CONNECT_TIMEOUT_S", "3"}};
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Copies the output before the child object goes away, so it is there for failure messages
    // whatever the status. A run that exceeds the 30 seconds gives -1.
    int Run(std::string& out) {
        Child c(program_, {"--check"}, env_);
        int status = c.Wait(std::chrono::seconds(30));
        out = c.Output();
        return status;
    }
    // As a member it is built before SetUp, which needs the names, and dropped after TearDown.
    TestDatabases dbs_;
    std::string dir_, program_;
    std::map<std::string, std::string> env_;
};

TEST_F(SchemaCheckTest, ACompleteInstallationPasses) {
    std::string out;
    EXPECT_EQ(Run(out), 0) << out;
    // The host and the counts are left open, and [^\n]* keeps the match on one line so that parts
    // of two reports cannot combine.
    EXPECT_THAT(out, ::testing::ContainsRegex("ERP database \"" + dbs_.Erp() +
                                              "\" on [^\n]*: [0-9]+ tables, [0-9]+ columns, [0-9]+ sequences "
                                              "checked: complete\n"));
    EXPECT_THAT(out, HasSubstr("Front-end database \"" + dbs_.Fe() + "\""));
    EXPECT_THAT(out, Not(HasSubstr("missing")));
}

// The zone the documents' times are written in is told, and a host kept in UTC warned of without
// failing the check.
TEST_F(SchemaCheckTest, TellsTheTimeZoneAndWarnsWhenItIsUtc) {
    struct Case {
        const char* tz;
        const char* line;
        bool warned;
    };
    for (const Case c : {Case{"America/Sao_Paulo", "Time zone: America/Sao_Paulo (UTC-03:00 now)\n", false},
                         {"UTC", "Time zone: UTC (UTC+00:00 now)\n", true}}) {
        SCOPED_TRACE(c.tz);
        env_["TZ"] = c.tz;
        std::string out;
        EXPECT_EQ(Run(out), 0) << out;
        EXPECT_THAT(out, HasSubstr(c.line));
        EXPECT_EQ(out.find("warning: the host's time zone is UTC") != std::string::npos, c.warned) << out;
    }
}

// The service's settings file read as systemd reads it, without a shell.
TEST_F(SchemaCheckTest, TheSettingsFileIsReadWithEnvFile) {
    const std::string file = dir_ + "/dozadenfce.env";
    {
        std::ofstream out(file);
        out << "# as /etc/default/dozadenfce holds them\n";
        for (const auto& [name, value] : env_) out << name << "=\"" << value << "\"\n";
        out << "NFCE_API_PASSWORD=\"Posto$2024 da loja\"\n";
    }
    Child c(program_, {"--check", "--env-file", file}, {});
    EXPECT_EQ(c.Wait(std::chrono::seconds(30)), 0) << c.Output();
    EXPECT_THAT(c.Output(), HasSubstr("ERP database \"" + dbs_.Erp() + "\""));

    // Several files: a later one overrides an earlier one, named before --check as after it.
    const std::string wrong = dir_ + "/wrong.env";
    std::ofstream(wrong) << "NFCE_FE_DB=no_such_database\n";
    Child later(program_, {"--env-file", wrong, "--check", "--env-file", file}, {});
    EXPECT_EQ(later.Wait(std::chrono::seconds(30)), 0) << later.Output();
    Child earlier(program_, {"--check", "--env-file", file, "--env-file", wrong}, {});
    EXPECT_EQ(earlier.Wait(std::chrono::seconds(30)), 1) << earlier.Output();
    EXPECT_THAT(earlier.Output(), HasSubstr("Front-end database \"no_such_database\""));

    Child missing(program_, {"--check", "--env-file", dir_ + "/none.env"}, {});
    EXPECT_EQ(missing.Wait(), 1);
    EXPECT_THAT(missing.Output(), HasSubstr("none.env: cannot be read"));
    Child usage(program_, {"--check", "--env-file"}, {});
    EXPECT_EQ(usage.Wait(), 2);
}

TEST_F(SchemaCheckTest, WhatIsMissingOrUnusableIsNamedAndTheExitIsNonZero) {
    // Four of these changes are problems: the dropped column, the date turned into text, the
    // dropped table and the dropped sequence. The others must pass unnoticed, and the table in
    // schema "other" must neither replace nor disturb its namesake. All of it runs as one
    // transaction, so the check never meets a half-changed database.
    dbs_.ExecErp(R"(
        ALTER TABLE arqest DROP COLUMN numfab;
        ALTER TABLE arqpara ALTER COLUMN datmov TYPE varchar(10);
        ALTER TABLE arqfec ALTER COLUMN numorc TYPE numeric(10,0);   -- an integer kept as a decimal serves
        DROP TABLE arqlibdescontos;
        DROP SEQUENCE gerar_numdav;
        CREATE SCHEMA other;
        CREATE TABLE other.arqdavparcelas (x int);                   -- not on the search path
        CREATE DOMAIN codigo AS varchar(6);
        ALTER TABLE arqcli ALTER COLUMN codcli TYPE codigo;          -- a domain over a text serves
    )");
    dbs_.ExecFe("ALTER TABLE arqabastecidas DROP COLUMN codecf");
    std::string out;
    EXPECT_EQ(Run(out), 1) << out;
    EXPECT_THAT(out, HasSubstr("  missing column arqest.numfab ("));
    // The actual type is given in PostgreSQL's own wording, "character varying(10)", and the
    // expected one as a plain "date".
    EXPECT_THAT(out, HasSubstr("  column arqpara.datmov is character varying(10), expected date\n"));
    EXPECT_THAT(out, HasSubstr("  missing table arqlibdescontos ("));
    EXPECT_THAT(out, HasSubstr("  missing sequence gerar_numdav\n"));
    EXPECT_THAT(out, HasSubstr("  missing column arqabastecidas.codecf (varchar(3))\n"));
    // These guard against false alarms from the changes that still serve.
    EXPECT_THAT(out, Not(HasSubstr("arqfec.numorc")));
    EXPECT_THAT(out, Not(HasSubstr("arqcli.codcli")));
    EXPECT_THAT(out, Not(HasSubstr("arqdavparcelas")));
    // The two databases are counted apart: four problems in the first and one, the dropped codecf,
    // in the second.
    EXPECT_THAT(out, ::testing::ContainsRegex("checked: 4 problem\\(s\\)\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("Front-end database [^\n]*checked: 1 problem\\(s\\)\n"));
}

TEST_F(SchemaCheckTest, AnUnreachableDatabaseFailsTheCheck) {
    // Only the name handed to the child changes; the real front-end database stays and is dropped
    // as usual.
    env_["NFCE_FE_DB"] = "no_such_database";
    std::string out;
    EXPECT_EQ(Run(out), 1) << out;
    EXPECT_THAT(out, HasSubstr("checked: complete"));  // the ERP database is still checked
    EXPECT_THAT(out, HasSubstr("Front-end database \"no_such_database\" on "));
    EXPECT_THAT(out, HasSubstr(": cannot check: "));

    // Empty values unset these variables in the child, so the program turns to its configuration
    // file. It looks beside its own copy, in a temporary directory where no such file was put.
    for (const char* key : {"NFCE_ERP_HOST", "NFCE_ERP_DB", "NFCE_FE_HOST", "NFCE_FE_DB"}) env_[key] = "";
    EXPECT_EQ(Run(out), 1) << out;
    EXPECT_THAT(out, HasSubstr("DOZADENFCE.INI not found"));
}

// An emitter whose CNPJ or state registration has wrong check digits is warned of: the authority
// would refuse its documents. The check still passes (the installation itself is complete).
TEST_F(SchemaCheckTest, TheEmittersCheckDigitsAreWarnedOf) {
    struct Case {
        const char* cgcemp;
        const char* insemp;
        std::vector<std::string> seen, notSeen;
    };
    const Case cases[] = {
        {"12.345.678/0001-95", "244.123.457.785", {"NFC-e emitter (ERP database): CNPJ and state registration with valid check digits\n"}, {"warning"}},
        {"12.345.678/0001-90", "244.123.457.785", {"  warning: the emitter's CNPJ '12.345.678/0001-90'"}, {"state registration '"}},
        {"12.345.678/0001-95", "244.123.456.789", {"  warning: the emitter's state registration '244.123.456.789'"}, {"CNPJ '"}},
    };
    env_["TZ"] = "America/Sao_Paulo";  // no warning of the host's zone among these
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cgcemp) + " " + c.insemp);
        dbs_.ExecErp("DELETE FROM arqemitentes; INSERT INTO arqemitentes (codemp, cgcemp, insemp, estemp) VALUES (0, '" +
                     std::string(c.cgcemp) + "', '" + c.insemp + "', 'SP')");
        std::string out;
        EXPECT_EQ(Run(out), 0) << out;
        for (const auto& s : c.seen) EXPECT_THAT(out, HasSubstr(s));
        for (const auto& s : c.notSeen) EXPECT_THAT(out, Not(HasSubstr(s)));
    }
}
