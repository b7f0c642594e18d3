// Incremental SHA-256 (FIPS 180-4) for the upload: WebCrypto digests only a
// whole buffer, so a large file would have to be held in memory at once.
// Our own ~150 lines rather than a package: the client ships as plain ES
// modules without a build step or dependencies, and the tests check this
// against WebCrypto and Node's crypto on every block-boundary length.
const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export class Sha256 {
  #h = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  #w = new Int32Array(64);
  #pending = new Uint8Array(64);  // bytes of an unfinished block
  #pendingLength = 0;
  #length = 0;  // bytes hashed so far
  #done = false;

  // Hashes `bytes` (a Uint8Array, or an ArrayBuffer) after what came before.
  update(bytes) {
    if (this.#done) throw new Error('Sha256: update after digest');
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    this.#length += data.length;
    let at = 0;
    if (this.#pendingLength > 0) {
      const take = Math.min(64 - this.#pendingLength, data.length);
      this.#pending.set(data.subarray(0, take), this.#pendingLength);
      this.#pendingLength += take;
      at = take;
      if (this.#pendingLength < 64) return this;
      this.#blocks(this.#pending, 0, 64);
      this.#pendingLength = 0;
    }
    const whole = at + ((data.length - at) & ~63);
    this.#blocks(data, at, whole);
    this.#pending.set(data.subarray(whole), 0);
    this.#pendingLength = data.length - whole;
    return this;
  }

  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  hex() {
    if (this.#done) throw new Error('Sha256: digest taken twice');
    const bits = this.#length * 8;
    const tail = new Uint8Array(this.#pendingLength < 56 ? 64 : 128);
    tail.set(this.#pending.subarray(0, this.#pendingLength));
    tail[this.#pendingLength] = 0x80;
    const view = new DataView(tail.buffer);
    view.setUint32(tail.length - 8, Math.floor(bits / 0x100000000));
    view.setUint32(tail.length - 4, bits >>> 0);
    this.#blocks(tail, 0, tail.length);
    this.#done = true;
    return Array.from(this.#h, (word) => (word >>> 0).toString(16).padStart(8, '0')).join('');
  }

  // Whole blocks of data[from, to). The rounds run eight at a time with the
  // working variables renamed instead of moved (a round changes only d and
  // h); the words are read big-endian through a DataView.
  #blocks(data, from, to) {
    const w = this.#w;
    const state = this.#h;
    const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
    let h0 = state[0], h1 = state[1], h2 = state[2], h3 = state[3], h4 = state[4], h5 = state[5], h6 = state[6], h7 = state[7];
    for (let p = from; p < to; p += 64) {
      for (let i = 0; i < 16; ++i) w[i] = view.getInt32(p + 4 * i);
      for (let i = 16; i < 64; ++i) {
        const x = w[i - 15], y = w[i - 2];
        const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        w[i] = (((((w[i - 16] + w[i - 7]) | 0) + s0) | 0) + s1) | 0;
      }
      let a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7, t = 0;
      for (let i = 0; i < 64; i += 8) {
        t = (((h + ((K[i + 0] + w[i + 0]) | 0)) | 0) + (g ^ (e & (f ^ g)))) | 0;
        t = (t + (((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7)))) | 0;
        d = (d + t) | 0;
        h = (((t + (((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10)))) | 0) + ((a & b) | (c & (a | b)))) | 0;
        t = (((g + ((K[i + 1] + w[i + 1]) | 0)) | 0) + (f ^ (d & (e ^ f)))) | 0;
        t = (t + (((d >>> 6) | (d << 26)) ^ ((d >>> 11) | (d << 21)) ^ ((d >>> 25) | (d << 7)))) | 0;
        c = (c + t) | 0;
        g = (((t + (((h >>> 2) | (h << 30)) ^ ((h >>> 13) | (h << 19)) ^ ((h >>> 22) | (h << 10)))) | 0) + ((h & a) | (b & (h | a)))) | 0;
        t = (((f + ((K[i + 2] + w[i + 2]) | 0)) | 0) + (e ^ (c & (d ^ e)))) | 0;
        t = (t + (((c >>> 6) | (c << 26)) ^ ((c >>> 11) | (c << 21)) ^ ((c >>> 25) | (c << 7)))) | 0;
        b = (b + t) | 0;
        f = (((t + (((g >>> 2) | (g << 30)) ^ ((g >>> 13) | (g << 19)) ^ ((g >>> 22) | (g << 10)))) | 0) + ((g & h) | (a & (g | h)))) | 0;
        t = (((e + ((K[i + 3] + w[i + 3]) | 0)) | 0) + (d ^ (b & (c ^ d)))) | 0;
        t = (t + (((b >>> 6) | (b << 26)) ^ ((b >>> 11) | (b << 21)) ^ ((b >>> 25) | (b << 7)))) | 0;
        a = (a + t) | 0;
        e = (((t + (((f >>> 2) | (f << 30)) ^ ((f >>> 13) | (f << 19)) ^ ((f >>> 22) | (f << 10)))) | 0) + ((f & g) | (h & (f | g)))) | 0;
        t = (((d + ((K[i + 4] + w[i + 4]) | 0)) | 0) + (c ^ (a & (b ^ c)))) | 0;
        t = (t + (((a >>> 6) | (a << 26)) ^ ((a >>> 11) | (a << 21)) ^ ((a >>> 25) | (a << 7)))) | 0;
        h = (h + t) | 0;
        d = (((t + (((e >>> 2) | (e << 30)) ^ ((e >>> 13) | (e << 19)) ^ ((e >>> 22) | (e << 10)))) | 0) + ((e & f) | (g & (e | f)))) | 0;
        t = (((c + ((K[i + 5] + w[i + 5]) | 0)) | 0) + (b ^ (h & (a ^ b)))) | 0;
        t = (t + (((h >>> 6) | (h << 26)) ^ ((h >>> 11) | (h << 21)) ^ ((h >>> 25) | (h << 7)))) | 0;
        g = (g + t) | 0;
        c = (((t + (((d >>> 2) | (d << 30)) ^ ((d >>> 13) | (d << 19)) ^ ((d >>> 22) | (d << 10)))) | 0) + ((d & e) | (f & (d | e)))) | 0;
        t = (((b + ((K[i + 6] + w[i + 6]) | 0)) | 0) + (a ^ (g & (h ^ a)))) | 0;
        t = (t + (((g >>> 6) | (g << 26)) ^ ((g >>> 11) | (g << 21)) ^ ((g >>> 25) | (g << 7)))) | 0;
        f = (f + t) | 0;
        b = (((t + (((c >>> 2) | (c << 30)) ^ ((c >>> 13) | (c << 19)) ^ ((c >>> 22) | (c << 10)))) | 0) + ((c & d) | (e & (c | d)))) | 0;
        t = (((a + ((K[i + 7] + w[i + 7]) | 0)) | 0) + (h ^ (f & (g ^ h)))) | 0;
        t = (t + (((f >>> 6) | (f << 26)) ^ ((f >>> 11) | (f << 21)) ^ ((f >>> 25) | (f << 7)))) | 0;
        e = (e + t) | 0;
        a = (((t + (((b >>> 2) | (b << 30)) ^ ((b >>> 13) | (b << 19)) ^ ((b >>> 22) | (b << 10)))) | 0) + ((b & c) | (d & (b | c)))) | 0;
      }
      h0 = (h0 + a) | 0; h1 = (h1 + b) | 0; h2 = (h2 + c) | 0; h3 = (h3 + d) | 0;
      h4 = (h4 + e) | 0; h5 = (h5 + f) | 0; h6 = (h6 + g) | 0; h7 = (h7 + h) | 0;
    }
    state[0] = h0; state[1] = h1; state[2] = h2; state[3] = h3; state[4] = h4; state[5] = h5; state[6] = h6; state[7] = h7;
  }
}
