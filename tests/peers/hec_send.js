// An HTTP event collector sender as applications run it: splunk-logging's Logger with its
// defaults (its own path, body form and time text), over plain HTTP.
//
//   node hec_send.js <port> <token> <count> <batch: 0|1>
//     Sends events {seq: i, text: "event i"} at severity "info" with the metadata source
//     "peer-src", sourcetype "peer-st", host "peer-host", index "peer-idx" and time
//     1709374831.25 + i seconds: one request per event, or all of them in one request
//     (maxBatchCount = count). Prints "STATUS <code>" per request, then "DONE".
'use strict';

const SplunkLogger = require('splunk-logging').Logger;

const [port, token, countArg, batchArg] = process.argv.slice(2);
const count = Number(countArg);
const batch = batchArg === '1';

const logger = new SplunkLogger({
  token,
  url: `http://127.0.0.1:${port}`,
  maxBatchCount: batch ? count : 1,
});
logger.error = (err) => console.log('ERROR ' + err.message);

let answered = 0;
const requests = batch ? 1 : count;
const done = (err, resp) => {
  if (err) console.log('ERROR ' + err.message);
  console.log('STATUS ' + (resp ? resp.statusCode : 0));
  if (++answered === requests) console.log('DONE');
};
for (let i = 0; i < count; i++) {
  logger.send({
    message: {seq: i, text: `event ${i}`},
    severity: 'info',
    metadata: {
      source: 'peer-src', sourcetype: 'peer-st', host: 'peer-host', index: 'peer-idx',
      time: 1709374831.25 + i,
    },
  }, batch ? (i === count - 1 ? done : undefined) : done);
}
