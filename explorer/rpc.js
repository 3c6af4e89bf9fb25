// Client of the node's JSON-RPC endpoint at /rpc on the page's own origin.
//
// Amounts, balances, nonces and heights are unsigned 64-bit integers that the
// node writes as bare JSON numbers, up to 2^64-1. JSON.parse would round them
// to doubles, so responses are read with parseJSON below, which turns every
// integer literal into a BigInt. Numbers with a fraction or an exponent stay
// Numbers. Requests are written with toJSON, which writes BigInts as digits.
//
// This file is the same in landing/ and explorer/; keep the copies identical.

/** The node answered, but with an error (an "error" member or a non-200 status). */
export class RpcError extends Error {
  constructor(message, method) {
    super(message);
    this.name = 'RpcError';
    this.method = method;
  }
}

/** The request never got an answer: the node is down or the network failed. */
export class NodeUnreachable extends Error {
  constructor(message) {
    super(message);
    this.name = 'NodeUnreachable';
  }
}

const kNumber = /-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;
const kWhitespace = /[ \t\n\r]*/y;

/**
 * Parses JSON text like JSON.parse, except that integer literals become
 * BigInt. Object members are plain own properties, "__proto__" included.
 * Throws SyntaxError on malformed text or trailing garbage.
 */
export function parseJSON(text) {
  let pos = 0;

  const fail = (what) => {
    throw new SyntaxError(`Bad JSON at offset ${pos}: ${what}`);
  };
  const skipSpace = () => {
    kWhitespace.lastIndex = pos;
    kWhitespace.exec(text);
    pos = kWhitespace.lastIndex;
  };
  const expect = (ch) => {
    skipSpace();
    if (text[pos] !== ch) fail(`expected '${ch}'`);
    pos++;
  };

  const parseString = () => {
    // Find the closing quote, then let JSON.parse decode the escapes.
    const start = pos;
    pos++;
    for (;;) {
      const ch = text[pos];
      if (ch === undefined) fail('unterminated string');
      if (ch === '"') break;
      pos += ch === '\\' ? 2 : 1;
    }
    pos++;
    return JSON.parse(text.slice(start, pos));
  };

  const parseValue = () => {
    skipSpace();
    const ch = text[pos];
    if (ch === '{') {
      pos++;
      const obj = {};
      skipSpace();
      if (text[pos] === '}') {
        pos++;
        return obj;
      }
      for (;;) {
        skipSpace();
        if (text[pos] !== '"') fail('expected a member name');
        const key = parseString();
        expect(':');
        Object.defineProperty(obj, key, {
          value: parseValue(),
          enumerable: true,
          writable: true,
          configurable: true,
        });
        skipSpace();
        if (text[pos] === ',') {
          pos++;
          continue;
        }
        expect('}');
        return obj;
      }
    }
    if (ch === '[') {
      pos++;
      const arr = [];
      skipSpace();
      if (text[pos] === ']') {
        pos++;
        return arr;
      }
      for (;;) {
        arr.push(parseValue());
        skipSpace();
        if (text[pos] === ',') {
          pos++;
          continue;
        }
        expect(']');
        return arr;
      }
    }
    if (ch === '"') return parseString();
    for (const [word, value] of [
      ['true', true],
      ['false', false],
      ['null', null],
    ]) {
      if (text.startsWith(word, pos)) {
        pos += word.length;
        return value;
      }
    }
    kNumber.lastIndex = pos;
    const m = kNumber.exec(text);
    if (!m) fail('unexpected character');
    pos = kNumber.lastIndex;
    return m[1] === undefined && m[2] === undefined ? BigInt(m[0]) : Number(m[0]);
  };

  const value = parseValue();
  skipSpace();
  if (pos !== text.length) fail('trailing characters');
  return value;
}

/** Writes a value as compact JSON; BigInts are written as integer literals. */
export function toJSON(value) {
  if (value === null || value === undefined) return 'null';
  switch (typeof value) {
    case 'bigint':
      return value.toString();
    case 'number':
      if (!Number.isFinite(value)) throw new TypeError('cannot write a non-finite number');
      return String(value);
    case 'string':
    case 'boolean':
      return JSON.stringify(value);
    case 'object':
      if (Array.isArray(value)) return `[${value.map(toJSON).join(',')}]`;
      return `{${Object.keys(value)
        .map((k) => `${JSON.stringify(k)}:${toJSON(value[k])}`)
        .join(',')}}`;
    default:
      throw new TypeError(`cannot write a ${typeof value} as JSON`);
  }
}

let nextId = 1;

/**
 * Calls one RPC method and gives its "result". Throws NodeUnreachable when
 * no answer arrives, RpcError when the node reports an error.
 */
export async function rpc(method, params = [], { signal } = {}) {
  const body = toJSON({ method, params, id: nextId++ });
  let res;
  try {
    res = await fetch('/rpc', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      cache: 'no-store',
      signal,
    });
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new NodeUnreachable('Cannot reach the node. It may be stopped or restarting.');
  }
  let text;
  try {
    text = await res.text();
  } catch {
    throw new NodeUnreachable('The connection to the node broke while reading its answer.');
  }
  if (!res.ok) {
    const detail = text.trim().slice(0, 200);
    throw new RpcError(`The node answered with status ${res.status}${detail ? `: ${detail}` : ''}.`, method);
  }
  let msg;
  try {
    msg = parseJSON(text);
  } catch {
    throw new RpcError('The node sent an answer that is not valid JSON.', method);
  }
  if (msg === null || typeof msg !== 'object') {
    throw new RpcError('The node sent an answer of an unexpected shape.', method);
  }
  if (typeof msg.error === 'string' && msg.error !== '') throw new RpcError(msg.error, method);
  return msg.result ?? null;
}
