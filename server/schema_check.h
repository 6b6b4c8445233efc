#pragma once
// What the server expects of the two databases, and the check of an installation against it.
//
// The expectation is read from the schema scripts of the project (db/erp.sql and db/fe.sql,
// built into the program): they hold exactly the tables, columns and sequences this server reads
// and writes, and every test runs against them, so a statement that names anything they lack
// fails the tests. Keys and indexes there are not required of an installation.
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace db {
class Connection;
}

namespace schema {

// The kind of value a column holds, as far as the server cares.
enum class Kind { Text, Integer, Decimal, Date, Timestamp, Time, Boolean, Bytes, Other };

struct Column {
    std::string name;  // folded to lower case unless quoted
    std::string type;  // as declared, lower case: "numeric(15,4)", "char(3)"
    Kind kind = Kind::Other;
};
struct Table {
    std::string name;
    std::vector<Column> columns;
};
struct Expected {
    std::vector<Table> tables;
    std::vector<std::string> sequences;
};

// The tables (with their columns) and sequences that a schema script creates: CREATE TABLE,
// ALTER TABLE ... ADD/DROP COLUMN and CREATE SEQUENCE; everything else is ignored.
Expected ParseSchema(std::string_view sql);

// The kind of a declared type name ("character varying(20)", "int4", "timestamp with time zone").
Kind KindOfType(std::string_view type);
// Whether a column declared as `actual` serves where the server expects `expected`: the same
// kind, or an integer kept in a decimal column, or a date kept in a timestamp column.
bool Usable(Kind expected, Kind actual);

// The scripts built into the program.
std::string_view ErpSchemaSql();
std::string_view FrontEndSchemaSql();

struct Problem {
    std::string text;  // "missing column arqfec.numctrnfce (integer)"
};
struct Report {
    std::string serverVersion;  // of the database server
    std::size_t tables = 0, columns = 0, sequences = 0;  // checked
    std::vector<Problem> problems;
};

// A table of the server's own on the front end's database (created at start-up when absent):
// the check tells whether it is there and usable, or can be created.
struct OwnTable {
    std::string what;   // how the check's line names it: "Fill journal"
    std::string table;
    std::string ddl;    // what an owner runs to create it, printed when the server may not
    std::function<std::string()> state;  // what follows "present, " on the line; none: nothing
};

// A check that only warns (the emitter's check digits): it prints its own line and never fails
// the check.
using Advisory = std::function<void(std::ostream&)>;

// Compares what the connection's database has (tables as the search path finds them, as the
// server's unqualified statements do) with what is expected.
Report Check(db::Connection& c, const Expected& expected);

}  // namespace schema

// `dozadenfce --check`: loads the configuration as start-up does, checks both databases and the
// server's own tables (`ownTables`, which the program's composition names) and prints each
// problem, then runs the `advisories`; 0 when all is complete, 1 when something is missing or a
// database cannot be reached.
int RunSchemaCheck(std::ostream& out, std::span<const schema::OwnTable> ownTables,
                   std::span<const schema::Advisory> advisories);
