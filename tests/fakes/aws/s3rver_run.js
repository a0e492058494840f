// Runs s3rver on 127.0.0.1 at a free port over a scratch folder and prints {"port": n}.
//   node s3rver_run.js <node_modules/s3rver> <folder> <bucket>...
const path = require('path');
const S3rver = require(path.resolve(process.argv[2]));
const buckets = process.argv.slice(4).map((name) => ({name}));
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: process.argv[3],
  configureBuckets: buckets,
});
server.run().then(({port}) => {
  process.stdout.write(JSON.stringify({port}) + '\n');
}, (err) => {
  process.stderr.write(String(err) + '\n');
  process.exit(1);
});
process.on('SIGTERM', () => server.close().then(() => process.exit(0)));
