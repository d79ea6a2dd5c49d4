// How large files travel: the one-shot limit, pieces of a Blob, buffers freed early.

// How large files travel. A piece is a multiple of 48 bytes, so its Base64 has no
// padding (3-byte groups) and the next piece starts on an AES block (16 bytes).
// Files up to oneShotMaxBytes take one WebCrypto call instead. keepMaxChars is the
// longest Base64 ciphertext the page database is given in one record: in this engine
// a put of 992 MiB of text works, one of 1 GiB fails, and the origin's quota is
// about 1 GiB in all. Tests lower these.
export const VAULT_ROAD = {
  pieceBytes: 48 * 174763, // just over 8 MiB
  oneShotMaxBytes: 16 * 1048576,
  keepMaxChars: 768 * 1048576,
};

export function useOneShot(size) {
  return size <= VAULT_ROAD.oneShotMaxBytes;
}

// [start, end) of each piece of `size` bytes: whole pieces, then the short rest.
export function pieceRanges(size, pieceBytes = VAULT_ROAD.pieceBytes) {
  const ranges = [];
  for (let start = 0; start < size; start += pieceBytes) ranges.push([start, Math.min(size, start + pieceBytes)]);
  return ranges;
}

// The bytes of each range of a Blob in order; the next read already runs while the
// caller works on this piece.
export async function* readBlobPieces(blob, ranges) {
  const read = (i) => {
    const pending = blob.slice(ranges[i][0], ranges[i][1]).arrayBuffer();
    pending.catch(() => {}); // a caller that stops early never awaits it
    return pending;
  };
  let next = ranges.length ? read(0) : null;
  for (let i = 0; i < ranges.length; i++) {
    const buffer = await next;
    next = i + 1 < ranges.length ? read(i + 1) : null;
    yield new Uint8Array(buffer);
  }
}

// Frees a buffer we own at once rather than at some later collection: on big
// files the buffers that follow (Base64 text, the .vault file) are larger still.
export function releaseBuffer(buffer) {
  if (typeof buffer.transfer === 'function') buffer.transfer(0);
}

export function concatBytes(a, b) {
  const joined = new Uint8Array(a.length + b.length);
  joined.set(a);
  joined.set(b, a.length);
  return joined;
}
