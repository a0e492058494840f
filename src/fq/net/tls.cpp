/*
 * Loads certificates, private keys and CA pools from PEM and turns the resulting settings into an
 * OpenSSL context. LoadTLSConfig gathers them: a key goes through DecodePem, is decrypted if
 * needed and is matched with its certificate by X509KeyPair, while CA certificates end up in an
 * X509_STORE. ApplyTlsConfig then copies the configuration into an SSL_CTX for a client or a
 * server. The key-log writer is process-wide state under a mutex; a configuration takes the writer
 * current when it is built, so SetKeyLogFile has to run before that.
 */
#include "fq/net/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/net/internal/openssl_tls.h"
#include "fq/runtime/logger.h"

namespace fq::net {

// Holds one reference to each certificate and to the key, so an early return from X509KeyPair
// frees whatever was parsed so far. EVP_PKEY_free accepts a null key.
Certificate::Rep::~Rep() {
  for (X509* c : chain) X509_free(c);
  EVP_PKEY_free(key);
}

// The store takes references of its own when certificates are added, so the list and the store are
// released separately.
CertPool::Rep::~Rep() {
  for (X509* c : certs) X509_free(c);
  X509_STORE_free(store);
}

namespace internal {

// Returns the oldest entry of this thread's error queue, usually the root cause, and drops the
// rest so that they are not mistaken for the result of a later call. The text is empty when the
// queue is.
std::string TakeOpenSslError() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : Sprintf("openssl error %d", code);
  }
  ERR_clear_error();
  return text;
}

}  // namespace internal

namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = ascii::ToLower(text[0]);
  return text;
}

// "open <path>: no such file or directory": the operation, the path and the lower-case reason.
std::string OsErrorText(std::string_view op, const std::string& path, int err) {
  return Sprintf("%s %s: %s", op, path, LowerFirst(std::strerror(err)));
}

// Works on the text alone, without looking at the file system: "a/b/../c/" becomes "a/c", an empty
// path becomes "." and "/" keeps its slash.
std::string CleanPath(std::string_view path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

// Reads until end of file, so it needs no size up front; an empty file gives an empty string, not
// an error.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(OsErrorText("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error(OsErrorText("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// ---- PEM -------------------------------------------------------------------------------------

struct PemBlock {
  // The words between "BEGIN " and the closing dashes, such as "RSA PRIVATE KEY"; the choice of
  // key parser rests on it.
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body after base64 decoding; still encrypted when the block is an encrypted key.
  std::string bytes;

  // The match is case-sensitive and the first one wins. The pointer refers into this block and is
  // valid as long as its headers are.
  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// Whitespace, including line breaks, is dropped first, so both wrapped and unwrapped bodies
// decode. The padding must be present: a length that is not a multiple of 4 is refused.
std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!ascii::IsSpace(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TWE=" yields n = 3 with one '=', so the result
  // is cut to the 2 real bytes.
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 1 byte needs 4 * 1 + 1 = 5. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decodes the first well-formed PEM block at or after `pos`; `pos` moves past it.
std::optional<PemBlock> DecodePem(std::string_view data, size_t& pos) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  // A candidate that fails any check moves pos just past its "-----BEGIN ", so text that merely
  // looks like a block does not hide a good one after it. Each pass moves pos forward, which ends
  // the loop.
  while (pos < data.size()) {
    size_t begin = data.find(kBegin, pos);
    if (begin == std::string_view::npos) {
      pos = data.size();
      return std::nullopt;
    }
    size_t type_end = data.find(kDashes, begin + kBegin.size());
    size_t line_end = data.find('\n', begin);
    // The closing dashes must stand on the same line as the opening marker; otherwise the type
    // would run over a line break.
    if (type_end == std::string_view::npos ||
        (line_end != std::string_view::npos && type_end > line_end)) {
      pos = begin + kBegin.size();
      continue;
    }
    PemBlock block;
    // For "-----BEGIN CERTIFICATE-----" at offset 0 the type starts at 11 and its dashes at 22,
    // which gives the 11 characters "CERTIFICATE".
    block.type = std::string(data.substr(begin + kBegin.size(), type_end - begin - kBegin.size()));
    // The end marker has to repeat the exact type, so a block is not closed by the end of a
    // different one.
    std::string end_marker = "-----END " + block.type + "-----";
    size_t body_start = line_end == std::string_view::npos ? data.size() : line_end + 1;
    size_t end = data.find(end_marker, body_start);
    if (end == std::string_view::npos) {
      pos = begin + kBegin.size();
      continue;
    }
    std::string_view body = data.substr(body_start, end - body_start);
    // Optional "Key: Value" headers, ended by an empty line.
    if (body.find(':') != std::string_view::npos) {
      std::string_view rest = body;
      std::vector<std::pair<std::string, std::string>> headers;
      bool has_headers = false;
      // Each line with a colon is taken as a header. The first without one stops the loop, with
      // rest at that line; base64 has no colon, so the body cannot be taken for a header.
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        std::string_view next =
            nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) break;
        headers.emplace_back(std::string(ascii::TrimSpace(line.substr(0, colon))),
                             std::string(ascii::TrimSpace(line.substr(colon + 1))));
        has_headers = true;
        rest = next;
      }
      if (has_headers) {
        block.headers = std::move(headers);
        // Starts at the empty separator line, which Base64Decode drops as whitespace.
        body = rest;
      }
    }
    auto bytes = Base64Decode(body);
    if (!bytes) {
      pos = begin + kBegin.size();
      continue;
    }
    block.bytes = std::move(*bytes);
    // Past the end marker, so the next call with the same pos continues with the following block.
    pos = end + end_marker.size();
    return block;
  }
  return std::nullopt;
}

std::string EncodePem(const std::string& type, std::string_view bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out = "-----BEGIN " + type + "-----\n";
  // Lines hold 64 characters and the last may be shorter: 100 bytes encode to 136 characters,
  // written as 64, 64 and 8.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + type + "-----\n";
  return out;
}

// ---- legacy PEM encryption (DEK-Info) ---------------------------------------------------------

std::optional<std::string> HexDecode(std::string_view hex) {
  // Two digits make one byte, so an odd count cannot be valid. An empty string decodes to an empty
  // result.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "1F" gives hi = 1 and lo = 15, hence 1 << 4 | 15 = 31.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Result<std::string> DecryptLegacyPem(const PemBlock& block, std::string_view password) {
  // The header has the form "AES-128-CBC,<hex IV>": the cipher name, a comma and the
  // initialisation vector. The name is compared exactly.
  const std::string* dek = block.Header("DEK-Info");
  if (dek == nullptr) return Error("x509: no DEK-Info header in block");
  size_t comma = dek->find(',');
  if (comma == std::string::npos) return Error("x509: malformed DEK-Info header");
  std::string mode = dek->substr(0, comma);
  auto iv = HexDecode(dek->substr(comma + 1));
  if (!iv) return Error("x509: malformed DEK-Info header");
  const EVP_CIPHER* cipher = nullptr;
  if (mode == "DES-CBC")
    cipher = EVP_des_cbc();
  else if (mode == "DES-EDE3-CBC")
    cipher = EVP_des_ede3_cbc();
  else if (mode == "AES-128-CBC")
    cipher = EVP_aes_128_cbc();
  else if (mode == "AES-192-CBC")
    cipher = EVP_aes_192_cbc();
  else if (mode == "AES-256-CBC")
    cipher = EVP_aes_256_cbc();
  if (cipher == nullptr) return Error("x509: unknown encryption mode");
  int block_size = EVP_CIPHER_get_block_size(cipher);
  // Checked before the IV is used: key derivation reads 8 bytes of it as salt and the cipher reads
  // a whole block. DES needs 8 bytes (16 hex digits), AES 16 bytes (32 digits).
  if (static_cast<int>(iv->size()) != block_size) return Error("x509: incorrect IV size");
  // CBC output is whole blocks and the padding adds at least one byte, so even an empty plaintext
  // would leave one block; empty data is therefore malformed.
  if (block.bytes.size() % static_cast<size_t>(block_size) != 0 || block.bytes.empty()) {
    return Error("x509: encrypted PEM data is not a multiple of the block size");
  }
  // The key is derived as OpenSSL's legacy PEM encryption does: MD5, one round, the first
  // 8 bytes of the IV as salt.
  unsigned char key[EVP_MAX_KEY_LENGTH];
  // The last argument is null because the IV comes from the header and need not be derived as
  // well.
  if (EVP_BytesToKey(cipher, EVP_md5(), reinterpret_cast<const unsigned char*>(iv->data()),
                     reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, key, nullptr) <= 0) {
    return Error("x509: unknown encryption mode");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // One block more than the input, the room that OpenSSL asks for when decrypting; the real length
  // is len1 + len2 and is set at the end.
  std::string out(block.bytes.size() + static_cast<size_t>(block_size), '\0');
  int len1 = 0, len2 = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, cipher, nullptr, key,
                         reinterpret_cast<const unsigned char*>(iv->data())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len1,
                        reinterpret_cast<const unsigned char*>(block.bytes.data()),
                        static_cast<int>(block.bytes.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // The derived key is wiped on success and on failure alike, before the result is looked at.
  OPENSSL_cleanse(key, sizeof key);
  ERR_clear_error();
  // A wrong password shows as bad padding (or, rarely, as padding that happens to fit and
  // then a key that does not parse, which pairing reports).
  if (!ok) return Error("x509: decryption password incorrect");
  out.resize(static_cast<size_t>(len1 + len2));
  return out;
}

// ---- encrypted PKCS#8 --------------------------------------------------------------------------

Result<std::string> DecryptPkcs8(const PemBlock& block, std::string_view password) {
  // d2i functions advance the pointer they are given, hence a local one. The steps are: parse the
  // envelope, decrypt it, load the key, then write it out again as an unencrypted "PRIVATE KEY"
  // block that X509KeyPair can read.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(block.bytes.size()));
  if (sig == nullptr) {
    ERR_clear_error();
    return Error("pkcs8: malformed encrypted private key");
  }
  PKCS8_PRIV_KEY_INFO* info =
      PKCS8_decrypt(sig, password.data(), static_cast<int>(password.size()));
  X509_SIG_free(sig);
  if (info == nullptr) {
    ERR_clear_error();
    return Error("pkcs8: incorrect password");
  }
  // Loading the key checks that the decrypted bytes really hold one of a kind OpenSSL knows.
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) {
    return Error(Sprintf("pkcs8: %s", internal::TakeOpenSslError()));
  }
  PKCS8_PRIV_KEY_INFO* plain = EVP_PKEY2PKCS8(key);
  EVP_PKEY_free(key);
  if (plain == nullptr) {
    // LoadClientCertificate recognises these errors by the leading word "marshaling" and passes
    // them on without its own prefix, so the wording matters.
    return Errorf("marshaling pkcs8 private key failed, err: %s", internal::TakeOpenSslError());
  }
  // A null pointer makes i2d allocate the buffer, which this function must then free.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(plain, &der);
  PKCS8_PRIV_KEY_INFO_free(plain);
  if (len <= 0) {
    return Errorf("marshaling pkcs8 private key failed, err: %s", internal::TakeOpenSslError());
  }
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  // Wiped as well as freed, because it holds the unencrypted key.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return EncodePem("PRIVATE KEY", bytes);
}

// ---- pairing -------------------------------------------------------------------------------

X509* ParseCertificateDer(std::string_view der) {
  // Returns null on malformed input, with the error queue cleared; otherwise the caller owns the
  // certificate. X509KeyPair treats null as fatal, AppendCertsFromPEM skips the block.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) ERR_clear_error();
  return cert;
}

// The two traditional formats name their algorithm in the block type, so it is given to the
// parser; for other types, PKCS#8 among them, OpenSSL works it out from the data. The caller owns
// the key, null on failure.
EVP_PKEY* ParsePrivateKeyDer(const PemBlock& block) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
  long len = static_cast<long>(block.bytes.size());
  EVP_PKEY* key = nullptr;
  if (block.type == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else if (block.type == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  } else {
    key = d2i_AutoPrivateKey(nullptr, &p, len);
  }
  if (key == nullptr) ERR_clear_error();
  return key;
}

// Builds the chain in the order of the text, so the certificate that belongs to the key must come
// first and its intermediates after it. The key must be unencrypted by now.
Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto rep = std::make_shared<Certificate::Rep>();
  size_t pos = 0;
  bool saw_block = false;
  while (auto block = DecodePem(cert_pem, pos)) {
    saw_block = true;
    // Other blocks are skipped, so a file that holds both key and certificates can serve as either
    // input.
    if (block->type != "CERTIFICATE") continue;
    X509* cert = ParseCertificateDer(block->bytes);
    if (cert == nullptr) return Error("tls: failed to parse certificate");
    rep->chain.push_back(cert);
  }
  if (rep->chain.empty()) {
    // Separates text that has PEM blocks of the wrong kind from text that has none, which points
    // to a wrong or empty file.
    if (saw_block) {
      return Error("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
    }
    return Error("tls: failed to find any PEM data in certificate input");
  }
  pos = 0;
  std::optional<PemBlock> key_block;
  saw_block = false;
  while (auto block = DecodePem(key_pem, pos)) {
    saw_block = true;
    // The first key block wins. Blocks before it, such as "EC PARAMETERS", are passed over.
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
  }
  if (!key_block) {
    if (saw_block)
      return Error(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
    return Error("tls: failed to find any PEM data in key input");
  }
  rep->key = ParsePrivateKeyDer(*key_block);
  if (rep->key == nullptr) return Error("tls: failed to parse private key");
  // Compares the key with the first certificate, the one ApplyTlsConfig presents as its own; a
  // mismatch is reported at load time and not in a handshake.
  if (X509_check_private_key(rep->chain.front(), rep->key) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return Certificate(std::move(rep));
}

// Adds every parseable certificate of `pem` to `rep`; returns how many were added.
int AppendCertsFromPEM(CertPool::Rep& rep, std::string_view pem) {
  // Lenient where X509KeyPair is strict: other block types, blocks with headers and certificates
  // that do not parse are passed over. Callers treat a count of 0 as the failure.
  int added = 0;
  size_t pos = 0;
  while (auto block = DecodePem(pem, pos)) {
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    X509* cert = ParseCertificateDer(block->bytes);
    if (cert == nullptr) continue;
    // Ownership of the certificate moves to rep here.
    rep.certs.push_back(cert);
    ++added;
  }
  return added;
}

// A pool is built in three steps: this, one or more AppendCertsFromPEM calls, then FinishPool.
// Until the last step the store holds no certificates.
std::shared_ptr<CertPool::Rep> NewPoolRep() {
  auto rep = std::make_shared<CertPool::Rep>();
  rep->store = X509_STORE_new();
  return rep;
}

void FinishPool(CertPool::Rep& rep) {
  // Copies the list into the store that verification uses. The store adds its own reference, so
  // rep.certs stays valid for Size and for the client CA names in ApplyTlsConfig.
  for (X509* cert : rep.certs) X509_STORE_add_cert(rep.store, cert);
  ERR_clear_error();  // duplicates are not an error
}

Result<CertPool> LoadCAFile(const std::string& file) {
  // The path is cleaned before opening, so a read error shows the cleaned form, while the error
  // further down quotes the path as configured.
  auto data = ReadWholeFile(CleanPath(file));
  if (!data) return Errorf("error loading CA file: %v", data.error());
  auto rep = NewPoolRep();
  if (AppendCertsFromPEM(*rep, *data) == 0) {
    return Errorf("error loading CA file, failed to append certs from pem in: %s", file);
  }
  FinishPool(*rep);
  return CertPool(std::move(rep));
}

Result<CertPool> LoadCAPath(const std::string& folder) {
  namespace fs = std::filesystem;
  // One pool collects the certificates of all files under the folder, subfolders included. It is
  // freed with rep if a file fails.
  auto rep = NewPoolRep();
  std::string root = CleanPath(folder);
  std::error_code ec;
  // Does not follow links, so a root that is itself a link takes the single-file branch.
  auto status = fs::symlink_status(root, ec);
  if (ec) return Error(OsErrorText("lstat", root, ec.value()));
  std::vector<std::string> files;
  if (!fs::is_directory(status)) {
    files.push_back(root);
  } else {
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return Error(OsErrorText("open", root, ec.value()));
    for (; it != end; it.increment(ec)) {
      if (ec) return Error(OsErrorText("open", it->path().string(), ec.value()));
      // A link to a directory counts as a directory here, and the iterator does not descend into
      // it by default, so nothing behind such a link is loaded.
      if (!it->is_directory(ec)) files.push_back(it->path().string());
    }
    // A failed increment makes the iterator equal to end, which leaves the loop; the error is
    // picked up here.
    if (ec) return Error(OsErrorText("open", root, ec.value()));
  }
  // A walk visits entries in lexical order, which makes the reported file predictable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto data = ReadWholeFile(file);
    if (!data) return Errorf("failed to load file from ca path %q, err: %v", file, data.error());
    // Stricter than the certificate level: one file without a usable certificate, a README for
    // example, fails the whole load.
    if (AppendCertsFromPEM(*rep, *data) == 0) {
      return Errorf("failed to load CA file due to failure of appending certs from pem in: %s",
                    file);
    }
  }
  FinishPool(*rep);
  return CertPool(std::move(rep));
}

// ---- key-log writer ---------------------------------------------------------------------------

constexpr auto kKeyLogHandOffTimeout = std::chrono::seconds(2);

// One writer task takes each line from a hand-off slot (no buffer) and writes it to the file,
// so concurrent handshakes never interleave partial lines.
class ConcurrentWriter final : public KeyLogWriter {
 public:
  // Takes ownership of fd, which the task closes when it ends. The task is detached and holds its
  // own reference to the state, so it can outlive this object.
  ConcurrentWriter(std::string path, int fd) : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->fd = fd;
    StartNamedTask("tls-key-log", [state = state_] { Run(*state); }).Detach();
  }
  // Asks the task to stop but does not wait for it, so destruction does not block on file I/O.
  ~ConcurrentWriter() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
    }
    state_->cv.notify_all();
  }

  // Returns once the task has dealt with this line. One deadline covers both waits, for a free
  // slot and for completion, so a call is held for about 2 seconds at most.
  Result<void> WriteLine(std::string_view line) override {
    std::string block(line);
    block.push_back('\n');
    auto deadline = std::chrono::steady_clock::now() + kKeyLogHandOffTimeout;
    std::unique_lock lock(state_->mu);
    // The predicate is also true when stopping, hence the separate test after it: a free slot is
    // of no use once the task is ending.
    if (!state_->cv.wait_until(lock, deadline,
                               [&] { return !state_->slot.has_value() || state_->stopping; }) ||
        state_->stopping) {
      return Errorf("concurrent write queue timeout  %v", state_->path);
    }
    state_->slot = std::move(block);
    // Numbers the line so that this call can tell its own completion from that of a line before
    // it.
    uint64_t ticket = ++state_->handed;
    state_->cv.notify_all();
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->taken >= ticket; })) {
      // Not taken in time: withdraw it so that it is not written later as a stray line.
      if (state_->handed == ticket && state_->slot) {
        state_->slot.reset();
        // Returns the number so that the next line handed over gets it and the count stays in step
        // with the slot.
        --state_->handed;
      }
      return Errorf("concurrent write queue timeout  %v", state_->path);
    }
    return Ok();
  }

  const std::string& Path() const override { return state_->path; }

 private:
  struct State {
    // Guards slot, handed, taken and stopping; path and fd are set before the task starts and are
    // only read afterwards.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> slot;
    uint64_t handed = 0;
    uint64_t taken = 0;
    bool stopping = false;
    std::string path;
    int fd = -1;
  };

  static void Run(State& state) {
    std::unique_lock lock(state.mu);
    for (;;) {
      // One condition variable serves the task and all callers, which is why each change is
      // announced with notify_all.
      state.cv.wait(lock, [&] { return state.slot.has_value() || state.stopping; });
      // Tests the slot and not stopping, so a line handed over before the stop is still written
      // before the task ends.
      if (!state.slot) break;
      std::string block = std::move(*state.slot);
      state.slot.reset();
      // Read before the lock is released: during the write another caller may fill the slot and
      // raise handed, and that line is not done yet.
      uint64_t ticket = state.handed;
      state.cv.notify_all();
      // Writing without the lock lets the next caller place its line meanwhile. Lines still do not
      // mix, as this task alone writes to the descriptor.
      lock.unlock();
      size_t off = 0;
      // write may accept fewer bytes than asked, so the rest is sent from off onwards.
      while (off < block.size()) {
        ssize_t n = ::write(state.fd, block.data() + off, block.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          std::string text =
              Sprintf("concurrent write error %v", OsErrorText("write", state.path, errno));
          std::fprintf(stderr, "%s\n", text.c_str());
          // Ends this line only; the task stays alive for the ones after it.
          break;
        }
        off += static_cast<size_t>(n);
      }
      lock.lock();
      // The writer returns once its line is in the file.
      state.taken = ticket;
      state.cv.notify_all();
    }
    ::close(state.fd);
  }

  std::shared_ptr<State> state_;
};

// Guards the pointer below, not the writer, which has its own lock in its state.
std::mutex g_key_log_mu;
std::shared_ptr<KeyLogWriter> g_key_log;

}  // namespace

// The names are those that ParseVersion accepts, so a name printed here can be used in the
// settings.
std::string_view TlsVersionName(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10:
      return "TLSv1_0";
    case TlsVersion::kTls11:
      return "TLSv1_1";
    case TlsVersion::kTls12:
      return "TLSv1_2";
    case TlsVersion::kTls13:
      return "TLSv1_3";
  }
  return "unknown";
}

TlsVersion MaxSupportedTlsVersion() { return TlsVersion::kTls13; }

// Ignores case, underscores and surrounding space, so "Require_And_Verify_Client_Cert" matches
// "requireandverifyclientcert". Empty or unknown text gives kNoClientCert without an error.
ClientAuthType ParseClientAuthType(std::string_view text) {
  text = ascii::TrimSpace(text);
  std::string norm;
  for (char c : text) {
    if (c == '_') continue;
    norm.push_back(ascii::ToLower(c));
  }
  if (norm == "requestclientcert") return ClientAuthType::kRequestClientCert;
  if (norm == "requireanyclientcert") return ClientAuthType::kRequireAnyClientCert;
  if (norm == "verifyclientcertifgiven") return ClientAuthType::kVerifyClientCertIfGiven;
  if (norm == "requireandverifyclientcert") return ClientAuthType::kRequireAndVerifyClientCert;
  return ClientAuthType::kNoClientCert;
}

std::string Certificate::Subject() const {
  if (rep_->chain.empty()) return "";
  // With a null buffer OpenSSL allocates the text, so it is copied and then released with
  // OPENSSL_free, which accepts null.
  char* line = X509_NAME_oneline(X509_get_subject_name(rep_->chain.front()), nullptr, 0);
  std::string out = line != nullptr ? line : "";
  OPENSSL_free(line);
  return out;
}

int Certificate::ChainLength() const { return static_cast<int>(rep_->chain.size()); }

int CertPool::Size() const { return static_cast<int>(rep_->certs.size()); }

TlsConfig DefaultTLSConfig() {
  TlsConfig config;
  config.key_log = CurrentKeyLogWriter();
  return config;
}

namespace {
// Exact and case-sensitive, unlike ParseClientAuthType. No value means that the caller keeps its
// default.
std::optional<TlsVersion> ParseVersion(std::string_view text) {
  if (text == "TLSv1_0") return TlsVersion::kTls10;
  if (text == "TLSv1_1") return TlsVersion::kTls11;
  if (text == "TLSv1_2") return TlsVersion::kTls12;
  if (text == "TLSv1_3") return TlsVersion::kTls13;
  return std::nullopt;
}
}  // namespace

Result<TlsConfig> LoadTLSConfig(const TLS& settings) {
  TlsConfig config;
  // The key file and its password are looked at only when a certificate file is set.
  if (!settings.CRTFile.empty()) {
    auto cert = LoadClientCertificate(settings.CRTFile, settings.KeyFile, settings.KeyPassword);
    if (!cert) return cert.error();
    config.certificates.push_back(std::move(*cert));
  }
  // A CA file takes precedence: CAPath is not read when both are set. With neither, root_cas stays
  // null and ApplyTlsConfig decides what that means for the role.
  if (!settings.CAFile.empty()) {
    auto pool = LoadCAFile(settings.CAFile);
    if (!pool) return pool.error();
    config.root_cas = std::make_shared<const CertPool>(std::move(*pool));
  } else if (!settings.CAPath.empty()) {
    auto pool = LoadCAPath(settings.CAPath);
    if (!pool) return pool.error();
    config.root_cas = std::make_shared<const CertPool>(std::move(*pool));
  }
  config.insecure_skip_verify = settings.DisableVerify;
  config.key_log = CurrentKeyLogWriter();
  config.client_auth = ParseClientAuthType(settings.ClientAuthType);
  // An empty or unknown version name leaves the default of TlsConfig in place.
  if (auto v = ParseVersion(settings.MinVersion)) config.min_version = *v;
  if (auto v = ParseVersion(settings.MaxVersion)) config.max_version = *v;
  return config;
}

Result<Certificate> LoadClientCertificate(std::string_view crt_file, std::string_view key_file,
                                          std::string_view key_password) {
  auto cert_pem = ReadWholeFile(CleanPath(crt_file));
  if (!cert_pem) return cert_pem.error();
  auto key_pem = ReadWholeFile(CleanPath(key_file));
  if (!key_pem) return key_pem.error();

  size_t pos = 0;
  // Only the first block of the key file decides how the key is treated: legacy encryption shows
  // in a DEK-Info header, encrypted PKCS#8 in the block type.
  auto block = DecodePem(*key_pem, pos);
  if (!block) return Error("decoded PEM is blank");
  std::string key_text;
  if (block->Header("DEK-Info") != nullptr) {
    auto plain = DecryptLegacyPem(*block, key_password);
    if (!plain) return Errorf("decrypting PEM block failed, err: %v", plain.error());
    // The type is kept, since ParsePrivateKeyDer picks its parser by it, and the encryption
    // headers are left out because the data is now plain.
    key_text = EncodePem(block->type, *plain);
    OPENSSL_cleanse(plain->data(), plain->size());
  } else if (block->type == "ENCRYPTED PRIVATE KEY") {
    auto plain = DecryptPkcs8(*block, key_password);
    if (!plain) {
      if (plain.error().message().starts_with("marshaling")) return plain.error();
      return Errorf("parsing pkcs8 private key with password failed, err: %v", plain.error());
    }
    key_text = std::move(*plain);
  } else {
    // The whole text is passed on, not just the first block, so that X509KeyPair can skip leading
    // blocks and find the key itself.
    key_text = std::move(*key_pem);
  }
  auto pair = X509KeyPair(*cert_pem, key_text);
  // The key now lives in the parsed pair, so its plain text is wiped whether or not the pairing
  // worked.
  OPENSSL_cleanse(key_text.data(), key_text.size());
  return pair;
}

Result<CertPool> CertPoolFromPEM(std::string_view pem) {
  auto rep = NewPoolRep();
  if (AppendCertsFromPEM(*rep, pem) == 0) return Error("no certificate found in PEM text");
  FinishPool(*rep);
  return CertPool(std::move(rep));
}

Result<void> SetKeyLogFile(std::string_view path) {
  // An empty path means "not configured" and leaves a writer set earlier in place.
  if (path.empty()) return Ok();
  std::string cleaned = CleanPath(path);
  // O_TRUNC drops what an earlier run wrote to the file.
  int fd = ::open(cleaned.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(OsErrorText("open", cleaned, errno));
  // A file that existed before keeps its mode on open: the secrets in it must not be readable
  // by anyone else either.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return Error(OsErrorText("chmod", cleaned, err));
  }
  // From here the writer owns fd. The lock is taken afterwards, so opening the file does not hold
  // up CurrentKeyLogWriter.
  auto writer = std::make_shared<ConcurrentWriter>(cleaned, fd);
  std::lock_guard lock(g_key_log_mu);
  // The former writer lives on while a configuration or SSL_CTX still refers to it; those go on
  // logging to the old file.
  g_key_log = std::move(writer);
  return Ok();
}

Result<void> EnableKeyLog(std::string_view path, runtime::Logger& logger) {
  if (path.empty()) return Ok();
  // The warning below is logged only after the file is open, so it is not shown for logging that
  // failed to start.
  if (auto set = SetKeyLogFile(path); !set) return set;
  logger.Warn("TLS key logging is on: the secrets of every TLS connection are written to %s",
              CleanPath(path));
  return Ok();
}

// Returns a shared reference, null when key logging is off, so the caller's writer survives a
// later SetKeyLogFile.
std::shared_ptr<KeyLogWriter> CurrentKeyLogWriter() {
  std::lock_guard lock(g_key_log_mu);
  return g_key_log;
}

void ResetKeyLogFileForTesting() {
  // Affects configurations built from now on; those that already hold the writer keep it.
  std::lock_guard lock(g_key_log_mu);
  g_key_log.reset();
}

// ---- applying a configuration to OpenSSL ------------------------------------------------------

namespace internal {
namespace {

// OpenSSL calls this for the slot when an SSL_CTX is freed, which ends that context's share of the
// writer. Deleting a null slot does nothing.
void FreeKeyLogSlot(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                    void* /*argp*/) {
  delete static_cast<std::shared_ptr<KeyLogWriter>*>(ptr);
}

int KeyLogIndex() {
  // The static makes the registration happen once, also with concurrent first calls, so that all
  // contexts use the same index and the same free callback.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeKeyLogSlot);
  return index;
}

// OpenSSL passes a plain C callback no user data, so the writer is found through the context's
// slot. The line comes without a newline, which WriteLine adds.
void KeyLogCallback(const SSL* ssl, const char* line) {
  auto* slot = static_cast<std::shared_ptr<KeyLogWriter>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeyLogIndex()));
  // The result is dropped on purpose: a log that cannot be written may delay a handshake by the
  // hand-off timeout but does not fail it.
  if (slot != nullptr && *slot) (void)(*slot)->WriteLine(line);
}

// Returning 1 overrides each verification error, so a certificate is asked for and accepted
// without its chain being checked.
int AcceptAnyPeer(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) { return 1; }

}  // namespace

Result<void> ApplyTlsConfig(SSL_CTX* ctx, const TlsConfig& config, TlsRole role) {
  // Starts with an empty queue, so that TakeOpenSslError reports errors of the calls below and not
  // of earlier work on this thread.
  ERR_clear_error();
  if (config.min_version < TlsVersion::kTls12) {
    // TLS 1.0 and 1.1 only work below the library's default security level.
    SSL_CTX_set_security_level(ctx, 0);
  }
  // The enum values go to OpenSSL unchanged, so they have to equal its protocol version numbers.
  if (SSL_CTX_set_min_proto_version(ctx, static_cast<int>(config.min_version)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, static_cast<int>(config.max_version)) != 1) {
    return Errorf("failed to set TLS versions, err: %s", TakeOpenSslError());
  }
  if (!config.certificates.empty()) {
    // Only the first configured certificate is used. Its chain is not empty, as X509KeyPair
    // refuses one without certificates.
    const Certificate::Rep& cert = config.certificates.front().rep();
    if (SSL_CTX_use_certificate(ctx, cert.chain.front()) != 1) {
      return Errorf("failed to use certificate, err: %s", TakeOpenSslError());
    }
    // Chain certificates belong to the current certificate, so the leaf is set before this.
    // Clearing first keeps a second call on the same context from adding the chain twice.
    SSL_CTX_clear_chain_certs(ctx);
    for (size_t i = 1; i < cert.chain.size(); ++i) {
      // The add1 form takes its own reference, so the Certificate may be destroyed before the
      // context.
      if (SSL_CTX_add1_chain_cert(ctx, cert.chain[i]) != 1) {
        return Errorf("failed to use certificate chain, err: %s", TakeOpenSslError());
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, cert.key) != 1) {
      return Errorf("failed to use private key, err: %s", TakeOpenSslError());
    }
  }
  if (config.root_cas) {
    // The context shares the store by reference count, so it outlives the CertPool if need be.
    // Without a pool a server falls back to OpenSSL's default CA locations, and a client keeps the
    // store its context came with.
    SSL_CTX_set1_cert_store(ctx, config.root_cas->rep().store);
  } else if (role == TlsRole::kServer) {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  if (role == TlsRole::kClient) {
    SSL_CTX_set_verify(ctx, config.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                       nullptr);
  } else {
    // SSL_VERIFY_PEER makes the server ask for a certificate, and FAIL_IF_NO_PEER_CERT ends the
    // handshake when none comes. AcceptAnyPeer skips the check of the chain, while a null callback
    // leaves OpenSSL's verdict in force.
    switch (config.client_auth) {
      case ClientAuthType::kNoClientCert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        break;
      case ClientAuthType::kRequestClientCert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyPeer);
        break;
      case ClientAuthType::kRequireAnyClientCert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyPeer);
        break;
      case ClientAuthType::kVerifyClientCertIfGiven:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        break;
      case ClientAuthType::kRequireAndVerifyClientCert:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
    if (config.client_auth != ClientAuthType::kNoClientCert && config.root_cas) {
      // The CA names are sent along with the request, which helps a client with several
      // certificates to choose one that will be accepted.
      for (X509* ca : config.root_cas->rep().certs) SSL_CTX_add_client_CA(ctx, ca);
    }
  }
  auto* old = static_cast<std::shared_ptr<KeyLogWriter>*>(SSL_CTX_get_ex_data(ctx, KeyLogIndex()));
  // Frees the slot left by an earlier call on this context. Both branches below then overwrite the
  // pointer, or it would be freed again with the context.
  delete old;
  if (config.key_log) {
    // The slot is a heap copy of the shared_ptr, so the writer stays alive as long as the context,
    // even if the configuration goes away.
    SSL_CTX_set_ex_data(ctx, KeyLogIndex(), new std::shared_ptr<KeyLogWriter>(config.key_log));
    SSL_CTX_set_keylog_callback(ctx, KeyLogCallback);
  } else {
    SSL_CTX_set_ex_data(ctx, KeyLogIndex(), nullptr);
    // Also switches off any key logging the HTTP library may have set up on its own.
    SSL_CTX_set_keylog_callback(ctx, nullptr);
  }
  ERR_clear_error();
  return Ok();
}

}  // namespace internal
}  // namespace fq::net
