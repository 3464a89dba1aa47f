'use strict';
// A Signature Version 4 check in front of s3rver, which takes any signature of a known access key
// as valid. Every request is verified the way S3 verifies it, with the AWS SDK's signer: the
// canonical request is rebuilt from what arrived (method, path, query, the signed headers as
// received, the declared payload hash), signed with the secret key of the access key it names,
// and compared with the request's signature. Requests that pass go on to s3rver unchanged; the
// others get S3's 403 answer. Requests without an Authorization header (the fake service's own
// SDK calls go to s3rver directly) are refused too.
//
//   node sigv4-gate.js --port P --upstream-port S --access-key K --secret-key X [--session-token T]
//
// Faults for the tests, set through unsigned control requests to the gate itself:
//   GET /.gate/faults?fail503=N&holdFromPart=H   the next N part uploads (PUT with a partNumber)
//       that pass the check are answered 503 without reaching s3rver; part uploads with a part
//       number of at least H that pass the check while this is set wait until released (0 or
//       absent: none). Setting the faults again releases no part held; a part still in its
//       check meets the new faults, however early it arrived.
//   GET /.gate/release   the parts held now go on
//   GET /.gate/pending   JSON {"pending": N}: the part uploads the gate has taken up and not yet
//       answered or dropped
//   GET /.gate/held   JSON list of the part numbers held now, in ascending order: a test that
//       sees its parts here may set the faults again without letting them through
//   GET /.gate/parts   JSON list of the part numbers that s3rver acknowledged (2xx), in order of
//       their answers
// With &bucket=B (or ?bucket=B for the parts, the held parts and the release) each applies to the
// parts of bucket B alone: tests that share one gate each use a bucket of their own, and their
// faults reach no other test. The faults set without a bucket apply to the buckets that have none
// of their own.
// A held part's body is read while it waits, so that its client going away is seen even when the
// whole body had arrived: nothing of such a part reaches s3rver. A hold ends by itself after
// holdLimitMs, a bound against a test that never releases it.
//
// Nothing here logs a key, a token or a signature.
const http = require('http');
const { PassThrough } = require('stream');
const querystring = require('querystring');
const { signatureOf, encodePath } = require('./sigv4-signing');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const port = Number(option('port'));
const upstreamPort = Number(option('upstream-port'));
const accessKey = option('access-key');
const secretKey = option('secret-key');
const sessionToken = option('session-token', '');
const maxSkewMs = 15 * 60 * 1000;

function refuse(response, code, message) {
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
  response.writeHead(403, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  response.end(body);
}

// "AWS4-HMAC-SHA256 Credential=K/D/R/S/aws4_request,SignedHeaders=a;b,Signature=hex", with or
// without blanks after the commas.
function parseAuthorization(value) {
  const match = /^AWS4-HMAC-SHA256 (.*)$/.exec(value || '');
  if (!match) return null;
  const fields = {};
  for (const part of match[1].split(',')) {
    const eq = part.indexOf('=');
    if (eq > 0) fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  const credential = (fields.Credential || '').split('/');
  if (credential.length !== 5 || credential[4] !== 'aws4_request' || !fields.SignedHeaders || !fields.Signature) {
    return null;
  }
  return {
    accessKey: credential[0],
    date: credential[1],
    region: credential[2],
    service: credential[3],
    signedHeaders: fields.SignedHeaders.split(';'),
    signature: fields.Signature,
  };
}

function parseTimeStamp(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : NaN;
}

async function verify(request) {
  const auth = parseAuthorization(request.headers.authorization);
  if (!auth) return ['AccessDenied', 'Missing or malformed Authorization'];
  if (auth.accessKey !== accessKey) return ['InvalidAccessKeyId', 'Unknown access key'];
  const longDate = request.headers['x-amz-date'];
  const time = parseTimeStamp(longDate);
  if (Number.isNaN(time) || longDate.slice(0, 8) !== auth.date) return ['AccessDenied', 'Bad x-amz-date'];
  if (Math.abs(Date.now() - time) > maxSkewMs) return ['RequestTimeTooSkewed', 'Request time too skewed'];
  if (!request.headers['x-amz-content-sha256']) return ['InvalidRequest', 'Missing x-amz-content-sha256'];
  for (const name of ['host', 'x-amz-date', 'x-amz-content-sha256']) {
    if (!auth.signedHeaders.includes(name)) return ['AccessDenied', `${name} is not signed`];
  }
  if (sessionToken) {
    if (request.headers['x-amz-security-token'] !== sessionToken ||
        !auth.signedHeaders.includes('x-amz-security-token')) {
      return ['InvalidToken', 'The security token is missing, not signed or not the one issued'];
    }
  }
  const headers = {};
  for (const name of auth.signedHeaders) {
    if (request.headers[name] === undefined) return ['AccessDenied', `Signed header ${name} is missing`];
    headers[name] = request.headers[name];
  }
  const [rawPath, rawQuery = ''] = request.url.split(/\?(.*)/s);
  let decodedPath;
  try {
    decodedPath = decodeURIComponent(rawPath);
  } catch (error) {
    return ['InvalidURI', 'Malformed path'];
  }
  const expected = await signatureOf(
    { method: request.method, path: encodePath(decodedPath), query: querystring.parse(rawQuery), headers },
    { region: auth.region, service: auth.service, accessKey, secretKey, longDate },
  );
  if (expected.signedHeaders !== auth.signedHeaders.join(';') || expected.signature !== auth.signature) {
    return ['SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.'];
  }
  return null;
}

const noFaults = () => ({ fail503: 0, holdFromPart: 0 });
const everyBucketsFaults = noFaults();
const bucketFaults = new Map();  // bucket -> its own faults
const acknowledgedParts = [];  // {bucket, part}
const held = [];  // {bucket, part, release} of the parts held now
const pending = new Map();  // bucket -> the part uploads taken up and not yet answered or dropped
const holdLimitMs = 120000;

// The bucket a path-style request names: its path's first segment.
function bucketOf(url) {
  try {
    return decodeURIComponent(url.pathname.split('/')[1] || '');
  } catch (error) {
    return '';  // a malformed path: the signature check refuses it
  }
}

function sendJSON(response, value) {
  const text = JSON.stringify(value);
  response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  response.end(text);
}

const server = http.createServer(async (request, response) => {
  if (request.method === 'GET' && request.url === '/.gate') {
    response.writeHead(200, { 'Content-Length': 2 });
    response.end('ok');
    return;
  }
  let url;
  try {
    url = new URL(request.url, 'http://gate');
  } catch (error) {
    url = new URL('/', 'http://gate');  // unreadable: the signature check refuses it
  }
  if (request.method === 'GET' && url.pathname === '/.gate/faults') {
    const bucket = url.searchParams.get('bucket');
    const set = bucket ? noFaults() : everyBucketsFaults;
    for (const name of Object.keys(set)) set[name] = Number(url.searchParams.get(name) || 0);
    if (bucket) bucketFaults.set(bucket, set);
    return sendJSON(response, set);
  }
  if (request.method === 'GET' && url.pathname === '/.gate/release') {
    const bucket = url.searchParams.get('bucket');
    const released = held.filter((h) => !bucket || h.bucket === bucket);
    for (const h of released) h.release();
    return sendJSON(response, { released: released.length });
  }
  if (request.method === 'GET' && url.pathname === '/.gate/held') {
    const bucket = url.searchParams.get('bucket');
    const parts = held.filter((h) => !bucket || h.bucket === bucket).map((h) => h.part);
    return sendJSON(response, parts.sort((a, b) => a - b));
  }
  if (request.method === 'GET' && url.pathname === '/.gate/pending') {
    return sendJSON(response, { pending: pending.get(url.searchParams.get('bucket') || '') || 0 });
  }
  if (request.method === 'GET' && url.pathname === '/.gate/parts') {
    const bucket = url.searchParams.get('bucket');
    return sendJSON(response, acknowledgedParts.filter((p) => !bucket || p.bucket === bucket).map((p) => p.part));
  }
  const partNumber = request.method === 'PUT' ? Number(url.searchParams.get('partNumber') || 0) : 0;
  const bucket = bucketOf(url);
  if (partNumber > 0) {
    // Counted from its head on, before anything asynchronous: a test that asks after a client's
    // death finds every part that client had sent.
    pending.set(bucket, (pending.get(bucket) || 0) + 1);
    response.on('close', () => pending.set(bucket, pending.get(bucket) - 1));
  }
  let refusal;
  try {
    refusal = await verify(request);
  } catch (error) {
    refusal = ['InternalError', 'Verification failed'];
  }
  if (refusal) {
    request.resume();
    refuse(response, refusal[0], refusal[1]);
    return;
  }
  // Looked up only now, after the check's wait: faults set or cleared meanwhile (a test letting
  // its parts go) apply to this part.
  const faults = bucketFaults.get(bucket) || everyBucketsFaults;
  if (partNumber > 0 && faults.fail503 > 0) {
    faults.fail503 -= 1;
    request.resume();
    const body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code><Message>Injected</Message></Error>';
    response.writeHead(503, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
    response.end(body);
    return;
  }
  let body = request;
  if (partNumber > 0 && faults.holdFromPart > 0 && partNumber >= faults.holdFromPart) {
    // The body is read into memory while the part waits (parts are a few MiB), so the connection's
    // end is seen; a client that went away meanwhile (a killed uploader, a cancelled part) sends
    // nothing on, so no part of a client that is gone reaches the store.
    body = new PassThrough({ highWaterMark: 64 * 1024 * 1024 });
    request.pipe(body);
    // Not request.destroyed: a request is destroyed once its whole body has been read, which on a
    // busy machine happens before the part is let go; only a lost connection means its client left.
    let gone = request.socket === null || request.socket.destroyed;
    let wake = () => {};
    request.on('aborted', () => { gone = true; wake(); });
    response.on('close', () => { gone = gone || !response.writableFinished; wake(); });
    if (!gone) {
      await new Promise((resolve) => {
        let bound;
        wake = () => { clearTimeout(bound); resolve(); };
        bound = setTimeout(wake, holdLimitMs);
        held.push({ bucket, part: partNumber, release: wake });
      });
    }
    const at = held.findIndex((h) => h.release === wake);
    if (at >= 0) held.splice(at, 1);
    if (gone) {
      response.destroy();
      return;
    }
  }
  const upstream = http.request(
    { host: '127.0.0.1', port: upstreamPort, method: request.method, path: request.url, headers: request.headers },
    (answer) => {
      if (partNumber > 0 && answer.statusCode >= 200 && answer.statusCode < 300) acknowledgedParts.push({ bucket, part: partNumber });
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    },
  );
  upstream.on('error', () => {
    if (!response.headersSent) response.writeHead(502);
    response.end();
  });
  body.pipe(upstream);
});

server.listen(port, '127.0.0.1');
process.on('SIGTERM', () => server.close(() => process.exit(0)));
