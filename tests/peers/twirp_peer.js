// An independent peer of the aggregator RPC: protobufjs over Node's http, with the messages
// loaded from proto/*.proto.
//
//   node twirp_peer.js serve
//     Prints "PORT <n>" and answers Twirp calls on 127.0.0.1:<n> for both service versions
//     (Ping answers host "peer-" + the request's host, every other method status 0). The first
//     path segment before /twirp picks what an intermediary would do instead: redirect, proxy503,
//     notfound, badcode, extrakey, nocontent, empty; token/ requires "Bearer secret". POST /quit
//     (or two minutes) ends it.
//
//   node twirp_peer.js call <base URL> <v1|v2> <token>
//     Calls the agent's server: every method in protobuf, then JSON bodies and the requests a
//     server must refuse. Prints one JSON line per call: {"name", "status", "type", "body"}.
'use strict';

const http = require('http');
const path = require('path');
const protobuf = require('protobufjs');

const root = new protobuf.Root();
root.resolvePath = (origin, target) => path.join(__dirname, '..', '..', 'proto', path.basename(target));
root.loadSync(['aggregator.proto', 'aggregator_v2.proto'], {keepCase: true});
root.resolveAll();

const services = {
  'aggregator.Aggregator': root.lookupService('aggregator.Aggregator'),
  'aggregator_v2.Aggregator': root.lookupService('aggregator_v2.Aggregator'),
};

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

function twirpError(res, status, code, msg) {
  const body = JSON.stringify({code, msg});
  res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
}

async function serve() {
  const server = http.createServer(async (req, res) => {
    const body = await readBody(req);
    if (req.url === '/quit') {
      res.end('bye');
      server.close();
      setImmediate(() => process.exit(0));
      return;
    }
    const at = req.url.indexOf('/twirp/');
    const mode = at > 0 ? req.url.slice(1, at) : '';
    switch (mode) {
      case 'redirect':
        res.writeHead(302, {'Location': 'http://elsewhere.invalid/twirp'});
        return res.end();
      case 'proxy503': {
        const html = '<html><body><h1>503 Service Unavailable</h1></body></html>';
        res.writeHead(503, {'Content-Type': 'text/html'});
        return res.end(html);
      }
      case 'notfound':
        return twirpError(res, 404, 'not_found', 'no bundle for reporter r and group g');
      case 'badcode':
        return twirpError(res, 500, 'boom', 'what is this');
      case 'extrakey': {
        res.writeHead(500, {'Content-Type': 'application/json'});
        return res.end(JSON.stringify({code: 'internal', msg: 'x', extra: 'y'}));
      }
      case 'nocontent':
        res.writeHead(204);
        return res.end();
      case 'empty':
        res.writeHead(200, {'Content-Type': 'application/protobuf'});
        return res.end();
      case 'token':
        if (req.headers['authorization'] !== 'Bearer secret') {
          return twirpError(res, 401, 'unauthenticated', 'missing or invalid bearer token');
        }
        break;
      case '':
        break;
      default:
        return twirpError(res, 404, 'bad_route', 'unknown peer mode ' + mode);
    }
    const parts = req.url.slice(at).split('/');  // ['', 'twirp', service, method]
    const service = services[parts[2]];
    const method = service && service.methods[parts[3]];
    if (!method || req.method !== 'POST') {
      return twirpError(res, 404, 'bad_route', 'no handler for path ' + JSON.stringify(req.url));
    }
    if (req.headers['content-type'] !== 'application/protobuf' ||
        req.headers['twirp-version'] !== 'v8.1.2') {
      return twirpError(res, 404, 'bad_route', 'unexpected headers');
    }
    let request;
    try {
      request = method.resolvedRequestType.decode(body);
    } catch (e) {
      return twirpError(res, 400, 'malformed', 'the protobuf request could not be decoded');
    }
    const Resp = method.resolvedResponseType;
    const answer = Resp.fields.host ? {host: 'peer-' + (request.host || '')} : {status: 0};
    const bytes = Resp.encode(Resp.create(answer)).finish();
    res.writeHead(200, {'Content-Type': 'application/protobuf', 'Content-Length': bytes.length});
    res.end(Buffer.from(bytes));
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write('PORT ' + server.address().port + '\n');
  });
  setTimeout(() => process.exit(2), 120000).unref();
}

function send(url, {method = 'POST', type, body = Buffer.alloc(0), token}) {
  return new Promise((resolve) => {
    const headers = {'Content-Length': body.length};
    if (type !== undefined) headers['Content-Type'] = type;
    if (token) headers['Authorization'] = 'Bearer ' + token;
    const req = http.request(url, {method, headers}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({status: res.statusCode, type: res.headers['content-type'] || '',
                                   bytes: Buffer.concat(chunks)}));
    });
    req.on('error', (e) => resolve({status: 0, type: '', bytes: Buffer.from(String(e))}));
    req.end(body);
  });
}

// A request of the method's type with every field the version's methods share filled in.
function sampleRequest(type) {
  const fill = {host: 'peer', reporter_name: 'rep', group_name: 'grp', stat_name_prefix: 'svc|m',
                workflow: 'wf', source_id: 'src', rule_name: 'rule'};
  const out = {};
  for (const [name, value] of Object.entries(fill)) {
    if (type.fields[name]) out[name] = value;
  }
  if (type.fields.lowerStats) out.lowerStats = {count: 3, sum: 6};
  if (type.fields.from_seq_no) out.from_seq_no = 5;
  return type.create(out);
}

async function call(base, version, token) {
  const full = version === 'v1' ? 'aggregator.Aggregator' : 'aggregator_v2.Aggregator';
  const service = services[full];
  const route = (m) => base + '/twirp/' + full + '/' + m;
  const calls = [];
  for (const m of service.methodsArray) {
    const req = m.resolvedRequestType;
    calls.push({name: 'proto ' + m.name, url: route(m.name), type: 'application/protobuf',
                body: Buffer.from(req.encode(sampleRequest(req)).finish()), token,
                decode: m.resolvedResponseType});
  }
  const json = (name, m, text, type = 'application/json') =>
    calls.push({name, url: route(m), type, body: Buffer.from(text), token});
  if (version === 'v2') {
    json('json declared names', 'AddToHistogram',
         '{"reporter_name":"rep","group_name":"grp","lowerStats":{"count":2}}');
    json('json camel names', 'AddToHistogram',
         '{"reporterName":"rep","groupName":"grp","statNamePrefix":"svc|m"}');
    json('json int64 as text', 'AddToClusterPatterns',
         '{"reporter_name":"rep","bucket_clusters":[{"clusters":[{"pattern":"p",' +
         '"samples":[{"raw_data":"aGk=","timestamp":"1700000000123"}]}]}]}');
  } else {
    json('json int64 as text', 'GetAlerts', '{"from_seq_no":"5"}');
    json('json camel names', 'AddToHistogram', '{"statNamePrefix":"svc|m","layerIndex":2}');
  }
  json('json then other bytes', 'Ping', '{"host":"peer"} and then some');
  json('json unknown key', 'Ping', '{"host":"peer","no_such_field":1}');
  json('json charset', 'Ping', '{"host":"peer"}', 'Application/JSON; charset=utf-8');
  json('json empty body', 'Ping', '');
  json('text content type', 'Ping', '{"host":"peer"}', 'text/plain');
  calls.push({name: 'no content type', url: route('Ping'), body: Buffer.from('{}'), token});
  calls.push({name: 'protobuf empty body', url: route('Ping'), type: 'application/protobuf',
              token, decode: service.methods.Ping.resolvedResponseType});
  calls.push({name: 'GET', method: 'GET', url: route('Ping'), token});
  calls.push({name: 'lower-case method', url: route('ping'), type: 'application/json',
              body: Buffer.from('{}'), token});
  calls.push({name: 'trailing slash', url: route('Ping') + '/', type: 'application/json',
              body: Buffer.from('{}'), token});
  calls.push({name: 'no token', url: route('Ping'), type: 'application/json',
              body: Buffer.from('{}')});
  calls.push({name: 'wrong token', url: route('Ping'), type: 'application/json',
              body: Buffer.from('{}'), token: token + 'x'});

  for (const c of calls) {
    const r = await send(c.url, c);
    let body;
    if (r.status === 200 && c.decode) {
      body = c.decode.toObject(c.decode.decode(r.bytes), {longs: String, defaults: true});
    } else {
      try {
        body = JSON.parse(r.bytes.toString());
      } catch (e) {
        body = r.bytes.toString();
      }
    }
    process.stdout.write(JSON.stringify({name: c.name, status: r.status, type: r.type, body}) + '\n');
  }
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'serve') {
  serve();
} else if (mode === 'call') {
  call(args[0], args[1], args[2]).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  console.error('usage: twirp_peer.js serve | call <base URL> <v1|v2> <token>');
  process.exit(64);
}
