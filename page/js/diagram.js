// A diagram an agent stored, drawn with Mermaid beside its checked source.
// The stored text opens with a metadata line ("%% qiv-diagram " and a JSON
// object) that Mermaid reads as a comment; the title, kind and version shown
// come from it, and plain Mermaid text without it is drawn untitled.
//
// Mermaid runs in its strict security level, and what it draws goes into the
// page as a picture (an SVG image), never as markup: a label the model wrote
// cannot run anything even past Mermaid's own sanitising. The library is the
// page's vendor file vendor/mermaid.min.js, loaded on first use; where it is
// missing the source alone is shown, with a sentence that says why.
import {h} from './dom.js';

const MARK = '%% qiv-diagram ';
let library = null;
let drawn = 0;

function mermaid() {
  library ??= new Promise((resolve, reject) => {
    const script = h('script', {src: new URL('../vendor/mermaid.min.js', import.meta.url).href});
    script.addEventListener('load', () => (globalThis.mermaid ? resolve(globalThis.mermaid) : reject(new Error('no Mermaid'))));
    script.addEventListener('error', () => reject(new Error('no Mermaid')));
    document.head.append(script);
  }).then((found) => {
    found.initialize({startOnLoad: false, securityLevel: 'strict', htmlLabels: false, suppressErrorRendering: true});
    return found;
  });
  return library;
}

// The Mermaid types a plain text may declare, by the first word of its
// first line that is neither empty nor a "%%" comment.
const HEADERS = new Map([
  ['flowchart', 'flowchart'],
  ['graph', 'flowchart'],
  ['sequenceDiagram', 'sequence'],
  ['classDiagram', 'class'],
  ['classDiagram-v2', 'class'],
  ['stateDiagram', 'state'],
  ['stateDiagram-v2', 'state'],
  ['erDiagram', 'er'],
]);

function plainKind(lines) {
  const line = lines.map((one) => one.trim()).find((one) => one !== '' && !one.startsWith('%%'));
  return HEADERS.get(line?.split(/\s+/)[0]) ?? '';
}

// {title, kind, version, source} of a stored text; null when its first line
// carries the metadata mark but no metadata object.
// Whether the stored text's first line is its metadata.
const hasMeta = (text) => String(text).split('\n')[0].trim().startsWith(MARK);

export function diagramParts(text) {
  const lines = String(text).split('\n');
  const first = lines[0].trim();
  if (!hasMeta(text)) return {title: '', kind: plainKind(lines), version: 1, source: String(text).trimEnd()};
  let meta;
  try {
    meta = JSON.parse(first.slice(MARK.length));
  } catch {
    return null;
  }
  if (!meta || typeof meta !== 'object' || Array.isArray(meta)) return null;
  // The kind is its name, or an object holding only that name (set to null).
  const named = meta.kind && typeof meta.kind === 'object' ? Object.keys(meta.kind) : [];
  const kind = typeof meta.kind === 'string' ? meta.kind : named.length === 1 && meta.kind[named[0]] === null ? named[0] : null;
  if (kind === null) return null;
  return {
    title: typeof meta.title === 'string' ? meta.title : '',
    kind,
    version: Number.isInteger(meta.version) && meta.version >= 0 ? meta.version : 1,
    source: lines.slice(1).join('\n').trimEnd(),
  };
}

// Replaces what `node` shows with the diagram of the stored `text`.
export async function showDiagram(node, text) {
  const parts = diagramParts(text);
  if (!parts) {
    node.replaceChildren(
      h('p', {class: 'diagram-problem tone-error'}, 'This artifact is not a diagram: its first line is not readable metadata.'),
      h('pre', {class: 'diagram-source', dataset: {linesBefore: '0'}}, String(text)),
    );
    return;
  }
  const facts = [parts.title || 'Untitled diagram', parts.kind, `version ${parts.version}`].filter(Boolean).join(' · ');
  const drawing = h('figure', {class: 'diagram-drawing'}, h('p', {class: 'tone-muted'}, 'Drawing the diagram…'));
  node.replaceChildren(
    h(
      'div',
      {class: 'diagram'},
      h('p', {class: 'diagram-facts'}, facts),
      // The metadata line is not shown, so that a selection in the source is
      // told at its line in the stored text.
      h('div', {class: 'diagram-columns'}, drawing, h('pre', {class: 'diagram-source', dataset: {linesBefore: hasMeta(text) ? '1' : '0'}}, parts.source)),
    ),
  );
  let found;
  try {
    found = await mermaid();
  } catch {
    drawing.replaceChildren(h('p', {class: 'diagram-problem tone-warning'}, 'The diagram library is not part of this program; the source is shown alone.'));
    return;
  }
  try {
    drawn += 1;
    const {svg} = await found.render(`qiv-diagram-${drawn}`, String(text));
    drawing.replaceChildren(
      h('img', {class: 'diagram-picture', alt: parts.title || 'Diagram', src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`}),
    );
  } catch (error) {
    const why = String(error?.message ?? error).split('\n')[0];
    drawing.replaceChildren(h('p', {class: 'diagram-problem tone-error'}, `This diagram could not be drawn: ${why}`));
  }
}
