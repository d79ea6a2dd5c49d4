// How large files travel: the one-shot limit, the keep limit, buffers freed early.

// Files up to oneShotMaxBytes take one WebCrypto call; a larger one that the host's
// chooser picked goes through the host (host-road.js), any other takes the one call
// too. keepMaxChars is the longest Base64 ciphertext the page database is given in one
// record: in this engine a put of 992 MiB of text works, one of 1 GiB fails, and the
// origin's quota is about 1 GiB in all. Tests lower these.
export const VAULT_ROAD = {
  oneShotMaxBytes: 16 * 1048576,
  keepMaxChars: 768 * 1048576,
};

export function useOneShot(size) {
  return size <= VAULT_ROAD.oneShotMaxBytes;
}

// Frees a buffer we own at once rather than at some later collection: on big
// files the buffers that follow (Base64 text, the .vault file) are larger still.
export function releaseBuffer(buffer) {
  if (typeof buffer.transfer === 'function') buffer.transfer(0);
}
