// OTLP over gRPC as applications send it: the OpenTelemetry SDK's logger, meter and tracer
// providers with the gRPC exporters, in plaintext.
//
//   node otlp_grpc_export.js <logs port> <metrics port> <traces port>
//     Every signal carries the resource {service.name: "peer-svc", deployment.environment:
//     "test"} and the scope "peer-lib" 2.0.0.
//     Logs: "peer log one" (WARN, attributes user.id 42 and ok true) and a map body
//     {text: "peer log two", n: 1.5} (ERROR).
//     Metrics: the integer counter "peer.requests" (unit "1"), 3 for route "/a" and 4 for
//     route "/b"; the histogram "peer.latency" (unit "ms") of 5 and 15; the observable gauge
//     "peer.temperature" at 21.5.
//     Traces: "peer-op" (server, http.route "/a", an error status "boom", an event
//     "peer-event") and its child "peer-child".
//     A port given as "-" skips that signal.
//     Prints "TRACE <trace id hex>", then "DONE", or "ERROR <message>" for a failed export.
'use strict';

const api = require('@opentelemetry/api');
const {Resource} = require('@opentelemetry/resources');
const {LoggerProvider, BatchLogRecordProcessor} = require('@opentelemetry/sdk-logs');
const {SeverityNumber} = require('@opentelemetry/api-logs');
const {MeterProvider, PeriodicExportingMetricReader} = require('@opentelemetry/sdk-metrics');
const {BasicTracerProvider, BatchSpanProcessor} = require('@opentelemetry/sdk-trace-base');
const {OTLPLogExporter} = require('@opentelemetry/exporter-logs-otlp-grpc');
const {OTLPMetricExporter} = require('@opentelemetry/exporter-metrics-otlp-grpc');
const {OTLPTraceExporter} = require('@opentelemetry/exporter-trace-otlp-grpc');

const [logsPort, metricsPort, tracesPort] = process.argv.slice(2);
let failed = false;
api.diag.setLogger({
  error: (...a) => { failed = true; console.log('ERROR ' + a.join(' ')); },
  warn: (...a) => console.error('warn', ...a),
  info() {}, debug() {}, verbose() {},
}, api.DiagLogLevel.WARN);

const resource = new Resource({'service.name': 'peer-svc', 'deployment.environment': 'test'});
const url = (port) => `http://127.0.0.1:${port}`;

async function sendLogs() {
  const provider = new LoggerProvider({resource});
  provider.addLogRecordProcessor(
      new BatchLogRecordProcessor(new OTLPLogExporter({url: url(logsPort)})));
  const logger = provider.getLogger('peer-lib', '2.0.0');
  logger.emit({
    severityNumber: SeverityNumber.WARN, severityText: 'WARN', body: 'peer log one',
    attributes: {'user.id': 42, ok: true},
  });
  logger.emit({
    severityNumber: SeverityNumber.ERROR, severityText: 'ERROR',
    body: {text: 'peer log two', n: 1.5},
  });
  await provider.forceFlush();
  await provider.shutdown();
}

async function sendMetrics() {
  const reader = new PeriodicExportingMetricReader(
      {exporter: new OTLPMetricExporter({url: url(metricsPort)}), exportIntervalMillis: 600000});
  const provider = new MeterProvider({resource, readers: [reader]});
  const meter = provider.getMeter('peer-lib', '2.0.0');
  const requests = meter.createCounter('peer.requests',
                                       {unit: '1', valueType: api.ValueType.INT});
  requests.add(3, {route: '/a'});
  requests.add(4, {route: '/b'});
  const latency = meter.createHistogram('peer.latency', {unit: 'ms'});
  latency.record(5);
  latency.record(15);
  meter.createObservableGauge('peer.temperature').addCallback((r) => r.observe(21.5));
  await reader.forceFlush();
  await provider.shutdown();
}

async function sendTraces() {
  const provider = new BasicTracerProvider({resource});
  provider.addSpanProcessor(new BatchSpanProcessor(new OTLPTraceExporter({url: url(tracesPort)})));
  const tracer = provider.getTracer('peer-lib', '2.0.0');
  const root = tracer.startSpan('peer-op',
                                {kind: api.SpanKind.SERVER, attributes: {'http.route': '/a'}});
  root.addEvent('peer-event');
  root.setStatus({code: api.SpanStatusCode.ERROR, message: 'boom'});
  const child = tracer.startSpan('peer-child', {}, api.trace.setSpan(api.context.active(), root));
  child.end();
  root.end();
  console.log('TRACE ' + root.spanContext().traceId);
  await provider.forceFlush();
  await provider.shutdown();
}

(async () => {
  if (logsPort !== '-') await sendLogs();
  if (metricsPort !== '-') await sendMetrics();
  if (tracesPort !== '-') await sendTraces();
  console.log(failed ? 'FAILED' : 'DONE');
  process.exit(failed ? 1 : 0);
})().catch((e) => { console.log('ERROR ' + e.message); process.exit(1); });
