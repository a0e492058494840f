// An OTLP receiver independent of the agent: @grpc/grpc-js serving the three collector services,
// decoding with the project's published protos (proto/otlp/) through @grpc/proto-loader.
//
//   node otlp_grpc_server.js plain
//   node otlp_grpc_server.js tls <certificate chain PEM> <private key PEM>
//     Listens on a free 127.0.0.1 port and prints "PORT <n>"; then, for every export, one line
//     of JSON {"service": "traces"|"logs"|"metrics", "request": <the decoded request>} (64-bit
//     integers as text, enums by name, bytes in base64) and answers with an empty response.
'use strict';

const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [mode, certFile, keyFile] = process.argv.slice(2);
const definition = loader.loadSync(
    ['otlp/collector/trace_service.proto', 'otlp/collector/logs_service.proto',
     'otlp/collector/metrics_service.proto'],
    {includeDirs: [path.join(__dirname, '..', '..', 'proto')], longs: String, enums: String,
     bytes: String, defaults: false, oneofs: true});
const proto = grpc.loadPackageDefinition(definition).opentelemetry.proto.collector;

const exporter = (service) => ({
  Export(call, callback) {
    process.stdout.write(JSON.stringify({service, request: call.request}) + '\n');
    callback(null, {});
  },
});

const server = new grpc.Server();
server.addService(proto.trace.v1.TraceService.service, exporter('traces'));
server.addService(proto.logs.v1.LogsService.service, exporter('logs'));
server.addService(proto.metrics.v1.MetricsService.service, exporter('metrics'));
const credentials = mode === 'tls' ?
    grpc.ServerCredentials.createSsl(
        null, [{cert_chain: fs.readFileSync(certFile), private_key: fs.readFileSync(keyFile)}],
        false) :
    grpc.ServerCredentials.createInsecure();
server.bindAsync('127.0.0.1:0', credentials, (err, port) => {
  if (err) {
    console.error(err.message);
    process.exit(1);
  }
  console.log('PORT ' + port);
});
process.stdin.on('end', () => server.forceShutdown());
process.stdin.resume();
