// A forward-protocol sender as applications run it: fluent-logger's FluentSender in its
// Message, PackedForward and CompressedPackedForward modes. fluent-logger has no Forward mode
// ([tag, [[time, record]...], options]), so that mode is written with the MessagePack codec
// fluent-logger itself uses (msgpack-lite with its EventTime extension) on a plain socket.
//
//   node fluent_send.js <port> <mode> <ack: 0|1> <count>
//     Sends records {seq: i, msg: "line i"} for i in [0, count), under the tags "app.a" (even
//     i) and "app.b" (odd i); even records carry an EventTime of 1709374831 + i seconds and
//     500 ms, odd ones integer seconds 1709374831 + i. With ack 1 every message asks for an
//     ack ("chunk") and a record counts as delivered only once the agent answered its chunk.
//     With FLUENT_SHARED_KEY set, fluent-logger first does the shared-key handshake as host
//     "peer-host". Prints "ERROR <message>" for each failed record, then "DONE <delivered
//     records>".
'use strict';

const net = require('net');
const crypto = require('crypto');
const path = require('path');
const logger = require('fluent-logger');
// fluent-logger's own dependency, reached through its folder.
const msgpack = require(require.resolve('msgpack-lite',
                                        {paths: [path.dirname(require.resolve('fluent-logger'))]}));

const [port, mode, ackArg, countArg] = process.argv.slice(2);
const ack = ackArg === '1';
const count = Number(countArg);
const kBase = 1709374831;

function record(i) {
  return {
    label: i % 2 === 0 ? 'a' : 'b',
    data: {seq: i, msg: `line ${i}`},
    time: i % 2 === 0 ? new logger.EventTime(kBase + i, 500000000) : kBase + i,
  };
}

function finish(delivered, errors) {
  for (const e of errors) console.log('ERROR ' + e);
  console.log('DONE ' + delivered);
}

function sendWithLogger() {
  const sender = logger.createFluentSender('app', {
    host: '127.0.0.1',
    port: Number(port),
    eventMode: mode,
    requireAckResponse: ack,
    ackResponseTimeout: 20000,
    flushInterval: 50,
    internalLogger: {info() {}, error: (...a) => console.error(...a)},
    security: process.env.FLUENT_SHARED_KEY ?
        {clientHostname: 'peer-host', sharedKey: process.env.FLUENT_SHARED_KEY} : undefined,
  });
  sender.on('error', (e) => console.log('ERROR ' + e.message));
  let pending = count;
  let delivered = 0;
  const errors = [];
  const done = (err) => {
    if (err) errors.push(String(err.message || err));
    else delivered++;
    if (--pending === 0) sender.end(null, null, () => finish(delivered, errors));
  };
  for (let i = 0; i < count; i++) {
    const r = record(i);
    sender.emit(r.label, r.data, r.time, done);
  }
}

// Forward mode: one message per tag, each answered before the next when acks are asked for.
function sendForward() {
  const codec = msgpack.createCodec();
  codec.addExtPacker(0x00, logger.EventTime, logger.EventTime.pack);
  const byTag = new Map();
  for (let i = 0; i < count; i++) {
    const r = record(i);
    const tag = 'app.' + r.label;
    if (!byTag.has(tag)) byTag.set(tag, []);
    byTag.get(tag).push([r.time, r.data]);
  }
  const messages = [...byTag.entries()];
  const socket = net.connect(Number(port), '127.0.0.1');
  let delivered = 0;
  const errors = [];
  const next = () => {
    const m = messages.shift();
    if (m === undefined) {
      socket.end(() => finish(delivered, errors));
      return;
    }
    const [tag, entries] = m;
    const options = {size: entries.length};
    if (ack) options.chunk = crypto.randomBytes(16).toString('base64');
    socket.write(msgpack.encode([tag, entries, options], {codec}), () => {
      if (!ack) {
        delivered += entries.length;
        next();
        return;
      }
      socket.once('data', (data) => {
        const answer = msgpack.decode(data);
        if (answer.ack === options.chunk) delivered += entries.length;
        else errors.push(`ack ${answer.ack} for chunk ${options.chunk}`);
        next();
      });
    });
  };
  socket.on('connect', next);
  socket.on('error', (e) => { errors.push(e.message); finish(delivered, errors); });
}

if (mode === 'Forward') sendForward();
else sendWithLogger();
