/*
 * Compares the tables, columns and sequences declared in two SQL scripts with what the live
 * databases hold, then prints the findings and gives an exit status. A script is cut into tokens,
 * ParseSchema turns them into an Expected, and Check looks those names up in the catalog and
 * returns a Report of problems. Both sides pass their types through KindOfType, so a different
 * spelling or length of a type is no problem, only a different kind. RunSchemaCheck loads the
 * settings and registers the connection definitions before it opens a connection. After that a
 * failed step is printed and remembered while the remaining steps still run.
 */
#include "server/schema_check.h"
#include "server/tls.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "server/config.h"
#include "server/datetime.h"
#include "server/db.h"
#include "server/error.h"
#include "server/text.h"

namespace schema {
namespace {

// ---- a small tokenizer for the DDL of the schema scripts -------------------------------------
struct Token {
    std::string text;  // identifiers and keywords folded to lower case unless quoted
    // Set for double-quoted names only. A string literal has it false but keeps its single quotes
    // in the text, so 'table' cannot match the keyword table.
    bool quoted = false;
    // A quoted name never matches, so a column called "primary" is not taken for a constraint. The
    // word must be given in lower case, as unquoted text is folded.
    bool Is(std::string_view word) const { return !quoted && text == word; }
};

// The statements of a script as token lists: comments dropped, strings kept as one token,
// split at the semicolons outside parentheses.
std::vector<std::vector<Token>> Statements(std::string_view sql) {
    // Starts with one empty list so that push always has a back() to add to; a list still empty at
    // the end is dropped.
    std::vector<std::vector<Token>> out(1);
    std::size_t i = 0;
    const std::size_t n = sql.size();
    auto push = [&](std::string text, bool quoted = false) { out.back().push_back({std::move(text), quoted}); };
    while (i < n) {
        char ch = sql[i];
        if (ch == '-' && i + 1 < n && sql[i + 1] == '-') {
            while (i < n && sql[i] != '\n') ++i;
        } else if (ch == '/' && i + 1 < n && sql[i + 1] == '*') {
            // A block comment that is never closed swallows the rest of the script.
            auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? n : end + 2;
        } else if (ch == '\'' || ch == '"') {
            std::string text;
            ++i;
            while (i < n) {
                // A doubled quote stands for one: from 'it''s' the loop gathers it's and goes on,
                // and only the single quote after the s ends the token.
                if (sql[i] == ch) {
                    if (i + 1 < n && sql[i + 1] == ch) {
                        text += ch;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += sql[i++];
            }
            // The literal gets its single quotes back to stay distinct from a word; a quoted name
            // loses its double quotes and carries the flag instead.
            push(ch == '"' ? text : "'" + text + "'", ch == '"');
        } else if (std::isspace(static_cast<unsigned char>(ch))) {
            ++i;
        } else if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$') {
            std::size_t start = i;
            // The dot counts as part of a word, so public.arqfec arrives as one token for
            // Unqualified to split.
            while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '$' ||
                             sql[i] == '.'))
                ++i;
            push(ToLower(sql.substr(start, i - start)));
        } else if (ch == ';') {
            // Semicolons in literals, quoted names and comments were consumed by the branches
            // above. An empty list is reused, so ";;" adds no empty statement.
            if (!out.back().empty()) out.emplace_back();
            ++i;
        } else {
            // Parentheses, commas and brackets each become a token of their own, which Elements
            // and ColumnFrom rely on.
            push(std::string(1, ch));
            ++i;
        }
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

// Drops a schema qualifier: "public.arqfec" -> "arqfec".
std::string Unqualified(const Token& t) {
    // A dot inside a quoted name belongs to the name, so the text is returned whole.
    if (t.quoted) return t.text;
    auto dot = t.text.rfind('.');
    return dot == std::string::npos ? t.text : t.text.substr(dot + 1);
}

// Tells where a column's type ends. ParseSchema also uses it to tell ADD PRIMARY KEY or ADD
// CONSTRAINT from the addition of a column.
bool IsConstraintWord(const Token& t) {
    for (std::string_view w : {"not", "null", "default", "primary", "unique", "check", "references", "constraint",
                               "collate", "generated"})
        if (t.Is(w)) return true;
    return false;
}

// A column definition from its tokens: name, then the type up to the first constraint word.
Column ColumnFrom(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
    // Needs from < to, with `to` exclusive. What follows the type, such as NOT NULL or a default,
    // is not kept.
    Column c;
    c.name = tokens[from].text;
    std::string type;
    for (std::size_t k = from + 1; k < to && !IsConstraintWord(tokens[k]); ++k) {
        const std::string& t = tokens[k].text;
        // Rebuilds the type as it is usually written: the tokens numeric ( 15 , 4 ) give
        // "numeric(15,4)", while "with" after a closing parenthesis gets its blank, as in
        // "timestamp(3) with time zone".
        bool glue = type.empty() || t == "(" || t == ")" || t == "," || type.back() == '(' || type.back() == ',' ||
                    t == "[" || t == "]";
        if (!glue) type += ' ';
        type += t;
    }
    c.type = type;
    c.kind = KindOfType(type);
    return c;
}

// Splits tokens[from, to) at the commas outside parentheses.
std::vector<std::pair<std::size_t, std::size_t>> Elements(const std::vector<Token>& tokens, std::size_t from,
                                                          std::size_t to) {
    // The ranges are half-open token indexes. In "id integer, price numeric(15,4)" the first comma
    // is at depth 0 and splits; the second is at depth 1 and stays inside the price element.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    int depth = 0;
    std::size_t start = from;
    for (std::size_t k = from; k < to; ++k) {
        const Token& t = tokens[k];
        if (!t.quoted && t.text == "(") ++depth;
        if (!t.quoted && t.text == ")") --depth;
        if (depth == 0 && !t.quoted && t.text == ",") {
            // An element without tokens is dropped, so callers may read tokens[from] of each
            // range.
            if (k > start) out.emplace_back(start, k);
            start = k + 1;
        }
    }
    if (to > start) out.emplace_back(start, to);
    return out;
}

// Returns the index after the three words, or k unchanged when they are not all there.
std::size_t SkipIfNotExists(const std::vector<Token>& s, std::size_t k) {
    if (k + 2 < s.size() && s[k].Is("if") && s[k + 1].Is("not") && s[k + 2].Is("exists")) return k + 3;
    return k;
}

}  // namespace

// Takes both a type as a script declares it and a catalog name such as int4 or bpchar, so the map
// holds both spellings. The serial types count as Integer because PostgreSQL stores such columns
// as plain integers.
Kind KindOfType(std::string_view declared) {
    std::string t = ToLower(Trim(declared));
    if (auto p = t.find('('); p != std::string::npos) {
        // "numeric(15,4)" -> "numeric"; "timestamp(3) with time zone" -> "timestamp with time zone"
        auto close = t.find(')', p);
        t = Trim(t.substr(0, p) + (close == std::string::npos ? "" : t.substr(close + 1)));
    }
    // Tested after the parentheses are cut, so "numeric(15,4)[]" is caught as "numeric[]". The
    // catalog names array types with a leading underscore, as in _int4, which has no entry below
    // and gives Other too.
    if (!t.empty() && t.back() == ']') return Kind::Other;  // arrays
    static const std::map<std::string, Kind, std::less<>> kKinds = {
        {"char", Kind::Text}, {"character", Kind::Text}, {"varchar", Kind::Text}, {"character varying", Kind::Text},
        {"text", Kind::Text}, {"bpchar", Kind::Text}, {"name", Kind::Text}, {"citext", Kind::Text},
        {"smallint", Kind::Integer}, {"integer", Kind::Integer}, {"int", Kind::Integer}, {"int2", Kind::Integer},
        {"int4", Kind::Integer}, {"int8", Kind::Integer}, {"bigint", Kind::Integer}, {"serial", Kind::Integer},
        {"serial4", Kind::Integer}, {"bigserial", Kind::Integer}, {"serial8", Kind::Integer},
        {"smallserial", Kind::Integer}, {"numeric", Kind::Decimal}, {"decimal", Kind::Decimal},
        {"real", Kind::Decimal}, {"float4", Kind::Decimal}, {"float8", Kind::Decimal}, {"float", Kind::Decimal},
        {"double precision", Kind::Decimal}, {"money", Kind::Decimal}, {"date", Kind::Date},
        {"timestamp", Kind::Timestamp}, {"timestamp without time zone", Kind::Timestamp},
        {"timestamp with time zone", Kind::Timestamp}, {"timestamptz", Kind::Timestamp}, {"time", Kind::Time},
        {"time without time zone", Kind::Time}, {"time with time zone", Kind::Time}, {"timetz", Kind::Time},
        {"boolean", Kind::Boolean}, {"bool", Kind::Boolean}, {"bytea", Kind::Bytes},
    };
    auto it = kKinds.find(t);
    return it == kKinds.end() ? Kind::Other : it->second;
}

// The order of the arguments matters. A numeric column can stand in for an expected integer and a
// timestamp for a date, but not the reverse, where decimals or the time of day would be lost. A
// known expected kind against an actual Other is a mismatch.
bool Usable(Kind expected, Kind actual) {
    if (expected == actual) return true;
    if (expected == Kind::Integer && actual == Kind::Decimal) return true;
    if (expected == Kind::Date && actual == Kind::Timestamp) return true;
    return expected == Kind::Other;  // nothing the check knows how to judge
}

// Applies the statements in script order, so the result is the state after the last one.
// Statements other than CREATE TABLE, CREATE SEQUENCE and ALTER TABLE leave no trace.
Expected ParseSchema(std::string_view sql) {
    Expected e;
    // The pointer leads into e.tables and is valid only until a table is added, so it is looked up
    // anew for each statement.
    auto table = [&](const std::string& name) -> Table* {
        for (auto& t : e.tables)
            if (t.name == name) return &t;
        return nullptr;
    };
    for (const auto& s : Statements(sql)) {
        // Also keeps s[k + 1] in range in the ALTER test below.
        if (s.size() < 3) continue;
        std::size_t k = 0;
        if (s[k].Is("create")) {
            ++k;
            while (k < s.size() && (s[k].Is("unlogged") || s[k].Is("temp") || s[k].Is("temporary"))) ++k;
            if (k < s.size() && s[k].Is("sequence")) {
                k = SkipIfNotExists(s, k + 1);
                if (k < s.size()) e.sequences.push_back(Unqualified(s[k]));
                continue;
            }
            if (k >= s.size() || !s[k].Is("table")) continue;
            k = SkipIfNotExists(s, k + 1);
            // Without a parenthesis right after the name, as in CREATE TABLE x AS SELECT, there is
            // no column list to read and the table is not expected.
            if (k + 1 >= s.size() || s[k + 1].text != "(") continue;
            Table t{Unqualified(s[k]), {}};
            // The element list runs to the parenthesis that closes the first one.
            std::size_t open = k + 1, close = open;
            // If the first parenthesis is never closed, close stays equal to open, Elements gets
            // an empty range and the table ends up without columns.
            int depth = 0;
            for (std::size_t j = open; j < s.size(); ++j) {
                if (!s[j].quoted && s[j].text == "(") ++depth;
                if (!s[j].quoted && s[j].text == ")" && --depth == 0) {
                    close = j;
                    break;
                }
            }
            for (auto [from, to] : Elements(s, open + 1, close)) {
                const Token& first = s[from];
                bool constraint = false;
                // These words open a table constraint or a LIKE clause, not a column. A quoted
                // name is still read as a column, since Is rejects quoted tokens.
                for (std::string_view w : {"constraint", "primary", "unique", "check", "foreign", "exclude", "like"})
                    if (first.Is(w)) constraint = true;
                if (!constraint && to > from + 1) t.columns.push_back(ColumnFrom(s, from, to));
            }
            // A second CREATE of the same name replaces the first whole, including columns an
            // ALTER had added in between.
            if (Table* existing = table(t.name)) *existing = std::move(t);
            else e.tables.push_back(std::move(t));
        } else if (s[k].Is("alter") && s[k + 1].Is("table")) {
            k += 2;
            if (k + 1 < s.size() && s[k].Is("if") && s[k + 1].Is("exists")) k += 2;
            if (k < s.size() && s[k].Is("only")) ++k;
            if (k >= s.size()) continue;
            Table* t = table(Unqualified(s[k]));
            // An ALTER of a table the script has not created so far is ignored.
            if (!t) continue;
            // One ALTER TABLE may hold several actions: "ADD a integer, DROP COLUMN b" gives two
            // ranges, handled in order.
            for (auto [from, to] : Elements(s, k + 1, s.size())) {
                std::size_t j = from;
                if (j < to && s[j].Is("add")) {
                    ++j;
                    if (j < to && s[j].Is("column")) ++j;
                    j = SkipIfNotExists(s, j);
                    if (j + 1 < to && !IsConstraintWord(s[j]) && !s[j].Is("foreign")) {
                        Column c = ColumnFrom(s, j, to);
                        // Adding a column that is already known replaces it, so a name is never
                        // listed twice through ALTER.
                        std::erase_if(t->columns, [&](const Column& x) { return x.name == c.name; });
                        t->columns.push_back(std::move(c));
                    }
                } else if (j < to && s[j].Is("drop")) {
                    ++j;
                    if (j < to && s[j].Is("column")) ++j;
                    if (j + 1 < to && s[j].Is("if") && s[j + 1].Is("exists")) j += 2;
                    if (j < to) std::erase_if(t->columns, [&](const Column& x) { return x.name == s[j].text; });
                }
            }
        }
    }
    return e;
}

// One way only: tables and columns the database has beyond the expected ones are not reported, nor
// are differences in length, nullability or keys. A database error is not caught here but leaves
// to the caller.
Report Check(db::Connection& c, const Expected& expected) {
    Report r;
    r.serverVersion = c.Open("SELECT current_setting('server_version')").FieldAt(0).AsString();

    // Every expected table as the search path resolves it, with its columns and their base types.
    std::string names = "{";
    // Builds a PostgreSQL array literal to pass all names as one parameter: caixa and arqfec give
    // {"caixa","arqfec"}. A size above 1 means a name already follows the brace, so a comma is
    // due.
    for (const auto& t : expected.tables) {
        if (names.size() > 1) names += ',';
        names += '"' + t.name + '"';
    }
    names += '}';
    db::Query q(c);
    // The left joins keep a row for a name that resolves to nothing (relkind null) and for a table
    // without columns (attname null). quote_ident preserves the case of the name, and to_regclass
    // yields null for an unknown one instead of an error. For a domain, typname is that of its
    // base type, so the domain is judged by what it holds.
    q.Sql("SELECT w.name, c.relkind::text AS relkind, a.attname, "
          "format_type(a.atttypid, a.atttypmod) AS declared, bt.typname "
          "FROM unnest(CAST(:names AS text[])) AS w(name) "
          "LEFT JOIN pg_class c ON c.oid = to_regclass(quote_ident(w.name)) "
          "LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
          "LEFT JOIN pg_type t ON t.oid = a.atttypid "
          "LEFT JOIN pg_type bt ON bt.oid = CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END");
    q.SetText("names", names);
    // The declared text serves the message; the kind, taken from the base type, decides.
    struct Found {
        std::string declared;
        Kind kind;
    };
    std::map<std::string, std::map<std::string, Found>> found;  // table -> column -> type
    // Kept apart from `found` because a table without columns exists but has no entry there; it
    // must be reported by its missing columns, not as a missing table.
    std::set<std::string> present;
    db::ResultSet& rs = q.Open();
    for (rs.First(); !rs.Eof(); rs.Next()) {
        if (rs.FieldByName("relkind").IsNull()) continue;
        const std::string table = rs.FieldByName("name").AsString();
        present.insert(table);
        if (rs.FieldByName("attname").IsNull()) continue;
        found[table][rs.FieldByName("attname").AsString()] = {rs.FieldByName("declared").AsString(),
                                                             KindOfType(rs.FieldByName("typname").AsString())};
    }
    for (const auto& t : expected.tables) {
        ++r.tables;
        if (!present.count(t.name)) {
            r.problems.push_back({fmt::format("missing table {} ({} columns)", t.name, t.columns.size())});
            // A missing table is one problem; its columns are neither listed nor added to
            // r.columns.
            continue;
        }
        // For a present table without columns operator[] creates an empty map, and each expected
        // column is then reported missing.
        const auto& cols = found[t.name];
        for (const auto& col : t.columns) {
            ++r.columns;
            auto it = cols.find(col.name);
            if (it == cols.end()) {
                r.problems.push_back({fmt::format("missing column {}.{} ({})", t.name, col.name, col.type)});
            } else if (!Usable(col.kind, it->second.kind)) {
                r.problems.push_back({fmt::format("column {}.{} is {}, expected {}", t.name, col.name,
                                                  it->second.declared, col.type)});
            }
        }
    }
    for (const auto& seq : expected.sequences) {
        ++r.sequences;
        db::Query s(c);
        // The relkind test keeps a table or view of the same name from passing as the sequence.
        s.Sql("SELECT 1 FROM pg_class WHERE oid = to_regclass(quote_ident(:name)) AND relkind = 'S'");
        s.SetText("name", seq);
        if (s.Open().IsEmpty()) r.problems.push_back({fmt::format("missing sequence {}", seq)});
    }
    return r;
}

}  // namespace schema

namespace {
// One of the server's own tables on the front end's database: there and usable, or creatable at
// start-up.
bool CheckOwnTable(std::ostream& out, const schema::OwnTable& own) {
    const std::string& what = own.what;
    const std::string& table = own.table;
    try {
        db::Connection c(db::kFrontEnd);
        db::Query q(c);
        // One query fetches all that the outcomes below need. The CASE asks for table privileges
        // only when the table exists, so an absent one gives false for canuse.
        q.Sql("SELECT to_regclass(:t) IS NOT NULL AS present, current_user AS who, current_schema() AS sch, "
              "has_schema_privilege(current_schema(), 'CREATE') AS cancreate, "
              "CASE WHEN to_regclass(:t) IS NULL THEN false ELSE "
              "has_table_privilege(CAST(to_regclass(:t) AS oid), 'SELECT, INSERT, DELETE') END AS canuse");
        q.SetText("t", table);
        db::ResultSet& rs = q.Open();
        const std::string who = rs.FieldByName("who").AsString(), sch = rs.FieldByName("sch").AsString();
        if (rs.FieldByName("present").AsBoolean()) {
            if (!rs.FieldByName("canuse").AsBoolean()) {
                out << fmt::format("{} {} (the server's own table, front-end database): present, but {} "
                                   "lacks SELECT, INSERT or DELETE on it\n", what, table, who);
                return false;
            }
            // The state callback is optional; when set, its text is added to the line and does not
            // affect the result.
            if (!own.state) {
                out << fmt::format("{} {} (the server's own table, front-end database): present\n", what, table);
                return true;
            }
            out << fmt::format("{} {} (the server's own table, front-end database): present, {}\n", what, table,
                               own.state());
            return true;
        }
        // An absent table passes if the user may create it in the current schema, since start-up
        // will do so.
        if (rs.FieldByName("cancreate").AsBoolean()) {
            out << fmt::format("{} {} (the server's own table, front-end database): absent; the server "
                               "creates it in schema {} at start-up\n", what, table, sch);
            return true;
        }
        out << fmt::format("{} {} (the server's own table, front-end database): absent, and {} has no "
                           "CREATE on schema {}: grant it, or create the table as its owner with\n  {};\n", what, table,
                           who, sch, own.ddl);
        return false;
    } catch (const std::exception& e) {
        // Even a failed connection ends as a printed line and false, so the caller can go on to
        // the next table.
        out << what << " " << table << ": cannot check: " << e.what() << "\n";
        return false;
    }
}
}  // namespace

namespace {
// The TLS port's certificate and key, when one is configured.
bool CheckTls(std::ostream& out) {
    // Port 0 means no TLS listener: the check passes and prints nothing.
    if (Settings.httpsPort == 0) return true;
    std::string warning;
    // An empty result means the pair is usable; the warning is filled separately and does not fail
    // the check.
    const std::string problem = tls::CheckPair(Settings.tlsCertFile, Settings.tlsKeyFile, warning);
    if (!problem.empty()) {
        out << "TLS port " << Settings.httpsPort << ": " << problem << "\n";
        return false;
    }
    out << "TLS port " << Settings.httpsPort << ": certificate " << Settings.tlsCertFile << " and key "
        << Settings.tlsKeyFile << " belong together and are valid\n";
    if (!warning.empty()) out << "  warning: " << warning << "\n";
    return true;
}
}  // namespace

// Returns 0 when every check passed and 1 otherwise, also when there is no configuration at all.
int RunSchemaCheck(std::ostream& out, std::span<const schema::OwnTable> ownTables,
                   std::span<const schema::Advisory> advisories) {
    const std::string path = ConfigFilePath();
    const bool haveFile = ::access(path.c_str(), F_OK) == 0;
    if (haveFile) LoadConfiguration(path);
    const bool fromEnvironment = ApplyEnvironment();
    ApplyCredentials();
    // A missing file alone is no failure; it is enough that ApplyEnvironment reports the settings
    // as given.
    if (!fromEnvironment && !haveFile) {
        out << "DOZADENFCE.INI not found (" << path
            << ") and NFCE_ERP_HOST, NFCE_ERP_DB, NFCE_FE_HOST, NFCE_FE_DB not all set: nothing to check\n";
        return 1;
    }
    bool ok = true;
    try {
        CheckSettings();
    } catch (const std::exception& e) {
        // Invalid settings fail the run but do not end it, so the same run still shows the state
        // of the databases.
        out << e.what() << "\n";
        ok = false;
    }
    // Has to come before the first Connection, which takes its session from one of these
    // definitions.
    db::RegisterConnectionDefinitions();
    struct Target {
        const char* label;
        const char* definition;
        // host and database refer to the global settings, not to copies, and are read after the
        // file and the environment have been applied.
        const std::string& host;
        const std::string& database;
        std::string_view sql;
    };
    const Target targets[] = {
        {"ERP database", db::kErp, ConfiguracaoConexao.HostServer, ConfiguracaoConexao.DataBaseServer,
         schema::ErpSchemaSql()},
        {"Front-end database", db::kFrontEnd, ConfiguracaoConexao.HostDBBexlor, ConfiguracaoConexao.DataBaseDBBexlor,
         schema::FrontEndSchemaSql()},
    };
    for (const auto& t : targets) {
        const std::string where = fmt::format("{} \"{}\" on {}:{}", t.label, t.database, t.host, Settings.dbPort);
        // Each database has its own try, so an unreachable ERP database does not keep the
        // front-end one from being checked.
        try {
            db::Connection c(t.definition);
            schema::Report r = schema::Check(c, schema::ParseSchema(t.sql));
            // With several hosts, the one that took the session (the writable one).
            out << fmt::format("{} (PostgreSQL {}, on {}): {} tables, {} columns, {} sequences checked: {}\n", where,
                               r.serverVersion, c.Server(), r.tables, r.columns, r.sequences,
                               r.problems.empty() ? std::string("complete")
                                                  : fmt::format("{} problem(s)", r.problems.size()));
            for (const auto& p : r.problems) out << "  " << p.text << "\n";
            ok = ok && r.problems.empty();
        } catch (const std::exception& e) {
            out << where << ": cannot check: " << e.what() << "\n";
            ok = false;
        }
    }
    // The call stands to the left of && so that it runs even when ok is already false; the other
    // way round, the first failure would silence the later checks. The TLS line below does the
    // same.
    for (const schema::OwnTable& own : ownTables) ok = CheckOwnTable(out, own) && ok;
    ok = CheckTls(out) && ok;
    // Advisories only print; they return nothing that could change the exit status.
    for (const schema::Advisory& advise : advisories) advise(out);
    // The zone the documents' times are written in: told, and warned of when UTC (not a failure).
    const FusoHorario fuso = FusoHorarioEmUso();
    out << "Time zone: " << fuso.nome << " (UTC" << fuso.deslocamento << " now)\n";
    if (const std::string aviso = AvisoFusoHorario(fuso); !aviso.empty()) out << "  warning: " << aviso << "\n";
    out << std::flush;
    // The connections above are local to their blocks, so their sessions have been given back or
    // closed before the manager closes.
    db::ConnectionManager::Instance().Close();
    return ok ? 0 : 1;
}
