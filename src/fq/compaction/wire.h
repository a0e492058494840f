// The compaction stream's messages without the RPC layer's types: the client builds these and
// the server reads them, and tests drive either side with a fake stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/compaction/destination.h"

namespace fq::compaction {

struct DataGroup {
  std::string destination_name;
  std::string destination_path;
  std::string data;  // a JSON array of records
};

struct Request {
  std::string org_id;
  std::string api_key;
  std::string host;
  int64_t config_version = 0;
  std::vector<Destination> destinations;
  std::vector<DataGroup> groups;
  // The request's number on its stream (from 1); 0 asks for no confirmation.
  uint64_t sequence = 0;
};

// What the compactor sends: a request for the agent's destinations when `confirmed` is empty,
// else the sequence numbers of requests whose records it now holds durably.
struct ServerMessage {
  std::vector<uint64_t> confirmed;
  // Whether the compactor confirms requests at all: an earlier version does not say so.
  bool confirms = true;
};

// Recv's error when a stream is over in order rather than broken: on the compactor's side, the
// agent ended its requests; on the agent's side, the compactor finished the call after that (or
// the agent ended the call itself). Its text is "EOF".
inline const Error& ErrStreamEnded() {
  static const Error ended = Error::Sentinel("EOF");
  return ended;
}

// The compactor's end of one Upload call.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Asks the agent for its destinations.
  virtual Result<void> SendSync() = 0;
  // Tells the agent that the records of these requests are durable.
  virtual Result<void> SendConfirmed(const std::vector<uint64_t>& sequences) = 0;
  // The next request; an error at the end of the stream, ErrStreamEnded at the agent's regular
  // end.
  // One task may wait in Recv while another calls SendSync.
  virtual Result<Request> Recv() = 0;
  // Ends the call from another task: a waiting Recv returns its error.
  virtual void Cancel() {}
};

// The agent's end of one Upload call.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual Result<void> Send(const Request& request) = 0;
  // Waits for the compactor's next message; an error when the stream ends: ErrStreamEnded when
  // it ended in order.
  virtual Result<ServerMessage> Recv() = 0;
  // Tells the compactor that nothing more follows; it answers what it still owes, then ends
  // the stream (a waiting Recv returns its error).
  virtual void CloseSend() = 0;
  // Ends the call (from any task): a waiting Recv returns.
  virtual void Cancel() = 0;
};

}  // namespace fq::compaction
