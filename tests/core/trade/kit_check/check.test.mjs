// Transactions signed by the trading desk, read back by an independent Solana
// library: each must decode, carry exactly the wallet's signature, verify
// over its message bytes, hold the message that was built, and encode back to
// the same bytes. And the other way: transactions that library compiled,
// signed and encoded, read by our decoder, must hold what was built, with
// signatures that verify, and encode back to the same bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  createKeyPairFromPrivateKeyBytes,
  getAddressDecoder,
  getAddressFromPublicKey,
  getBase58Decoder,
  getBase64Decoder,
  getBase64Encoder,
  getCompiledTransactionMessageDecoder,
  getCompiledTransactionMessageEncoder,
  getPublicKeyFromAddress,
  getTransactionDecoder,
  getTransactionEncoder,
  signBytes,
  verifySignature,
} from '@solana/kit';

const signed = JSON.parse(execFileSync(process.env.SIGNED_TRANSACTIONS_BIN, { encoding: 'utf8' }));
const base64 = getBase64Encoder();
const fromBytes = getBase64Decoder();

function plain(message) {
  return {
    version: message.version,
    header: { ...message.header },
    staticAccounts: [...message.staticAccounts],
    lifetimeToken: message.lifetimeToken,
    instructions: message.instructions.map((instruction) => ({
      programAddressIndex: instruction.programAddressIndex,
      accountIndices: [...(instruction.accountIndices ?? [])],
      data: fromBytes.decode(instruction.data ?? new Uint8Array()),
    })),
    addressTableLookups: (message.addressTableLookups ?? []).map((lookup) => ({
      lookupTableAddress: lookup.lookupTableAddress,
      writableIndexes: [...lookup.writableIndexes],
      readonlyIndexes: [...lookup.readonlyIndexes],
    })),
  };
}

test('the trading desk signed every case', () => {
  assert.deepEqual(
    signed.cases.map((item) => item.name),
    ['legacy', 'v0'],
  );
});

for (const item of signed.cases) {
  test(`${item.name}: our signature verifies over the message`, async () => {
    const bytes = base64.encode(item.transaction);
    const transaction = getTransactionDecoder().decode(bytes);

    assert.deepEqual(Object.keys(transaction.signatures), [signed.signer]);
    const signature = transaction.signatures[signed.signer];
    assert.ok(signature, 'the wallet signed');
    const key = await getPublicKeyFromAddress(signed.signer);
    assert.equal(await verifySignature(key, signature, transaction.messageBytes), true);

    const tampered = new Uint8Array(transaction.messageBytes);
    tampered[tampered.length - 1] ^= 1;
    assert.equal(await verifySignature(key, signature, tampered), false);

    assert.deepEqual(Buffer.from(getTransactionEncoder().encode(transaction)), Buffer.from(bytes));
  });

  test(`${item.name}: the message holds what was built`, () => {
    const transaction = getTransactionDecoder().decode(base64.encode(item.transaction));
    const message = getCompiledTransactionMessageDecoder().decode(transaction.messageBytes);
    assert.deepEqual(plain(message), item.message);
  });
}

// ---- transactions the library encoded, read by our decoder ----

const addressOf = (first) => getAddressDecoder().decode(Uint8Array.from({ length: 32 }, (_, i) => (first + i * 5) & 0xff));

async function signerOf(first) {
  const keys = await createKeyPairFromPrivateKeyBytes(Uint8Array.from({ length: 32 }, (_, i) => (first + i) & 0xff));
  return { keys, address: await getAddressFromPublicKey(keys.publicKey) };
}

// A compiled message signed by `signers` (in the order of its signer
// accounts), encoded by the library; `spoil` flips a bit of the first signature.
async function kitTransaction(message, signers, spoil = false) {
  const messageBytes = getCompiledTransactionMessageEncoder().encode(message);
  const signatures = {};
  for (const signer of signers) signatures[signer.address] = await signBytes(signer.keys.privateKey, messageBytes);
  if (spoil) signatures[signers[0].address][0] ^= 1;
  return fromBytes.decode(getTransactionEncoder().encode({ messageBytes, signatures }));
}

const payer = await signerOf(0x11);
const cosigner = await signerOf(0x77);
const kitCases = [
  {
    name: 'legacy, two signers',
    signers: [payer, cosigner],
    message: {
      version: 'legacy',
      header: { numSignerAccounts: 2, numReadonlySignerAccounts: 1, numReadonlyNonSignerAccounts: 1 },
      staticAccounts: [payer.address, cosigner.address, addressOf(0x21), addressOf(0x90)],
      lifetimeToken: addressOf(0x42),
      instructions: [
        { programAddressIndex: 3, accountIndices: [0, 1, 2], data: Uint8Array.of(2, 0, 0, 0, 0x40, 0x42, 0x0f, 0) },
        { programAddressIndex: 3, accountIndices: [], data: new Uint8Array() },
      ],
    },
  },
  {
    name: 'v0 with address tables',
    signers: [payer],
    message: {
      version: 0,
      header: { numSignerAccounts: 1, numReadonlySignerAccounts: 0, numReadonlyNonSignerAccounts: 2 },
      staticAccounts: [payer.address, addressOf(0x10), addressOf(0x20), addressOf(0x30)],
      lifetimeToken: addressOf(0x55),
      instructions: [
        { programAddressIndex: 2, accountIndices: [0, 1, 4, 5, 6], data: new Uint8Array(300).fill(0xa5) },
        { programAddressIndex: 3, accountIndices: [7, 8, 0], data: Uint8Array.of(9) },
      ],
      addressTableLookups: [
        { lookupTableAddress: addressOf(0x60), writableIndexes: [1, 200], readonlyIndexes: [3] },
        { lookupTableAddress: addressOf(0x70), writableIndexes: [], readonlyIndexes: [0, 255] },
      ],
    },
  },
];

const readBack = (encoded) =>
  JSON.parse(
    execFileSync(process.env.SIGNED_TRANSACTIONS_BIN, ['decode'], { input: `${encoded.join('\n')}\n`, encoding: 'utf8' }),
  );

test('our decoder reads what the library encoded and signed', async () => {
  assert.equal(kitCases.length, 2);
  const encoded = await Promise.all(kitCases.map((item) => kitTransaction(item.message, item.signers)));
  const ours = readBack(encoded);
  assert.equal(ours.length, kitCases.length);
  kitCases.forEach((item, i) => {
    const kit = getTransactionDecoder().decode(base64.encode(encoded[i]));
    const kitSignatures = Object.values(kit.signatures).map((signature) => getBase58Decoder().decode(signature));
    assert.equal(kitSignatures.length, item.signers.length, item.name);
    assert.deepEqual(ours[i].signatures, kitSignatures, item.name);
    assert.deepEqual(ours[i].verified, item.signers.map(() => true), item.name);
    assert.deepEqual(ours[i].message, plain(item.message), item.name);
    assert.equal(ours[i].encoded, encoded[i], item.name);
  });
});

test('a spoilt signature does not verify with our code', async () => {
  const [item] = kitCases;
  const [ours] = readBack([await kitTransaction(item.message, item.signers, true)]);
  assert.deepEqual(ours.verified, [false, true]);
});
