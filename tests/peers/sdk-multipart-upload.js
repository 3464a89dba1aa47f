'use strict';
// The AWS SDK's own multipart upload of one file (lib-storage's Upload), the peer that the upload
// bench measures the engine against: the same file, to the same s3rver through the same signature
// check, with the same part size and number of parts in flight.
//
//   node sdk-multipart-upload.js --endpoint URL --bucket B --key K --file F --access-key A
//        --secret-key X [--session-token T] [--part-size BYTES] [--queue-size N]
//
// The time starts after the SDK is loaded and the file opened, and ends when the upload is
// complete; one line of JSON on standard output: {"seconds", "cpuSeconds", "bytes", "etag"}.
// Checksums other than the ones S3 requires are off, as for the service's own calls: s3rver keeps
// none, and the engine sends none.
// Nothing here logs a key, a token or a signature. Exit status 1 when the upload failed.
const fs = require('fs');
const { S3Client } = require('@aws-sdk/client-s3');
const { Upload } = require('@aws-sdk/lib-storage');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

async function main() {
  const file = option('file');
  const bytes = fs.statSync(file).size;
  const client = new S3Client({
    endpoint: option('endpoint'),
    region: 'us-east-1',
    forcePathStyle: true,
    credentials: {
      accessKeyId: option('access-key'),
      secretAccessKey: option('secret-key'),
      sessionToken: option('session-token') || undefined,
    },
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
  });
  const body = fs.createReadStream(file);
  const startCpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  const upload = new Upload({
    client,
    params: { Bucket: option('bucket'), Key: option('key'), Body: body },
    partSize: Number(option('part-size', 8 * 1024 * 1024)),
    queueSize: Number(option('queue-size', 8)),
    leavePartsOnError: false,
  });
  const result = await upload.done();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(startCpu);
  process.stdout.write(`${JSON.stringify({
    seconds,
    cpuSeconds: (cpu.user + cpu.system) / 1e6,
    bytes,
    etag: result.ETag || '',
  })}\n`);
}

main().catch((error) => {
  process.stderr.write(`sdk-multipart-upload: ${error.name || 'Error'}: ${error.message}\n`);
  process.exit(1);
});
