#pragma once
// A server fixture with a TLS port beside its plain one: a CA of the suite's own and a
// certificate for localhost, made when the suite starts and removed when it ends.
#include <filesystem>
#include <memory>
#include <string>

#include "api/web_module.h"
#include "process.h"
#include "test_ca.h"

template <class Base>
class WithTlsPort : public Base {
protected:
    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        caDir_ = MakeTempDir();
        ca_ = std::make_unique<TestCa>(caDir_);
        pair_ = ca_->Issue("localhost");
    }
    static void TearDownTestSuite() {
        ca_.reset();
        std::filesystem::remove_all(caDir_);
    }
    void Configure(WebSettings& ws) override {
        tlsPort_ = FreePort();
        ws.tlsPort = tlsPort_;
        ws.tlsCertFile = pair_.cert;
        ws.tlsKeyFile = pair_.key;
    }

    int tlsPort_ = 0;
    static inline std::string caDir_;
    static inline std::unique_ptr<TestCa> ca_;
    static inline TestCa::Pair pair_;
};
