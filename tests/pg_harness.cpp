/*
 * Brings up one PostgreSQL cluster per process on first need and runs administrative SQL on it
 * over short-lived connections. AdminConnection asks TestCluster for the address, and the first
 * such call runs Start, which reads an address file or launches a cluster and then reads the file
 * that cluster wrote. TestDatabases builds on this: it copies two databases from the templates,
 * Register points the connection manager at them, and the destructor closes that manager before
 * dropping them.
 */
#include "pg_harness.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {
// Filled by Start under g_once, so code that gets it through TestCluster reads it without a lock.
PgCluster g_cluster;
std::string g_ownDir;  // a cluster this program started itself
std::once_flag g_once;

// Splits each line at its first '=', so a value may itself contain one. Values are taken as they
// stand, without trimming or unquoting; keys not listed here are ignored and absent ones keep the
// PgCluster defaults.
void ReadEnvFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "PGHOST") g_cluster.host = v;
        if (k == "PGPORT") g_cluster.port = std::stoi(v);
        if (k == "PGUSER") g_cluster.user = v;
    }
}

void StopOwnCluster() {
    // Empty when the address came from NFCE_TEST_PGENV: a cluster started elsewhere must not be
    // stopped here.
    if (g_ownDir.empty()) return;
    std::string cmd = fmt::format("'{}/scripts/pgcluster.sh' stop '{}' >/dev/null 2>&1", NFCE_SOURCE_DIR, g_ownDir);
    int rc = std::system(cmd.c_str());
    (void)rc;
    g_ownDir.clear();
}

void Start() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("NFCE_TEST_PGENV"); env && *env) {
        ReadEnvFile(env);
        return;
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/nfce-pgtest-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    g_ownDir = tmpl;
    // Registered before the start command, so the stop script also runs at exit when starting
    // fails halfway.
    std::atexit(StopOwnCluster);
    std::string cmd = fmt::format("'{}/scripts/pgcluster.sh' start '{}' >/dev/null", NFCE_SOURCE_DIR, g_ownDir);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not start the test cluster");
    ReadEnvFile(g_ownDir + "/env");
}

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};

std::unique_ptr<PGconn, ConnDeleter> AdminConnect(const std::string& database) {
    return std::unique_ptr<PGconn, ConnDeleter>(AdminConnection(database));
}

std::atomic<int> g_counter{0};
}  // namespace

PGconn* AdminConnection(const std::string& database) {
    const PgCluster& c = TestCluster();
    std::string port = std::to_string(c.port);
    const char* keys[] = {"host", "port", "user", "dbname", nullptr};
    const char* vals[] = {c.host.c_str(), port.c_str(), c.user.c_str(), database.c_str(), nullptr};
    // libpq hands back a connection object even when connecting fails. It must still be finished,
    // and its error text copied first because PQfinish frees it.
    PGconn* conn = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = std::string("admin connect: ") + PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error(message);
    }
    return conn;
}

const PgCluster& TestCluster() {
    // Other threads block here until Start has finished. If Start throws, the flag stays unset and
    // the next call tries again.
    std::call_once(g_once, Start);
    return g_cluster;
}

// Several statements in one string run as a single transaction unless they manage their own, so a
// failing one undoes those before it.
void AdminExec(const std::string& database, const std::string& sql) {
    auto conn = AdminConnect(database);
    PGresult* r = PQexec(conn.get(), sql.c_str());
    auto st = PQresultStatus(r);
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error("admin exec failed: " + err + " in: " + sql);
}

// Gives the first column of the first row as text; no rows and a NULL both come back as an empty
// string.
std::string AdminQueryValue(const std::string& database, const std::string& sql) {
    auto conn = AdminConnect(database);
    PGresult* r = PQexec(conn.get(), sql.c_str());
    std::string v;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) v = PQgetvalue(r, 0, 0);
    std::string err = PQresultErrorMessage(r);
    auto st = PQresultStatus(r);
    PQclear(r);
    if (st != PGRES_TUPLES_OK) throw std::runtime_error("admin query failed: " + err);
    return v;
}

TestDatabases::TestDatabases() {
    // The process id separates programs sharing a cluster and the counter separates objects within
    // one, as in T4321_1_ERP and T4321_2_ERP.
    int n = ++g_counter;
    erp_ = fmt::format("T{}_{}_ERP", ::getpid(), n);
    fe_ = fmt::format("T{}_{}_FE", ::getpid(), n);
    AdminExec("postgres", fmt::format("CREATE DATABASE \"{}\" TEMPLATE nfce_erp_tpl", erp_));
    AdminExec("postgres", fmt::format("CREATE DATABASE \"{}\" TEMPLATE nfce_fe_tpl", fe_));
}

TestDatabases::~TestDatabases() {
    db::ConnectionManager::Instance().Close();
    for (const auto& d : {erp_, fe_}) {
        // Caught for each database, because a destructor must not throw and the second drop should
        // be tried even if the first fails.
        try {
            AdminExec("postgres", fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", d));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

void TestDatabases::Register(const db::PoolOptions& options) const {
    auto& m = db::ConnectionManager::Instance();
    m.Close();
    m.SetOptions(options);
    const PgCluster& c = TestCluster();
    auto params = [&](const std::string& database) {
        return std::vector<std::string>{"DriverID=PG", "Database=" + database, "User_Name=" + c.user,
                                        "Password=", "Server=" + c.host, "Port=" + std::to_string(c.port)};
    };
    m.AddConnectionDef(db::kErp, "PG", params(erp_));
    m.AddConnectionDef(db::kFrontEnd, "PG", params(fe_));
    m.Open();
}

// Both arguments are pasted into the SQL as they are; an empty condition counts the whole table.
std::int64_t TestDatabases::CountErp(const std::string& table, const std::string& where) const {
    return std::stoll(AdminQueryValue(erp_, "SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
}

std::int64_t TestDatabases::CountFe(const std::string& table, const std::string& where) const {
    return std::stoll(AdminQueryValue(fe_, "SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
}
