#include "fq/net/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "net/test_pki.h"
#include "support/capture_logger.h"

// Settings records are written with designated initializers, naming only what a case sets.

namespace fq::net {
namespace {

using test::WriteFile;
using ::testing::HasSubstr;
using testing::TestPki;

TEST(LoadTLSConfig, VersionBoundsTakeOnlyExactTexts) {
  struct Case {
    std::string min, max;
    TlsVersion want_min, want_max;
  };
  const Case cases[] = {
      {"", "", TlsVersion::kTls12, TlsVersion::kTls13},
      {"TLSv1_3", "", TlsVersion::kTls13, TlsVersion::kTls13},
      {"tlsv1_3", "", TlsVersion::kTls12, TlsVersion::kTls13},
      {"TLSv1.3", "", TlsVersion::kTls12, TlsVersion::kTls13},
      {"TLSv1_0", "TLSv1_1", TlsVersion::kTls10, TlsVersion::kTls11},
      // The bounds are not checked against each other.
      {"TLSv1_3", "TLSv1_2", TlsVersion::kTls13, TlsVersion::kTls12},
      {" TLSv1_2", "TLSv1_2 ", TlsVersion::kTls12, TlsVersion::kTls13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min + "|" + c.max);
    auto config = LoadTLSConfig({.MinVersion = c.min, .MaxVersion = c.max});
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(TlsVersionName(config->min_version), TlsVersionName(c.want_min));
    EXPECT_EQ(TlsVersionName(config->max_version), TlsVersionName(c.want_max));
  }
}

TEST(LoadTLSConfig, ClientAuthTypeIsNormalised) {
  struct Case {
    std::string text;
    ClientAuthType want;
  };
  const Case cases[] = {
      {"", ClientAuthType::kNoClientCert},
      {"  Require_And_Verify_Client_Cert ", ClientAuthType::kRequireAndVerifyClientCert},
      {"RequestClientCert", ClientAuthType::kRequestClientCert},
      {"require_any_client_cert", ClientAuthType::kRequireAnyClientCert},
      {"VERIFYCLIENTCERTIFGIVEN", ClientAuthType::kVerifyClientCertIfGiven},
      {"require-and-verify-client-cert", ClientAuthType::kNoClientCert},
      {"NoClientCert", ClientAuthType::kNoClientCert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = LoadTLSConfig({.ClientAuthType = c.text});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->client_auth, c.want);
  }
}

class TlsFiles : public ::testing::Test {
 protected:
  const TestPki& pki = TestPki::Get();
};

TEST_F(TlsFiles, CaFileWinsOverCaPathAndErrorsNameTheFile) {
  // The folder does not exist: with a file set it is never looked at.
  auto both = LoadTLSConfig({.CAFile = pki.ca_cert, .CAPath = pki.Path("no-such-folder")});
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_TRUE(both->root_cas);
  EXPECT_EQ(both->root_cas->Size(), 1);

  auto missing = LoadTLSConfig({.CAFile = pki.Path("missing.crt")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "error loading CA file: open " + pki.Path("missing.crt") +
                                           ": no such file or directory");

  WriteFile(pki.Path("not-a-ca.txt"), "hello\n");
  auto empty = LoadTLSConfig({.CAFile = pki.Path("not-a-ca.txt")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "error loading CA file, failed to append certs from pem in: " +
                                         pki.Path("not-a-ca.txt"));
}

TEST_F(TlsFiles, CaFolderIsWalkedAndANonCertificateFailsByName) {
  std::string folder = pki.Path("cas");
  std::filesystem::remove_all(folder);  // the fixture's folder outlives one run of the test
  std::filesystem::create_directories(folder + "/nested");
  std::filesystem::copy_file(pki.ca_cert, folder + "/a.crt",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(pki.other_ca_cert, folder + "/nested/b.crt",
                             std::filesystem::copy_options::overwrite_existing);
  auto good = LoadTLSConfig({.CAPath = folder});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->root_cas->Size(), 2);

  WriteFile(folder + "/nested/README.txt", "these are our CAs\n");
  auto bad = LoadTLSConfig({.CAPath = folder});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to load CA file due to failure of appending certs from pem in: " + folder +
                "/nested/README.txt");

  auto missing = LoadTLSConfig({.CAPath = pki.Path("no-such-folder")});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));
}

TEST_F(TlsFiles, PrivateKeysDecodeInEveryForm) {
  // Each key form is made from the same key with the openssl command line.
  pki.Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.key");
  pki.Run("openssl req -new -x509 -key rsa8.key -out rsa.crt -days 2 -subj '/CN=rsa'");
  pki.Run("openssl rsa -in rsa8.key -traditional -out rsa1.key");
  pki.Run("openssl rsa -in rsa8.key -traditional -aes256 -passout pass:s3cret -out rsa-aes.key");
  pki.Run("openssl rsa -in rsa8.key -traditional -des3 -passout pass:s3cret -out rsa-des3.key");
  pki.Run("openssl pkcs8 -topk8 -v2 aes256 -in rsa8.key -passout pass:s3cret -out rsa-p8enc.key");
  pki.Run("openssl ec -in server.key -aes128 -passout pass:s3cret -out server-ec-aes.key");
  WriteFile(pki.Path("blank.key"), "no pem here\n");

  struct Case {
    std::string cert, key, password;
    std::optional<std::string> error;  // nullopt: loads
  };
  const Case cases[] = {
      {"rsa.crt", "rsa1.key", "", std::nullopt},
      {"rsa.crt", "rsa8.key", "", std::nullopt},
      {"rsa.crt", "rsa-aes.key", "s3cret", std::nullopt},
      {"rsa.crt", "rsa-des3.key", "s3cret", std::nullopt},
      {"server.crt", "server-ec-aes.key", "s3cret", std::nullopt},
      {"rsa.crt", "rsa-p8enc.key", "s3cret", std::nullopt},
      {"rsa.crt", "rsa-aes.key", "wrong",
       "decrypting PEM block failed, err: x509: decryption password incorrect"},
      {"rsa.crt", "rsa-p8enc.key", "wrong",
       "parsing pkcs8 private key with password failed, err: pkcs8: incorrect password"},
      {"rsa.crt", "blank.key", "", "decoded PEM is blank"},
      {"rsa.crt", "server.key", "", "tls: private key does not match public key"},
      {"rsa.crt", "missing.key", "",
       "open " + pki.Path("missing.key") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.password);
    // Paths are cleaned before use.
    auto got = LoadTLSConfig({.CRTFile = pki.dir + "/./" + c.cert,
                              .KeyFile = pki.dir + "//" + c.key,
                              .KeyPassword = c.password});
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->certificates.size(), 1u);
      EXPECT_EQ(got->certificates[0].ChainLength(), 1);
    } else {
      ASSERT_FALSE(got);
      // A wrong password on a legacy encrypted PEM block leaves valid padding now and then
      // (about one time in 256, the IV being random); the key then fails to parse instead.
      if (c.key == "rsa-aes.key" && got.error().message() == "tls: failed to parse private key") {
        continue;
      }
      EXPECT_EQ(got.error().message(), *c.error);
    }
  }
}

TEST_F(TlsFiles, KeyLogFileIsOwnerOnlyAndOnlyLaterConfigurationsCarryIt) {
  auto before = DefaultTLSConfig();
  EXPECT_FALSE(before.key_log);
  EXPECT_TRUE(SetKeyLogFile(""));  // nothing changes
  EXPECT_FALSE(CurrentKeyLogWriter());

  std::string path = pki.Path("keys.log");
  WriteFile(path, "stale\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(SetKeyLogFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0) << "truncated at start";

  auto after = LoadTLSConfig({});
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->key_log);
  EXPECT_EQ(after->key_log->Path(), path);
  EXPECT_FALSE(before.key_log);
  ResetKeyLogFileForTesting();
}

TEST_F(TlsFiles, KeyLogIsTurnedOnOnlyByItsPathWithAWarning) {
  fq::test::CaptureLogger logger({.trace = true});
  ASSERT_TRUE(EnableKeyLog("", logger));
  EXPECT_FALSE(CurrentKeyLogWriter());
  EXPECT_TRUE(logger.Messages().empty());

  std::string path = pki.Path("env-keys.log");
  ASSERT_TRUE(EnableKeyLog(path, logger));
  ASSERT_TRUE(CurrentKeyLogWriter());
  EXPECT_EQ(
      logger.Messages(),
      std::vector<std::string>{
          "TLS key logging is on: the secrets of every TLS connection are written to " + path});
  ResetKeyLogFileForTesting();
  EXPECT_FALSE(EnableKeyLog(pki.Path("missing/keys.log"), logger));
  EXPECT_FALSE(CurrentKeyLogWriter());
}

}  // namespace
}  // namespace fq::net
