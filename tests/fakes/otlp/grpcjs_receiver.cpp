/*
 * Runs a Node script as a peer process and reads its standard output: the first line announces the
 * port, and Next hands out each later line as one export. Start has to succeed before port() and
 * Next are of use.
 */
#include "fakes/otlp/grpcjs_receiver.h"

#include "fakes/peer_process.h"

namespace fq::test::otlp {

// Defined where PeerProcess is a complete type, as the unique_ptr needs it to delete the process.
GrpcJsReceiver::GrpcJsReceiver() = default;
GrpcJsReceiver::~GrpcJsReceiver() = default;

bool GrpcJsReceiver::Installed() {
  return !NodePackage("@grpc/grpc-js").empty() && !NodePackage("@grpc/proto-loader").empty();
}

Result<void> GrpcJsReceiver::Start(const std::string& cert_file, const std::string& key_file) {
  std::vector<std::string> argv = {"node",
                                   std::string(FQ_SOURCE_DIR) + "/tests/peers/otlp_grpc_server.js"};
  if (cert_file.empty()) {
    argv.push_back("plain");
  } else {
    argv.insert(argv.end(), {"tls", cert_file, key_file});
  }
  auto process = PeerProcess::Start(argv);
  if (!process) return process.error();
  process_ = std::move(*process);
  auto announced = process_->ReadLine(std::chrono::seconds(60));
  if (!announced || !announced->starts_with("PORT ")) {
    return Errorf("the grpc-js receiver did not start: %s", process_->Stderr());
  }
  // Drops the five characters of "PORT ": "PORT 4317" gives 4317.
  port_ = static_cast<uint16_t>(std::stoi(announced->substr(5)));
  return Ok();
}

Result<std::string> GrpcJsReceiver::Next(Duration bound) {
  if (!process_) return Errorf("the grpc-js receiver is not started");
  return process_->ReadLine(bound);
}

std::string GrpcJsReceiver::Stderr() const { return process_ ? process_->Stderr() : ""; }

}  // namespace fq::test::otlp
