// Hashes one file off the page's main thread: receives {file}, reads it as a
// stream and answers {sha256, bytes} (sha256 null when the file did not end
// where its size said), or {error} when it could not be read (a file that
// changed while it was read).
import { Sha256 } from './sha256.js';

self.onmessage = async ({ data }) => {
  try {
    const { file } = data;
    const hash = new Sha256();
    const reader = file.stream().getReader();
    let bytes = 0;
    for (;;) {
      const chunk = await reader.read();
      if (chunk.done) break;
      bytes += chunk.value.length;
      if (bytes > file.size) break;
      hash.update(chunk.value);
    }
    self.postMessage({ sha256: bytes === file.size ? hash.hex() : null, bytes });
  } catch (error) {
    self.postMessage({ error: String(error?.message ?? error) });
  }
};
