#pragma once
// The throwaway PostgreSQL cluster of the tests. `make test` starts one cluster for the run and
// names it in NFCE_TEST_PGENV; a test program started alone starts (and removes) its own.
// Each test takes a fresh pair of databases copied from the schema templates.
#include <cstdint>
#include <string>

#include "server/db.h"

struct PgCluster {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string user = "postgres";
};
const PgCluster& TestCluster();

// A connection to a database of the cluster as the superuser, for the caller to PQfinish; throws
// when it cannot be made.
PGconn* AdminConnection(const std::string& database);
// Runs SQL on a database of the cluster as the superuser; throws on failure.
void AdminExec(const std::string& database, const std::string& sql);
std::string AdminQueryValue(const std::string& database, const std::string& sql);

class TestDatabases {
public:
    TestDatabases();
    ~TestDatabases();
    TestDatabases(const TestDatabases&) = delete;
    TestDatabases& operator=(const TestDatabases&) = delete;

    const std::string& Erp() const { return erp_; }
    const std::string& Fe() const { return fe_; }
    // Points the two connection definitions at these databases.
    void Register(const db::PoolOptions& options = {}) const;
    void ExecErp(const std::string& sql) const { AdminExec(erp_, sql); }
    void ExecFe(const std::string& sql) const { AdminExec(fe_, sql); }
    std::int64_t CountErp(const std::string& table, const std::string& where = "") const;
    std::int64_t CountFe(const std::string& table, const std::string& where = "") const;

private:
    std::string erp_, fe_;
};
