#pragma once
// One pair of databases and one running server for a whole suite of fault walks (a fresh pair
// per test costs seconds, and a walk has hundreds of steps: each step works under keys of its
// own instead), with a connection per database kept open for the checks that follow every step.
#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "api/http_server.h"
#include "fault_walk.h"
#include "http_client.h"
#include "pg_harness.h"
#include "process.h"
#include "server/config.h"
#include "server/regional.h"

// A connection of the test's own (not through the server's pool, and not counted by the fault
// switch), kept open for the suite.
class CheckConnection {
public:
    explicit CheckConnection(const std::string& database) : conn_(AdminConnection(database)) {}
    ~CheckConnection() { PQfinish(conn_); }
    CheckConnection(const CheckConnection&) = delete;
    CheckConnection& operator=(const CheckConnection&) = delete;

    void Exec(const std::string& sql) { Run(sql); }
    // The first column of the first row ("" when there is none).
    std::string Value(const std::string& sql) { return Run(sql); }
    std::int64_t Count(const std::string& table, const std::string& where = "") {
        return std::stoll(Run("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
    }

private:
    std::string Run(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const ExecStatusType st = PQresultStatus(r);
        std::string v;
        if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) v = PQgetvalue(r, 0, 0);
        const std::string err = PQresultErrorMessage(r);
        PQclear(r);
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) throw std::runtime_error(err + " in: " + sql);
        return v;
    }
    PGconn* conn_ = nullptr;
};

class FaultSuite : public ::testing::Test {
protected:
    // Creates the suite's databases with what the seeds insert and starts the server on them.
    static void StartSuite(const std::string& erpSeed, const std::string& feSeed = "") {
        SetRegional(*RegionalFormat::ByName("pt-BR"));
        Settings = {};
        dbs_ = std::make_unique<TestDatabases>();
        dbs_->Register({.enabled = true, .size = 4, .waitMs = 5000, .statementTimeoutMs = 10000});
        erp_ = std::make_unique<CheckConnection>(dbs_->Erp());
        fe_ = std::make_unique<CheckConnection>(dbs_->Fe());
        if (!erpSeed.empty()) erp_->Exec(erpSeed);
        if (!feSeed.empty()) fe_->Exec(feSeed);
        WebSettings ws;
        ws.apiUser = "app";
        static const std::string hash = HashApiPassword("pw");  // slow on purpose: once a run
        ws.apiPasswordHash = hash;
        ws.accessLog = false;
        port_ = FreePort();
        server_ = CreateHttpHost(port_, ws, ApiRoutes(), 4);
        server_->Start();
    }
    static void TearDownTestSuite() {
        db::faults::Disarm();
        if (server_) server_->Stop();
        server_.reset();
        erp_.reset();
        fe_.reset();
        dbs_.reset();
    }
    void SetUp() override {
        SetRegional(*RegionalFormat::ByName("pt-BR"));
        ASSERT_TRUE(server_) << "the suite did not start";
    }

    static HttpResult Get(const std::string& path) {
        HttpClient c(port_);
        return c.Get(path, BasicHeader("app", "pw"));
    }
    static HttpResult Post(const std::string& path, const std::string& body) {
        HttpClient c(port_);
        return c.Request("POST", path, BasicHeader("app", "pw") + "Content-Type: application/json\r\n", body);
    }

    // A range of keys of its own for each walk of the suite (a walk's keys stay below 1000).
    static int NewKeys() { return 1000 * ++walks_; }

    static CheckConnection& Erp() { return *erp_; }
    static CheckConnection& Fe() { return *fe_; }

    static inline std::unique_ptr<TestDatabases> dbs_;
    static inline std::unique_ptr<CheckConnection> erp_, fe_;
    static inline int port_ = 0;
    static inline int walks_ = 0;
    static inline std::unique_ptr<HttpHost> server_;
};

// A step's answer in a failure message.
inline std::string Shown(const HttpResult& r) { return fmt::format("{} {}", r.status, r.body); }
