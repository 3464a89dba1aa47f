'use strict';
// Signature Version 4 of one request, computed with the AWS SDK's signer (@smithy/signature-v4):
// its canonical headers, query, payload hash, canonical request, signing key and signature.
// The SDK's sign() drops a "Date" header before signing, since the SDK would write its own; the
// engine sends and signs one, so the request is signed here from the SDK's own pieces instead.
const { SignatureV4, getCanonicalHeaders, getPayloadHash, createScope } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');
const { escapeUri } = require('@smithy/core/protocols');

// request: {method, path (already encoded), query ({name: value or [values]}), headers}.
// Headers are signed as given, all of them; `longDate` is the "x-amz-date" time stamp.
// Returns {signedHeaders, signature, scope}.
async function signatureOf(request, { region, service, accessKey, secretKey, longDate }) {
  const signer = new SignatureV4({
    service,
    region,
    credentials: { accessKeyId: accessKey, secretAccessKey: secretKey },
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const shortDate = longDate.slice(0, 8);
  const scope = createScope(shortDate, region, service);
  const payloadHash = await getPayloadHash(request, Sha256);
  const canonicalHeaders = getCanonicalHeaders(request);
  const canonicalRequest = signer.createCanonicalRequest(request, canonicalHeaders, payloadHash);
  const signingKey = signer.getSigningKey({ accessKeyId: accessKey, secretAccessKey: secretKey }, region, shortDate,
    service);
  const signature = await signer.getSignature(longDate, scope, signingKey, canonicalRequest);
  return { signedHeaders: Object.keys(canonicalHeaders).sort().join(';'), signature, scope };
}

// The S3 form of a path: every segment of the decoded path encoded on its own.
function encodePath(decodedPath) {
  return decodedPath.split('/').map(escapeUri).join('/');
}

module.exports = { signatureOf, encodePath };
