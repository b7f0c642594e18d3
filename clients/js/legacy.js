// The legacy commands' printer list in records: getPrintInfo answers either
// an array of objects with base64 texts, or one base64 text of
// "name^driver^port^regFlag^reason^addInfo|..." in which a name's own "^"
// and "|" come as "&#94;" and "&#124;".

function textFromBase64(base64) {
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

const unescapeName = (name) => name.replace(/&#94;/g, '^').replace(/&#124;/g, '|');

// [{name, driver, port, regFlag, reason}] of either form; null when the
// result has neither shape or is not base64.
export function parsePrinters(printResult) {
  try {
    if (Array.isArray(printResult)) {
      return printResult.map((p) => ({
        name: unescapeName(textFromBase64(String(p?.name ?? ''))),
        driver: textFromBase64(String(p?.driver ?? '')),
        port: textFromBase64(String(p?.port ?? p?.prot ?? '')),
        regFlag: String(p?.regFlag),
        reason: String(p?.reason),
      }));
    }
    if (typeof printResult !== 'string') return null;
    const printers = [];
    for (const record of textFromBase64(printResult).split('|').filter((r) => r.length > 0)) {
      const fields = record.split('^');
      if (fields.length < 6) return null;
      // Driver and port are not escaped and may hold "^": the last three fields are fixed.
      const tail = fields.slice(-3);
      const middle = fields.slice(1, -3);
      printers.push({
        name: unescapeName(fields[0]),
        driver: middle[0] || '',
        port: middle.slice(1).join('^'),
        regFlag: tail[0],
        reason: tail[1],
      });
    }
    return printers;
  } catch {
    return null;
  }
}
