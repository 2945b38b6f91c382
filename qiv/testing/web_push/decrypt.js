// Decrypts one Web Push body as a browser would, with the published
// aes128gcm decoder: the receiver's private key and auth secret (unpadded
// base64url) as arguments, the body on standard input, the plain text on
// standard output.
// usage: node decrypt.js PRIVATE_KEY AUTH_SECRET < body
const crypto = require('crypto');
const ece = require('http_ece');

const [privateKey, authSecret] = process.argv.slice(2);
const receiver = crypto.createECDH('prime256v1');
receiver.setPrivateKey(Buffer.from(privateKey, 'base64url'));
const chunks = [];
process.stdin.on('data', (chunk) => chunks.push(chunk));
process.stdin.on('end', () => {
  const plain = ece.decrypt(Buffer.concat(chunks), {
    version: 'aes128gcm',
    privateKey: receiver,
    authSecret: authSecret,
  });
  process.stdout.write(plain);
});
