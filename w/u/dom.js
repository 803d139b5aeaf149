/*
 * dom.js: the one DOM helper the console's cards share.
 */

// A new `tag` element of `doc`: each of `props` set as the element's property when it has
// one (`dataset` merged), as an attribute otherwise; `children` (nodes or text) appended.
export function element(doc, tag, props = {}, children = []) {
  const el = doc.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k in el) el[k] = v;
    else el.setAttribute(k, v);
  }
  for (const c of children) el.append(c);
  return el;
}
