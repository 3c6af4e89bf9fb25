// Formatting of chain values for display, and parsing of typed amounts.
// Amounts are BigInt base units; one VEK is 10^8 base units.
//
// This file is the same in landing/ and explorer/; keep the copies identical.

export const kDecimals = 8;
export const kOneVEK = 10n ** BigInt(kDecimals);
export const kMaxU64 = (1n << 64n) - 1n;
export const kZeroHash = '0'.repeat(64);
export const kZeroAddress = '0'.repeat(40);

/** Converts a value from an RPC answer (BigInt, or Number for odd input) to BigInt. */
export function big(value) {
  if (typeof value === 'bigint') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return BigInt(Math.trunc(value));
  return 0n;
}

function group(digits) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

/** "1,234.50000000" for 123450000000n base units: exact, always 8 decimals. */
export function formatAmount(units) {
  const u = big(units);
  const neg = u < 0n;
  const abs = neg ? -u : u;
  const whole = abs / kOneVEK;
  const frac = (abs % kOneVEK).toString().padStart(kDecimals, '0');
  return `${neg ? '-' : ''}${group(whole.toString())}.${frac}`;
}

/** formatAmount with the unit: "1,234.50000000 VEK". */
export function formatVEK(units) {
  return `${formatAmount(units)} VEK`;
}

/** "123450000000 base units", for hover text and details. */
export function formatBaseUnits(units) {
  const u = big(units);
  return `${u.toString()} base unit${u === 1n ? '' : 's'}`;
}

/**
 * Reads an amount typed in VEK ("1", "0.5", "1,000.25") into base units.
 * Throws RangeError with a message fit for the user when it can't.
 */
export function parseVEK(text) {
  const t = String(text)
    .trim()
    .replace(/[,_\s]/g, '');
  const m = /^(\d*)(?:\.(\d*))?$/.exec(t);
  if (t === '' || t === '.' || !m) throw new RangeError('Enter an amount such as 1.5');
  const fracDigits = m[2] ?? '';
  if (fracDigits.length > kDecimals) {
    throw new RangeError(`At most ${kDecimals} decimal places`);
  }
  const units = BigInt(m[1] === '' ? '0' : m[1]) * kOneVEK + BigInt(fracDigits.padEnd(kDecimals, '0') || '0');
  if (units > kMaxU64) throw new RangeError('Amount too large');
  return units;
}

/** The first and last characters of a long hash, for tables. */
export function shortHash(text, head = 8, tail = 6) {
  const s = String(text);
  return s.length <= head + tail + 1 ? s : `${s.slice(0, head)}…${s.slice(-tail)}`;
}

/** A Unix time in seconds as the viewer's local date and time. */
export function formatTime(seconds) {
  const ms = Number(big(seconds)) * 1000;
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return 'invalid time';
  return d.toLocaleString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

/** "12 s ago", "5 min ago", "3 h ago", "2 days ago"; "in 4 s" for a time ahead. */
export function formatAge(seconds, nowMs = Date.now()) {
  const diff = Math.round(nowMs / 1000 - Number(big(seconds)));
  const abs = Math.abs(diff);
  let text;
  if (abs < 60) text = `${abs} s`;
  else if (abs < 3600) text = `${Math.floor(abs / 60)} min`;
  else if (abs < 86400) text = `${Math.floor(abs / 3600)} h`;
  else {
    const days = Math.floor(abs / 86400);
    text = `${days} day${days === 1 ? '' : 's'}`;
  }
  if (abs < 2) return 'just now';
  return diff >= 0 ? `${text} ago` : `in ${text}`;
}

/** True for text shaped like an address: "vek1" and 42 characters. */
export function looksLikeAddress(text) {
  return typeof text === 'string' && text.length === 42 && text.startsWith('vek1');
}

/** True for a 64-character hexadecimal hash text (either case). */
export function looksLikeHash(text) {
  return /^[0-9a-fA-F]{64}$/.test(text);
}
