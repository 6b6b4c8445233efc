#pragma once
// A running server with the real route table on a fresh pair of databases, and a client.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/http_server.h"
#include "api/read_pipeline.h"
#include "http_client.h"
#include "nfce_rules.h"
#include "pg_harness.h"
#include "process.h"
#include "server/config.h"
#include "server/regional.h"

class ApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (hash_.empty()) hash_ = HashApiPassword("pw");
        if (statusHash_.empty()) statusHash_ = HashApiPassword("tpw");
    }
    void SetUp() override {
        SetRegional(*RegionalFormat::ByName("pt-BR"));
        Settings = {};
        dbs_.Register({.enabled = true, .size = 4, .waitMs = 5000, .statementTimeoutMs = 10000});
        WebSettings ws;
        ws.apiUser = "app";
        ws.apiPasswordHash = hash_;
        ws.statusUser = "tecnico";
        ws.statusPasswordHash = statusHash_;
        ws.accessLog = false;
        Configure(ws);
        port_ = FreePort();
        server_ = CreateHttpHost(port_, ws, ApiRoutes(), 4);
        server_->Start();
    }
    void TearDown() override { server_->Stop(); }
    // A fixture's own settings for the server (a TLS port, say).
    virtual void Configure(WebSettings&) {}

    // Every NFC-e answered to a test passes the layout's schema and the authority's rules, and
    // keeps its emission and QR code from one print to the next.
    HttpResult Get(const std::string& path) {
        HttpClient c(port_);
        HttpResult r = c.Get(path, BasicHeader("app", "pw"));
        if (r.status == 200 && r.Header("content-type") == "application/xml") {
            const std::string from = " FROM arqemitentes LIMIT 1";
            const RegrasNFCe regras{AdminQueryValue(dbs_.Erp(), "SELECT COALESCE(codcsc, '')" + from),
                                    AdminQueryValue(dbs_.Erp(), "SELECT COALESCE(codcschomologacao, '')" + from)};
            EXPECT_EQ(impressoes_.Verificar(r.body, regras), "") << path << "\n" << r.body;
        }
        return r;
    }
    // A page of the technician's (the status page, a receipt) with the technician's credentials.
    HttpResult Page(const std::string& path) {
        HttpClient c(port_);
        return c.Get(path, BasicHeader("tecnico", "tpw"));
    }
    HttpResult Post(const std::string& path, const std::string& body) {
        HttpClient c(port_);
        return c.Request("POST", path, BasicHeader("app", "pw") + "Content-Type: application/json\r\n", body);
    }
    std::string Body(const std::string& path) { return Get(path).body; }
    // The answer to `path` once it comes from an event loop's batch, all of its `statements` read
    // there (a loop whose session is still opening hands the request to a worker); empty if none
    // did within two seconds.
    std::string BatchedBody(const std::string& path, std::uint64_t statements) {
        for (int i = 0; i < 100; ++i) {
            const auto sent = ReadPipeline::Totals().sent;
            HttpResult r = Get(path);
            if (ReadPipeline::Totals().sent - sent == statements) return r.body;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    static inline std::string hash_, statusHash_;
    ImpressoesNFCe impressoes_;
    TestDatabases dbs_;
    int port_ = 0;
    std::unique_ptr<HttpHost> server_;
};
