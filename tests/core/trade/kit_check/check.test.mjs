// Transactions signed by the trading desk, read back by an independent Solana
// library: each must decode, carry exactly the wallet's signature, verify
// over its message bytes, hold the message that was built, and encode back to
// the same bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  getBase64Decoder,
  getBase64Encoder,
  getCompiledTransactionMessageDecoder,
  getPublicKeyFromAddress,
  getTransactionDecoder,
  getTransactionEncoder,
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
