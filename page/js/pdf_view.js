// A PDF's pages, drawn by pdf.js from the bytes the host answers, each with
// the text pdf.js finds on it. The library is the page's vendor files
// (vendor/pdf.mjs and its worker vendor/pdf.worker.mjs), loaded on first use.
//
// Nothing in the document runs: pdf.js's core never executes a PDF's
// scripts (only its viewer's scripting sandbox would, and the page serves
// none), forms are drawn as they look, and links are not made. The bytes are
// handed over whole, so pdf.js fetches nothing. Pages are drawn a few at a
// time, so a long PDF does not hold a canvas per page at once.
import {h} from './dom.js';

export const PAGES_AT_ONCE = 10;
const WIDTH = 760; // CSS pixels a page is drawn at
let library = null;

function pdfjs() {
  library ??= import('../vendor/pdf.mjs').then((found) => {
    found.GlobalWorkerOptions.workerSrc = new URL('../vendor/pdf.worker.mjs', import.meta.url).href;
    return found;
  });
  return library;
}

// The bytes of Base64 text.
export function bytesOf(base64) {
  const raw = atob(String(base64));
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// The text of one page: pdf.js's pieces, a line break where it ends a line.
function pageText(content) {
  return content.items.map((item) => `${item.str ?? ''}${item.hasEOL ? '\n' : ''}`).join('').trim();
}

async function drawPage(doc, number) {
  const page = await doc.getPage(number);
  const unscaled = page.getViewport({scale: 1});
  const viewport = page.getViewport({scale: WIDTH / unscaled.width});
  const ratio = globalThis.devicePixelRatio || 1;
  const canvas = h('canvas', {class: 'pdf-canvas', width: Math.floor(viewport.width * ratio), height: Math.floor(viewport.height * ratio)});
  canvas.style.width = `${Math.floor(viewport.width)}px`;
  const context = canvas.getContext('2d');
  await page.render({canvasContext: context, canvas, viewport, transform: ratio === 1 ? null : [ratio, 0, 0, ratio, 0, 0]}).promise;
  const text = pageText(await page.getTextContent());
  page.cleanup();
  return {canvas, text};
}

// An element that shows the PDF of `bytes` (a Uint8Array) once drawn.
export function pdfPages(bytes) {
  const root = h('section', {class: 'pdf-view'}, h('p', {class: 'tone-muted'}, 'Drawing the PDF…'));
  show(root, bytes);
  return root;
}

async function show(root, bytes) {
  let found;
  try {
    found = await pdfjs();
  } catch {
    root.replaceChildren(h('p', {class: 'pdf-problem tone-warning'}, 'The PDF viewer is not part of this program; open the file in its app instead.'));
    return;
  }
  let doc;
  try {
    doc = await found.getDocument({data: bytes, enableXfa: false, disableAutoFetch: true, disableStream: true, stopAtErrors: false}).promise;
  } catch (error) {
    root.replaceChildren(h('p', {class: 'pdf-problem tone-error'}, `This PDF could not be read: ${String(error?.message ?? error)}`));
    return;
  }
  const list = h('ol', {class: 'pdf-pages'});
  const facts = h('p', {class: 'pdf-facts'}, doc.numPages === 1 ? '1 page' : `${doc.numPages} pages`);
  const more = h('div', {class: 'pdf-more'});
  root.replaceChildren(facts, list, more);
  let withText = 0;
  const next = async (from) => {
    more.replaceChildren();
    const to = Math.min(doc.numPages, from + PAGES_AT_ONCE - 1);
    for (let number = from; number <= to; number += 1) {
      const item = h('li', {class: 'pdf-page', dataset: {page: String(number)}}, h('p', {class: 'pdf-page-number'}, `Page ${number}`));
      list.append(item);
      try {
        const {canvas, text} = await drawPage(doc, number);
        if (text) withText += 1;
        item.append(canvas, text ? h('pre', {class: 'pdf-text'}, text) : h('p', {class: 'pdf-text tone-muted'}, 'No text on this page.'));
      } catch (error) {
        item.append(h('p', {class: 'pdf-problem tone-error'}, `This page could not be drawn: ${String(error?.message ?? error)}`));
      }
    }
    if (to < doc.numPages) {
      more.replaceChildren(
        h('button', {type: 'button', class: 'pdf-next', onclick: () => next(to + 1)}, `Next pages (${to} of ${doc.numPages} drawn)`),
      );
    } else if (withText === 0) {
      more.replaceChildren(h('p', {class: 'tone-muted'}, 'This PDF has no text layer (a scan or images only).'));
    }
  };
  await next(1);
}
