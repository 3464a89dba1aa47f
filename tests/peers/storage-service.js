'use strict';
// A small stand-in for the storage and sync services: it answers the initialise and finalise
// requests of a multipart upload the way those services do, and does the store's side of them
// through the stores' own SDKs, so that what the engine assembled is judged by s3rver and azurite.
//
//   PUT /storage/<store>/<key>?mode=initiate   202, Content-Type of the store's credentials, JSON
//                                              with "multipart-href" and the credentials
//   PUT /storage/<store>/<key>?mode=finalize   the JSON list of parts: completes the upload
//   PUT /sync/<store>/<key>                    202, HAL JSON with "cloudProvider", "_links"
//                                              ("multipart", "finalize") and the credentials
//   PUT /sync-finalize/<store>/<key>           the JSON list of parts: completes the upload
//   PUT /sync/<store>/<key> with a body         (no X-Content-Length) the whole upload: stored at
//                                              once, 201; with ?whole=refuse answered 413 with the
//                                              202 answer instead, so the upload goes on in parts
//   GET /object/<store>/<key>                  the stored object; header X-Stored-ETag: the store's
//                                              entity tag of it
//   ...?finaliseHold=1                         the finalise request of that upload waits until its
//                                              client goes away (then does nothing); after 120 s,
//                                              a bound against a client that never goes, it
//                                              completes
//   ...?check=length                           its finalise request checks only the stored
//                                              object's length, not its MD5 (no read-back: the
//                                              upload bench's large objects)
//   GET /seen/<store>/<key>                    JSON list of the service requests for the key:
//                                              {kind, mode, length, tags} in arrival order; tags:
//                                              a finalise body's S3 entity tags or Azure block ids
//   GET /health                                200 once the service answers
// <store> is "s3" (s3rver, parts signed for the signature gate in front of it) or "azure"
// (azurite, blocks sent with a SAS in the URL).
// Every path but /health may start with /buckets/<name>: the upload then goes to that S3 bucket
// and Azure container (made on first use), and what the service saw and keeps is that bucket's
// alone. Tests that share one service each use a bucket of their own, so that none sees another's
// objects or requests; without the prefix the bucket is --bucket's.
//
// Options: --port P --s3-port S --gate-port G --gate-secret X --session-token T
//          --azure-port A --azure-account N --azure-key K --bucket B
// Nothing here logs a key, a token or a SAS.
const crypto = require('crypto');
const http = require('http');
const { S3Client, CreateMultipartUploadCommand, CompleteMultipartUploadCommand, GetObjectCommand,
  HeadObjectCommand, CreateBucketCommand, PutObjectCommand } = require('@aws-sdk/client-s3');
const { BlobServiceClient, StorageSharedKeyCredential, generateBlobSASQueryParameters, BlobSASPermissions,
  SASProtocol } = require('@azure/storage-blob');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const port = Number(option('port'));
const s3Port = Number(option('s3-port'));
const gatePort = Number(option('gate-port'));
const gateSecret = option('gate-secret');
const sessionToken = option('session-token', '');
const azurePort = Number(option('azure-port'));
const azureAccount = option('azure-account');
const azureKey = option('azure-key');
const defaultBucket = option('bucket', 'uploads');
const region = 'us-east-1';
const s3AccessKey = 'S3RVER';  // the key s3rver knows; the gate checks signatures with gateSecret

const s3 = new S3Client({
  endpoint: `http://127.0.0.1:${s3Port}`,
  region,
  forcePathStyle: true,
  credentials: { accessKeyId: s3AccessKey, secretAccessKey: 'S3RVER' },
  requestChecksumCalculation: 'WHEN_REQUIRED',
  responseChecksumValidation: 'WHEN_REQUIRED',
});
const azureCredential = new StorageSharedKeyCredential(azureAccount, azureKey);
const azure = new BlobServiceClient(`http://127.0.0.1:${azurePort}/${azureAccount}`, azureCredential);
const uploads = new Map();  // "<bucket>/<store>/<key>" -> {uploadId}
const seen = new Map();  // "<bucket>/<store>/<key>" -> [{kind, mode, length}]
const holdLimitMs = 120000;  // a held finalise request's bound

function send(response, status, body, type = 'application/json') {
  const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  response.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
  response.end(text);
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks)));
    request.on('error', reject);
  });
}

async function streamToBuffer(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(Buffer.from(chunk));
  return Buffer.concat(chunks);
}

// A bucket name both stores take: S3's rules, which are Azure's containers' too for these.
const bucketName = /^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$/;

const bucketsReady = new Map();  // bucket -> the promise of its creation
function ensureBucket(bucket) {
  if (!bucketsReady.has(bucket)) {
    bucketsReady.set(bucket, s3.send(new CreateBucketCommand({ Bucket: bucket })).catch((error) => {
      if (error.name !== 'BucketAlreadyOwnedByYou' && error.name !== 'BucketAlreadyExists') {
        bucketsReady.delete(bucket);
        throw error;
      }
    }));
  }
  return bucketsReady.get(bucket);
}

const containersReady = new Map();  // container -> the promise of its creation
function ensureContainer(bucket) {
  if (!containersReady.has(bucket)) {
    containersReady.set(bucket, azure.getContainerClient(bucket).createIfNotExists().catch((error) => {
      containersReady.delete(bucket);
      throw error;
    }));
  }
  return containersReady.get(bucket);
}

function blobUrl(bucket, key) {
  return `http://127.0.0.1:${azurePort}/${azureAccount}/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`;
}

function objectUrl(bucket, key) {
  return `http://127.0.0.1:${gatePort}/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`;
}

async function initiate(bucket, store, key) {
  if (store === 's3') {
    await ensureBucket(bucket);
    const created = await s3.send(new CreateMultipartUploadCommand({ Bucket: bucket, Key: key }));
    uploads.set(`${bucket}/s3/${key}`, { uploadId: created.UploadId });
    return {
      href: objectUrl(bucket, key),
      credentials: {
        uploadId: created.UploadId,
        accessKey: s3AccessKey,
        secretKey: gateSecret,
        sessionToken,
        region,
        assetARN: `arn:aws:s3:::${bucket}/${key}`,
      },
    };
  }
  await ensureContainer(bucket);
  const token = generateBlobSASQueryParameters({
    containerName: bucket,
    blobName: key,
    permissions: BlobSASPermissions.parse('cw'),
    protocol: SASProtocol.HttpsAndHttp,
    startsOn: new Date(Date.now() - 5 * 60 * 1000),
    expiresOn: new Date(Date.now() + 60 * 60 * 1000),
  }, azureCredential).toString();
  uploads.set(`${bucket}/azure/${key}`, {});
  return { href: blobUrl(bucket, key), credentials: { token, bucketName: bucket, objectId: key } };
}

async function storedObject(bucket, store, key) {
  if (store === 's3') {
    const answer = await s3.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
    return { bytes: await streamToBuffer(answer.Body), etag: answer.ETag || '' };
  }
  const blob = azure.getContainerClient(bucket).getBlockBlobClient(key);
  const bytes = await blob.downloadToBuffer();
  const properties = await blob.getProperties();
  return { bytes, etag: properties.etag || '' };
}

async function storedLength(bucket, store, key) {
  if (store === 's3') return (await s3.send(new HeadObjectCommand({ Bucket: bucket, Key: key }))).ContentLength;
  return (await azure.getContainerClient(bucket).getBlockBlobClient(key).getProperties()).contentLength;
}

async function storeWhole(bucket, store, key, bytes) {
  if (store === 's3') {
    await ensureBucket(bucket);
    await s3.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: bytes }));
    return;
  }
  await ensureContainer(bucket);
  await azure.getContainerClient(bucket).getBlockBlobClient(key).uploadData(bytes);
}

// The finalise body as the services read it; an answer [status, body] when it cannot be used.
async function finalise(bucket, store, key, raw, lengthOnly) {
  let body;
  try {
    body = JSON.parse(raw.toString('utf8'));
  } catch (error) {
    return [400, { error: 'The finalise body is not JSON' }];
  }
  if (!Array.isArray(body.segments) || typeof body.md5 !== 'string' || typeof body.type !== 'string' ||
      typeof body.contentLength !== 'number') {
    return [400, { error: 'The finalise body lacks segments, md5, type or contentLength' }];
  }
  const upload = uploads.get(`${bucket}/${store}/${key}`);
  if (!upload) return [404, { error: 'No upload was initiated for this key' }];
  if (store === 's3') {
    if (!body.aws || body.aws.uploadId !== upload.uploadId) return [400, { error: 'Wrong upload id' }];
    await s3.send(new CompleteMultipartUploadCommand({
      Bucket: bucket,
      Key: key,
      UploadId: upload.uploadId,
      MultipartUpload: { Parts: body.segments.map((s) => ({ PartNumber: s.segmentNumber, ETag: s.entityTag })) },
    }));
  } else {
    if (!body.azure || body.azure.objectId !== key) return [400, { error: 'Wrong object id' }];
    await azure.getContainerClient(bucket).getBlockBlobClient(key)
      .commitBlockList(body.segments.map((s) => s.blockId));
  }
  uploads.delete(`${bucket}/${store}/${key}`);
  if (lengthOnly) {
    const length = await storedLength(bucket, store, key);
    if (length !== body.contentLength) return [422, { error: 'contentLength differs from the stored object' }];
    return [200, { status: 'complete', length }];
  }
  const stored = (await storedObject(bucket, store, key)).bytes;
  if (stored.length !== body.contentLength) return [422, { error: 'contentLength differs from the stored object' }];
  if (body.md5 !== '' && body.md5 !== crypto.createHash('md5').update(stored).digest('base64')) {
    return [422, { error: 'md5 differs from the stored object' }];
  }
  return [200, { status: 'complete', length: stored.length }];
}

async function handle(request, response) {
  const url = new URL(request.url, `http://127.0.0.1:${port}`);
  let parts = url.pathname.split('/').slice(1);
  let bucket = defaultBucket;
  let prefix = '';
  if (parts[0] === 'buckets') {
    bucket = parts[1] || '';
    if (!bucketName.test(bucket)) return send(response, 404, { error: 'Not a bucket name' });
    prefix = `/buckets/${bucket}`;
    parts = parts.slice(2);
  }
  const [kind, store] = parts;
  const key = parts.slice(2).map(decodeURIComponent).join('/');
  if (request.method === 'GET' && kind === 'health') return send(response, 200, { status: 'ok' });
  if (!['s3', 'azure'].includes(store) || key === '') return send(response, 404, { error: 'Unknown path' });
  const raw = await readBody(request);
  const name = `${bucket}/${store}/${key}`;

  if (request.method === 'GET' && kind === 'object') {
    const stored = await storedObject(bucket, store, key);
    response.setHeader('X-Stored-ETag', stored.etag);
    return send(response, 200, stored.bytes, 'application/octet-stream');
  }
  if (request.method === 'GET' && kind === 'seen') return send(response, 200, seen.get(name) || []);
  if (request.method !== 'PUT') return send(response, 405, { error: 'Method not allowed' });

  const mode = url.searchParams.get('mode');
  if (!seen.has(name)) seen.set(name, []);
  let tags = [];
  try {
    const segments = JSON.parse(raw.toString('utf8')).segments;
    if (Array.isArray(segments)) tags = segments.map((segment) => segment.entityTag || segment.blockId);
  } catch (error) {
    // Not a finalise body.
  }
  seen.get(name).push({ kind, mode, length: raw.length, tags });
  const whole = kind === 'sync' && request.headers['x-content-length'] === undefined;
  if (whole && url.searchParams.get('whole') !== 'refuse') {
    await storeWhole(bucket, store, key, raw);
    return send(response, 201, { status: 'complete', length: raw.length });
  }
  if (kind === 'storage' && mode === 'initiate') {
    const { href, credentials } = await initiate(bucket, store, key);
    const type = store === 's3' ? 'application/vnd.orvex.s3credentials+json'
      : 'application/vnd.orvex.azurecredentials+json';
    return send(response, 202, { 'multipart-href': href, ...credentials }, type);
  }
  if (kind === 'sync') {
    const { href, credentials } = await initiate(bucket, store, key);
    const finalize = `http://127.0.0.1:${port}${prefix}/sync-finalize/${store}/${parts.slice(2).join('/')}`;
    const body = {
      cloudProvider: store === 's3' ? 'aws' : 'azure',
      _links: { multipart: { href }, finalize: { href: finalize } },
    };
    if (store === 's3') {
      const { accessKey, secretKey, sessionToken: token, ...rest } = credentials;
      body.aws = { assetARN: rest.assetARN, uploadId: rest.uploadId, region: rest.region,
        authentication: { accessKey, secretKey, sessionToken: token } };
    } else {
      body.azure = credentials;
    }
    return send(response, whole ? 413 : 202, body, 'application/hal+json');
  }
  if ((kind === 'storage' && mode === 'finalize') || kind === 'sync-finalize') {
    if (url.searchParams.get('finaliseHold') === '1') {
      let gone = false;
      await new Promise((resolve) => {
        const bound = setTimeout(resolve, holdLimitMs);
        response.on('close', () => {
          gone = !response.writableFinished;
          clearTimeout(bound);
          resolve();
        });
      });
      if (gone) return undefined;
    }
    const [status, answer] = await finalise(bucket, store, key, raw, url.searchParams.get('check') === 'length');
    return send(response, status, answer);
  }
  return send(response, 404, { error: 'Unknown request' });
}

const server = http.createServer((request, response) => {
  handle(request, response).catch((error) => {
    if (!response.headersSent) send(response, 502, { error: `Store refused: ${error && error.name}` });
    else response.end();
  });
});
server.listen(port, '127.0.0.1');
process.on('SIGTERM', () => server.close(() => process.exit(0)));
