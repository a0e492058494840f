// The wire and file forms checked against independent peers: protobufjs reads the agent's
// protobuf bytes with the project's .proto files, avro-c parses the Avro schemas and writes a
// record that avsc reads back.
#include "support/peers.h"

#include <avro.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fq/codec/record.h"
#include "fq/model/archive_payload.h"
#include "fq/model/proto_convert.h"
#include "fq/model/records.h"
#include "support/temp_dir.h"

namespace fq::model {
namespace {

using test::RunShell;

// The process id and a running counter keep the names apart between parallel test processes and
// between calls in one process. The caller removes the file.
std::string WriteTemp(const std::string& bytes) {
  static int n = 0;
  const std::string path = ::testing::TempDir() + "/fq_peer_bytes_" + std::to_string(::getpid()) +
                           "_" + std::to_string(n++);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// node with the npm peer installed under tests/peers.
std::string FindNodePeer(std::string_view package) {
  // Checks for the package first and then that node itself runs. An empty result means the peer is
  // unavailable, which callers pass on to FQ_REQUIRE_PEER.
  const std::string modules = std::string(FQ_SOURCE_DIR) + "/tests/peers/node_modules/";
  if (!std::filesystem::exists(modules + std::string(package))) return "";
  auto r = RunShell("node --version");
  return r.exit_code == 0 ? std::string("node") : std::string();
}

// The script is placed in tests/peers, not in the temporary directory, because node resolves
// require from the script's own location and so finds the node_modules beside it. The arg string
// goes into the command line as it is, so it can carry several arguments separated by spaces.
std::string RunNode(const std::string& script, const std::string& arg) {
  const std::string path =
      std::string(FQ_SOURCE_DIR) + "/tests/peers/.fq_peer_" + std::to_string(::getpid()) + ".js";
  {
    // The block closes the file before node starts, so that the whole script has reached the disk.
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
  }
  auto r = RunShell("node " + path + " " + arg);
  // Removed before the exit code is checked. A failed check does not stop the function, so the
  // caller still gets the output for its own messages.
  std::remove(path.c_str());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

TEST(ProtoPeer, ProtobufjsReadsTheSourceAndAlertBytes) {
  const std::string node = FindNodePeer("protobufjs");
  FQ_REQUIRE_PEER(node, "node with protobufjs (tests/peers)");

  // Sets a mix of strings, maps and integers, so that a wrong field number or type in the
  // conversion shows up when another implementation decodes the bytes.
  SourceDef s;
  s.Tag = "tag";
  s.Host = "host";
  s.Type = "nats";
  s.Labels = {{"blue", true}};
  s.Port = 8080;
  s.ContainerID = "cid";
  s.PodOwner = "owner";
  s.SQSURL = "https://q";
  s.MetadataFields = {{"m", "1"}};
  s.NATSTotalAgentCount = 3;
  s.NATSTotalSubjectCount = 9;
  s.ParentLogicalSource = "pls";
  std::string bytes;
  ASSERT_TRUE(ToProto(s).SerializeToString(&bytes));
  const std::string source_file = WriteTemp(bytes);

  AlertRecord a;
  a.FQAC = "cap";
  // Too large for 32 bits, so a narrower field on either side would change the value.
  a.Timestamp = 1700000000123;
  a.CustomSourceTags.DataType = "log";
  a.CustomTags = {{"k", "v"}};
  std::string alert_bytes;
  ASSERT_TRUE(ToProto(a).SerializeToString(&alert_bytes));
  const std::string alert_file = WriteTemp(alert_bytes);

  // resolvePath drops the directory of each import so that it is found in the project's proto
  // directory. keepCase keeps the snake_case names that the checks look for, longs: String prints
  // 64-bit integers in quotes, and defaults: false leaves out unset fields.
  const std::string script = R"JS(
const protobuf = require('protobufjs');
const fs = require('fs');
const root = new protobuf.Root();
root.resolvePath = (origin, target) => __dirname + '/../../proto/' + target.replace(/^.*\//, '');
root.loadSync('aggregator.proto', {keepCase: true});
const [src, alert] = process.argv.slice(2);
const opts = {longs: String, defaults: false};
const S = root.lookupType('aggregator.SourceDef');
const A = root.lookupType('aggregator.Alert');
console.log(JSON.stringify(S.toObject(S.decode(fs.readFileSync(src)), opts)));
console.log(JSON.stringify(A.toObject(A.decode(fs.readFileSync(alert)), opts)));
)JS";
  // The order matters: the script takes the first path as the source and the second as the alert.
  const std::string out = RunNode(script, source_file + " " + alert_file);
  std::remove(source_file.c_str());
  std::remove(alert_file.c_str());
  // The checks look for fragments, so neither field order nor additional fields in the output
  // matter. The quoted numbers, such as the port, come from the longs option.
  EXPECT_NE(out.find(R"("tag":"tag")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("labels":{"blue":true})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("port":"8080")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("container_id":"cid")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("pod_owner":"owner")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("sqs_url":"https://q")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("metadata_fields":{"m":"1"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("nats_total_agent_count":"3")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("nats_total_subject_count":"9")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("parent_logical_source":"pls")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("timestamp_millisec":"1700000000123")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("custom_source_tags":{"data_type":"log"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("custom_tags":{"k":"v"})"), std::string::npos) << out;
}

// Parses a schema with avro-c; the error text when it does not parse.
std::string AvroParse(std::string_view text, avro_schema_t* schema) {
  // The length is passed explicitly because a string_view need not end in a null byte.
  if (avro_schema_from_json_length(text.data(), text.size(), schema) != 0) return avro_strerror();
  return "";
}

TEST(AvroPeer, AvroCParsesTheSchemasAndAvscReadsItsRecord) {
  avro_schema_t dp = nullptr;
  // Comparing with an empty string puts avro-c's own error text into the failure message.
  ASSERT_EQ(AvroParse(DataPointAvroSchema(), &dp), "");
  EXPECT_STREQ(avro_schema_name(dp), "DataPoint");
  EXPECT_STREQ(avro_schema_namespace(dp), "com.fernquill");
  // The parsed schema is reference-counted and this function holds a reference, so it has to be
  // released by hand.
  avro_schema_decref(dp);

  avro_schema_t schema = nullptr;
  ASSERT_EQ(AvroParse(ArchiveLogPayloadAvroSchema(), &schema), "");
  EXPECT_EQ(avro_schema_record_size(schema), 31u);
  EXPECT_STREQ(avro_schema_record_field_name(schema, 6), "length");
  // The length is a 32-bit Avro int, unlike the long fields, so the loop below fills it through
  // its own case.
  EXPECT_EQ(avro_typeof(avro_schema_record_field_get_by_index(schema, 6)), AVRO_INT32);

  // One record with every field set, written to an object-container file.
  const std::string path =
      ::testing::TempDir() + "/fq_archive_" + std::to_string(::getpid()) + ".avro";
  // A file left by an earlier process with the same id must not get in the way of the new one.
  std::remove(path.c_str());
  avro_file_writer_t writer;
  ASSERT_EQ(avro_file_writer_create(path.c_str(), schema, &writer), 0) << avro_strerror();
  // The generic class is derived from the schema and describes the memory layout of the record, so
  // it must exist before the value is created and be released after it.
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  avro_value_t record;
  ASSERT_EQ(avro_generic_value_new(iface, &record), 0);
  const size_t n = avro_schema_record_size(schema);
  for (size_t i = 0; i < n; ++i) {
    avro_value_t field;
    ASSERT_EQ(avro_value_get_by_index(&record, i, &field, nullptr), 0);
    const std::string name = avro_schema_record_field_name(schema, static_cast<int>(i));
    switch (avro_value_get_type(&field)) {
      case AVRO_INT64:
        avro_value_set_long(&field, 1700000000123);
        break;
      case AVRO_INT32:
        avro_value_set_int(&field, 42);
        break;
      case AVRO_STRING:
        // The field's own name is part of the value, so a value that lands in the wrong field can
        // be seen: org_id must read back as v-org_id.
        avro_value_set_string(&field, ("v-" + name).c_str());
        break;
      case AVRO_MAP: {
        avro_value_t entry;
        ASSERT_EQ(avro_value_add(&field, "k", &entry, nullptr, nullptr), 0);
        // Map fields hold either strings or records, and the type of the new entry tells which.
        // For tags_metadata the entry is a record, and it reads back as type source under the key
        // k.
        if (avro_value_get_type(&entry) == AVRO_RECORD) {
          avro_value_t type;
          avro_value_get_by_name(&entry, "type", &type, nullptr);
          avro_value_set_string(&type, "source");
        } else {
          avro_value_set_string(&entry, ("m-" + name).c_str());
        }
        break;
      }
      default:
        // A type not handled above stops the test, so a new kind of field in the schema needs its
        // own case here.
        FAIL() << "unexpected field type of " << name;
    }
  }
  ASSERT_EQ(avro_file_writer_append_value(writer, &record), 0) << avro_strerror();
  // Closing writes out the records still buffered, so it has to come before the file is read.
  avro_file_writer_close(writer);
  avro_value_decref(&record);
  avro_value_iface_decref(iface);
  avro_schema_decref(schema);

  const std::string node = FindNodePeer("avsc");
  // The requirement on the next line can end the test when node is missing, so the file is removed
  // first.
  if (node.empty()) std::remove(path.c_str());
  FQ_REQUIRE_PEER(node, "node with avsc (tests/peers)");
  // The header's metadata event arrives before the first record, so the names are complete when
  // the data handler prints them.
  const std::string script = R"JS(
const avro = require('avsc');
const names = [];
avro.createFileDecoder(process.argv[2])
  .on('metadata', (type) => { for (const f of type.fields) names.push(f.name); })
  .on('data', (rec) => { console.log(names.join(',')); console.log(JSON.stringify(rec)); });
)JS";
  const std::string out = RunNode(script, path);
  std::remove(path.c_str());
  // The names are searched for as one joined string, which checks their order as well as their
  // presence. Reordering fields in the schema therefore fails here.
  EXPECT_NE(out.find("timestamp,tag,host,source_type,source_name,raw,length,level,build_version,"
                     "logical_source,ecs_cluster,ecs_container,ecs_task_family,ecs_task_version,"
                     "k8s_namespace,k8s_controller_kind,k8s_controller_logical_name,k8s_pod_name,"
                     "k8s_container_name,k8s_container_image,docker_container_name,docker_image,"
                     "file_glob_path,target,integration_name,data_type,other_tags,tags_metadata,"
                     "log_fields,full_source_name,org_id"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("length":42)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("tags_metadata":{"k":{"type":"source"}})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("org_id":"v-org_id")"), std::string::npos) << out;
}

}  // namespace
}  // namespace fq::model
