// An independent OTLP/HTTP sender: spans made by @opentelemetry/sdk-trace-base (its tracer,
// ids, clock and span processor), log records built by hand, both encoded with protobufjs from
// proto/otlp/*.proto and posted as "application/x-protobuf".
//
//   node otlp_export.js <base URL>
//     Posts two traces to <base URL>/v1/traces in one request, each under its own scope:
//       trace A: "a-root" and its child "a-fail" with http.status_code 500 and an error status;
//       trace B: "b-root" and its child "b-child" with http.status_code 200;
//     then two records to <base URL>/v1/logs: bodies "peer log one" and an array of
//     "peer log two" and 7. Prints "TRACE <trace id hex> <span names>" for each trace, then
//     "DONE".
'use strict';

const http = require('http');
const path = require('path');
const protobuf = require('protobufjs');
const api = require('@opentelemetry/api');
const {BasicTracerProvider, SimpleSpanProcessor, InMemorySpanExporter} =
    require('@opentelemetry/sdk-trace-base');
const {Resource} = require('@opentelemetry/resources');

const root = new protobuf.Root();
root.resolvePath = (origin, target) => {
  const proto = path.join(__dirname, '..', '..', 'proto');
  if (target.startsWith('otlp/')) return path.join(proto, target);
  return path.join(proto, 'otlp', path.basename(target));
};
root.loadSync(['otlp/trace.proto', 'otlp/logs.proto'], {keepCase: false});
root.resolveAll();
const TracesData = root.lookupType('opentelemetry.proto.trace.v1.TracesData');
const LogsData = root.lookupType('opentelemetry.proto.logs.v1.LogsData');

function nanos(hr) { return (BigInt(hr[0]) * 1000000000n + BigInt(hr[1])).toString(); }

function anyValue(v) {
  if (typeof v === 'string') return {stringValue: v};
  if (typeof v === 'boolean') return {boolValue: v};
  if (Number.isInteger(v)) return {intValue: v};
  if (typeof v === 'number') return {doubleValue: v};
  if (Array.isArray(v)) return {arrayValue: {values: v.map(anyValue)}};
  return {stringValue: String(v)};
}

function attributes(obj) {
  return Object.entries(obj || {}).map(([key, value]) => ({key, value: anyValue(value)}));
}

function post(base, route, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(base + route, {
      method: 'POST',
      headers: {'Content-Type': 'application/x-protobuf', 'Content-Length': body.length},
    }, (res) => {
      res.resume();
      res.on('end', () => res.statusCode === 200 ? resolve() :
          reject(new Error(route + ' answered ' + res.statusCode)));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function main() {
  const base = process.argv[2];
  const exporter = new InMemorySpanExporter();
  const provider = new BasicTracerProvider({resource: new Resource({'service.name': 'peer-svc'})});
  provider.addSpanProcessor(new SimpleSpanProcessor(exporter));

  const make = (scope, rootName, childName, status, failed) => {
    const tracer = provider.getTracer(scope, '1.0.0');
    const parent = tracer.startSpan(rootName);
    const ctx = api.trace.setSpan(api.context.active(), parent);
    const child = tracer.startSpan(childName, {attributes: {'http.status_code': status}}, ctx);
    if (failed) child.setStatus({code: api.SpanStatusCode.ERROR, message: 'server error'});
    child.end();
    parent.end();
    return parent.spanContext().traceId;
  };
  const traces = [make('lib-a', 'a-root', 'a-fail', 500, true),
                  make('lib-b', 'b-root', 'b-child', 200, false)];
  await provider.forceFlush();

  const scopes = new Map();
  for (const s of exporter.getFinishedSpans()) {
    const lib = s.instrumentationLibrary;
    if (!scopes.has(lib.name)) scopes.set(lib.name, {scope: {name: lib.name, version: lib.version}, spans: []});
    const ctx = s.spanContext();
    scopes.get(lib.name).spans.push({
      traceId: Buffer.from(ctx.traceId, 'hex'),
      spanId: Buffer.from(ctx.spanId, 'hex'),
      parentSpanId: s.parentSpanId ? Buffer.from(s.parentSpanId, 'hex') : undefined,
      name: s.name,
      kind: s.kind + 1,
      startTimeUnixNano: nanos(s.startTime),
      endTimeUnixNano: nanos(s.endTime),
      attributes: attributes(s.attributes),
      status: {code: s.status.code, message: s.status.message || ''},
    });
  }
  const resource = {attributes: attributes(exporter.getFinishedSpans()[0].resource.attributes)};
  const tracesBody = TracesData.encode(TracesData.fromObject({
    resourceSpans: [{resource, scopeSpans: [...scopes.values()]}],
  })).finish();
  await post(base, '/v1/traces', Buffer.from(tracesBody));
  for (const id of traces) {
    const names = exporter.getFinishedSpans().filter((s) => s.spanContext().traceId === id)
        .map((s) => s.name).sort().join(',');
    console.log('TRACE ' + id + ' ' + names);
  }

  const now = nanos(process.hrtime()).toString();
  const logsBody = LogsData.encode(LogsData.fromObject({
    resourceLogs: [{
      resource,
      scopeLogs: [{
        scope: {name: 'peer-logger'},
        logRecords: [
          {timeUnixNano: now, severityNumber: 9, severityText: 'INFO', body: anyValue('peer log one')},
          {timeUnixNano: now, severityNumber: 13, body: anyValue(['peer log two', 7])},
        ],
      }],
    }],
  })).finish();
  await post(base, '/v1/logs', Buffer.from(logsBody));
  console.log('DONE');
}

main().catch((e) => {
  console.error(e && e.stack || e);
  process.exit(1);
});
