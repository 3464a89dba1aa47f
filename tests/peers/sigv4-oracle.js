'use strict';
// Signs requests with the AWS SDK's Signature Version 4 signer, as a reference for the engine's
// signer. Reads one JSON object a line on standard input:
//   {"method", "bucket", "key" (the object key, decoded), "query": [[name, value], ...] (decoded),
//    "headers": {name: value}, "region", "accessKey", "secretKey", "sessionToken" (optional),
//    "epoch" (seconds)}
// and writes one line per request: {"scope", "signedHeaders", "signature"}, or {"error"}.
// The path is encoded here, the way S3 expects it, so the engine's own encoding is checked too.
const readline = require('readline');
const { signatureOf, encodePath } = require('./sigv4-signing');

async function sign(input) {
  const query = {};
  for (const [name, value] of input.query) {
    query[name] = name in query ? [].concat(query[name], value) : value;
  }
  const longDate = new Date(input.epoch * 1000).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  const headers = { ...input.headers, 'x-amz-date': longDate };
  if (input.sessionToken) headers['x-amz-security-token'] = input.sessionToken;
  const request = { method: input.method, path: encodePath(`/${input.bucket}/${input.key}`), query, headers };
  return signatureOf(request, {
    region: input.region,
    service: 's3',
    accessKey: input.accessKey,
    secretKey: input.secretKey,
    longDate,
  });
}

async function main() {
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    try {
      process.stdout.write(JSON.stringify(await sign(JSON.parse(line))) + '\n');
    } catch (error) {
      process.stdout.write(JSON.stringify({ error: String(error && error.message) }) + '\n');
    }
  }
}

main().catch((error) => {
  process.stderr.write(`sigv4-oracle: ${error && error.message}\n`);
  process.exit(1);
});
