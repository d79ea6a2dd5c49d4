// Base64: the engine's own where it has it, else portable.

// Base64 without native support runs over pieces of a whole number of 3-byte
// groups, so their texts join without inner padding.
const BASE64_PIECE_BYTES = 3 * 0x8000;
const BASE64_CALL_BYTES = 0x8000;
const BASE64_PIECE_CHARS = (BASE64_PIECE_BYTES / 3) * 4;
const BASE64_WHITESPACE = /[\t\n\f\r ]+/g;
const BASE64_TEXT = /^[A-Za-z0-9+/]*={0,2}$/;
// Base64 that JSON writes without escapes.
export const PLAIN_BASE64 = /^[A-Za-z0-9+/=]*$/;

// Bytes of an ArrayBuffer or of any view on one, without copying.
export function asBytes(data) {
  return data instanceof ArrayBuffer
    ? new Uint8Array(data)
    : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
}

// Without native Base64: btoa over pieces, fed by String.fromCharCode in calls
// small enough for the engine's argument limit.
function encodeBase64Portable(bytes) {
  const pieces = [];
  for (let i = 0; i < bytes.length; i += BASE64_PIECE_BYTES) {
    const piece = bytes.subarray(i, i + BASE64_PIECE_BYTES);
    let binary = '';
    for (let j = 0; j < piece.length; j += BASE64_CALL_BYTES) {
      binary += String.fromCharCode.apply(null, piece.subarray(j, j + BASE64_CALL_BYTES));
    }
    pieces.push(btoa(binary));
  }
  return pieces.join('');
}

// The native encoder writes the result directly; cutting its input into
// pieces would only add a joined copy as large as the result (measured: slower
// and a third more peak memory on a 256 MB vault).
export function arrayBufferToBase64(data) {
  const bytes = asBytes(data);
  return typeof bytes.toBase64 === 'function' ? bytes.toBase64() : encodeBase64Portable(bytes);
}

// Forgiving decoding (white space skipped, padding optional) for engines
// without Uint8Array.fromBase64; atob runs per piece so that no binary string
// as long as the data is ever built.
export function decodeBase64Portable(text) {
  if (typeof text !== 'string') throw new TypeError('Base64 input must be a string');
  const clean = text.replace(BASE64_WHITESPACE, '');
  const data = clean.replace(/=+$/, '');
  const padded = data.length < clean.length;
  if (!BASE64_TEXT.test(clean) || (padded && clean.length % 4 !== 0) || data.length % 4 === 1) {
    atob(clean); // throws the engine's own error for each of these texts
    throw new SyntaxError('Invalid Base64 text');
  }
  const bytes = new Uint8Array(Math.floor((data.length * 3) / 4));
  let offset = 0;
  for (let i = 0; i < data.length; i += BASE64_PIECE_CHARS) {
    const binary = atob(data.slice(i, i + BASE64_PIECE_CHARS));
    for (let j = 0; j < binary.length; j++) bytes[offset++] = binary.charCodeAt(j);
  }
  return bytes;
}

export function base64ToArrayBuffer(text) {
  const bytes = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64(text) : decodeBase64Portable(text);
  return bytes.buffer;
}

// Characters of the padded Base64 of `byteLength` bytes.
export function base64Length(byteLength) {
  return Math.ceil(byteLength / 3) * 4;
}
