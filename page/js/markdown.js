// An agent's answer as Markdown: paragraphs, lists, code blocks, tables and
// links, parsed by marked and then cleaned by DOMPurify, so that no HTML the
// model wrote reaches the page as markup: what survives is the sanitiser's
// safe subset, and every link opens outside the page. Pictures are left out:
// an address the model wrote is never fetched by the page. The two libraries are
// the page's vendor files (vendor/); where they are missing the answer stays
// plain text. HTML in the answer is not rendered at all but shown as text.
const libraries = Promise.all([import('../vendor/marked.js'), import('../vendor/purify.js')])
  .then(([{marked}, {default: DOMPurify}]) => {
    // HTML the model wrote is shown as the text it is, never parsed: the
    // sanitiser then only ever sees the Markdown's own markup.
    marked.use({renderer: {html: (token) => escapeHtml(token.text ?? token.raw ?? '')}});
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
    return {marked, DOMPurify};
  })
  .catch(() => null);

function escapeHtml(text) {
  return String(text).replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;').replaceAll('"', '&quot;');
}

// Replaces what `node` shows with `text` rendered; resolves once done.
export async function showMarkdown(node, text) {
  const found = await libraries;
  if (!found) return;
  const html = found.marked.parse(String(text), {async: false, gfm: true}).trim();
  const clean = found.DOMPurify.sanitize(html, {RETURN_DOM_FRAGMENT: true, FORBID_TAGS: ['style', 'form', 'input', 'button', 'img'], FORBID_ATTR: ['style']});
  node.replaceChildren(clean);
  node.classList.add('markdown');
}
