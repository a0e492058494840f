// A throw-away certificate authority made with the openssl command line in a temporary
// folder: a CA, a server certificate for 127.0.0.1/localhost and a client certificate.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace fq::net::testing {

using test::ReadFile;
using test::WriteFile;

class TestPki {
 public:
  // One authority per test binary: making keys is the slow part.
  static const TestPki& Get() {
    static TestPki pki;
    return pki;
  }

  std::string dir;
  std::string ca_cert, ca_key;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string other_ca_cert;  // an unrelated authority

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Runs a shell command in the folder; fails the test on a non-zero exit.
  void Run(const std::string& cmd) const {
    std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
    int rc = std::system(full.c_str());
    ASSERT_EQ(rc, 0) << full;
  }

 private:
  TestPki() {
    dir = temp_.path().string();
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.crt -days 2 -subj '/CN=FernQuill Test CA'");
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout other-ca.key -out other-ca.crt -days 2 -subj '/CN=Other CA'");
    WriteFile(Path("server.ext"),
              "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    WriteFile(Path("client.ext"), "extendedKeyUsage=clientAuth\n");
    for (const char* who : {"server", "client"}) {
      std::string w = who;
      Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + w +
          ".key -out " + w + ".csr -subj '/CN=" + w + "'");
      Run("openssl x509 -req -in " + w +
          ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
          "-extfile " +
          w + ".ext -out " + w + ".crt");
    }
    ca_cert = Path("ca.crt");
    ca_key = Path("ca.key");
    server_cert = Path("server.crt");
    server_key = Path("server.key");
    client_cert = Path("client.crt");
    client_key = Path("client.key");
    other_ca_cert = Path("other-ca.crt");
  }
  test::TempDir temp_{"fq-net-pki"};
};

}  // namespace fq::net::testing
