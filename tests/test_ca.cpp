/*
 * Drives the openssl command line through bash to build a small certificate chain. The constructor
 * leaves ca.key and ca.pem in the directory and Issue signs with them there, so the directory must
 * exist beforehand and outlast the pairs.
 */
#include "test_ca.h"

#include <stdexcept>

#include "process.h"

namespace {
void Run(const std::string& script) {
    Child c("/bin/bash", {"-ec", script}, {});
    if (c.Wait(std::chrono::seconds(60)) != 0) throw std::runtime_error("openssl failed: " + c.Output());
}
}  // namespace

TestCa::TestCa(const std::string& d) : dir(d), caFile(d + "/ca.pem") {
    Run("cd '" + dir +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 30 -subj '/CN=Test CA' 2>&1");
}

TestCa::Pair TestCa::Issue(const std::string& cn, int days) const {
    Run("cd '" + dir + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + cn +
        ".key' -out '" + cn + ".csr' -subj '/CN=" + cn +
        "' 2>&1 && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
        "keyUsage=digitalSignature\\nextendedKeyUsage=serverAuth\\n' > '" + cn +
        ".ext' && openssl x509 -req -in '" + cn + ".csr' -CA ca.pem -CAkey ca.key -CAcreateserial -out '" + cn +
        ".pem' -days " + std::to_string(days) + " -extfile '" + cn + ".ext' 2>&1");
    return {dir + "/" + cn + ".pem", dir + "/" + cn + ".key"};
}
