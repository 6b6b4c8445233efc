#pragma once
// A certificate authority of a test's own (openssl on the command line): the CA's certificate,
// and server certificates it signs for 127.0.0.1 and localhost.
#include <string>

struct TestCa {
    explicit TestCa(const std::string& dir);  // makes the CA in `dir`
    struct Pair {
        std::string cert, key;  // PEM files
    };
    // A server certificate named `cn` (its files "<cn>.pem" and "<cn>.key"), valid for `days`.
    Pair Issue(const std::string& cn, int days = 10) const;
    std::string dir, caFile;
};
