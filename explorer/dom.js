// A small element builder. Every value from the chain or the URL enters the
// page through here as a text node, never as markup.
//
// This file is the same in landing/ and explorer/; keep the copies identical.

/**
 * h('a', {href: '/x', class: 'y'}, 'text', child) builds an element.
 * Strings, numbers and BigInts become text nodes; null, undefined and false
 * are skipped; arrays are flattened. Attributes named on* are refused so that
 * no handler can be set from data; use addEventListener instead.
 */
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (/^on/i.test(name)) throw new Error(`event attribute ${name} is not allowed`);
    if (name === 'dataset') Object.assign(el.dataset, value);
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

/** Appends children to a node with the same rules as h(). */
export function append(parent, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

/** Replaces all children of a node. */
export function replace(parent, ...children) {
  parent.replaceChildren();
  return append(parent, children);
}
