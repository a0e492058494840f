// Computes AWS Signature Version 4 signatures with the independent aws4 package, one request
// per line of standard input (JSON), one answer per line of standard output:
//   {"method","host","path","headers":{...},"body":base64?,"service","region","datetime",
//    "key","secret","token"?} -> {"signature","canonical"} or {"error"}
const path = require('path');
const aws4 = require(path.resolve(process.argv[2]));
const readline = require('readline');

readline.createInterface({input: process.stdin}).on('line', (line) => {
  let out;
  try {
    const r = JSON.parse(line);
    const opts = {
      method: r.method,
      host: r.host,
      path: r.path,
      headers: r.headers,
      service: r.service,
      region: r.region,
      doNotModifyHeaders: true,
    };
    if (r.body !== undefined) opts.body = Buffer.from(r.body, 'base64');
    if (r.presign) opts.signQuery = true;
    const creds = {accessKeyId: r.key, secretAccessKey: r.secret};
    if (r.token) creds.sessionToken = r.token;
    const signer = new aws4.RequestSigner(opts, creds);
    signer.datetime = r.datetime;
    if (r.presign) {
      // The query already holds the X-Amz-* parameters but the signature.
      signer.prepareRequest = function() {
        this.parsePath();
      };
    }
    out = {signature: signer.signature(), canonical: signer.canonicalString()};
  } catch (e) {
    out = {error: String(e && e.stack || e)};
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
