// A syslog sender as applications run it: syslog-client's Client over TCP or UDP, in RFC 5424 or
// RFC 3164 form. syslog-client frames TCP messages by line; for octet counting each of its
// formatted messages is sent as "<length> <message>" instead of "<message>\n".
//
//   node syslog_send.js <port> <tcp|udp> <5424|3164> <newline|octet> <count>
//     Sends "hello <i>" for i in [0, count) as local4.warning from host "peer-host", app
//     "peer-app" (RFC 3164: the message is "peer-app[<pid>]: hello <i>"), all on one connection
//     over TCP; prints "DONE <sent>" or "ERROR <message>".
'use strict';

const syslog = require('syslog-client');

const [port, transport, rfc, framing, countArg] = process.argv.slice(2);
const count = Number(countArg);
const rfc3164 = rfc === '3164';

const client = syslog.createClient('127.0.0.1', {
  port: Number(port),
  transport: transport === 'tcp' ? syslog.Transport.Tcp : syslog.Transport.Udp,
  rfc3164,
  syslogHostname: 'peer-host',
  appName: 'peer-app',
  facility: syslog.Facility.Local4,
  severity: syslog.Severity.Warning,
});
if (framing === 'octet') {
  const format = client.buildFormattedMessage;
  client.buildFormattedMessage = function(message, options) {
    const line = format.call(this, message, options);
    const body = line.subarray(0, line.length - 1);  // without its line feed
    return Buffer.concat([Buffer.from(`${body.length} `), body]);
  };
}
client.on('error', (e) => { console.log('ERROR ' + e.message); process.exit(1); });

let sent = 0;
const next = () => {
  if (sent === count) {
    client.close();
    console.log('DONE ' + sent);
    return;
  }
  const text = rfc3164 ? `peer-app[${process.pid}]: hello ${sent}` : `hello ${sent}`;
  client.log(text, {}, (err) => {
    if (err) {
      console.log('ERROR ' + err.message);
      process.exit(1);
    }
    sent++;
    next();
  });
};
next();
