// Two parts of the side panel: the project's artifacts, oldest first, each
// read piece by piece; and beside each agent, the folder it works in, which
// the person may point elsewhere or give back to the project's default.
import {showDiagram} from './diagram.js';
import {errorText, h} from './dom.js';

const PIECE = 262144;

// A diagram the diagram tools stored: its name ends in .mmd.
export const isDiagram = (artifact) => String(artifact?.name ?? '').endsWith('.mmd');

// The whole text of the artifact `ref` names, read piece by piece.
export async function artifactText(call, ref) {
  let out = '';
  for (let offset = 0; ; ) {
    const piece = await call('resource', {ref, operation: {kind: 'artifact', input: {offset, length: PIECE}}});
    if (typeof piece?.text !== 'string') throw new Error(`${piece?.artifact?.name ?? ref.id} is not text`);
    out += piece.text;
    offset += piece.length;
    if (piece.length === 0 || offset >= piece.total) return out;
  }
}

export class ArtifactList {
  constructor(node, call) {
    this.node = node;
    this.call = call;
    this.ref = null;
  }

  // Lists the artifacts of the project the reference names.
  async refresh(projectRef) {
    if (!projectRef) return;
    const ref = {...projectRef, kind: 'artifact', id: ''};
    this.ref = ref;
    try {
      const listed = await this.call('resource', {ref, operation: {kind: 'artifacts', input: null}});
      if (ref === this.ref) this.draw(Array.isArray(listed) ? listed : []);
    } catch (error) {
      if (ref === this.ref) this.node.replaceChildren(h('li', {class: 'tone-error'}, errorText(error)));
    }
  }

  draw(listed) {
    if (!listed.length) {
      this.node.replaceChildren(h('li', {class: 'tone-muted artifacts-empty'}, 'No artifacts yet.'));
      return;
    }
    // An artifact already listed keeps its node, so a piece the person opened
    // stays open when the panel reads the list again.
    const shown = new Map();
    for (const node of this.node.querySelectorAll('li.artifact')) shown.set(node.dataset.artifact, node);
    this.node.replaceChildren(
      ...listed.map((artifact) => {
        const kept = shown.get(String(artifact.id ?? ''));
        if (kept) return kept;
        const body = h('div', {class: 'artifact-body'});
        const open = h(
          'button',
          {type: 'button', class: 'artifact-open', onclick: () => (isDiagram(artifact) ? this.diagram(artifact, body) : this.read(artifact, body, 0))},
          h('span', {class: 'artifact-name'}, String(artifact.name ?? artifact.short ?? '')),
          h('span', {class: 'artifact-kind tone-muted'}, ` ${artifact.kind ?? ''} · ${artifact.size ?? 0} bytes`),
        );
        return h('li', {class: 'artifact', dataset: {artifact: String(artifact.id ?? '')}}, open, body);
      }),
    );
  }

  diagram(artifact, body) {
    return openDiagram(this.call, artifact.ref, body);
  }

  // Shows one piece of the artifact's content, with a way to the next.
  async read(artifact, body, offset) {
    try {
      const piece = await this.call('resource', {ref: artifact.ref, operation: {kind: 'artifact', input: {offset, length: PIECE}}});
      const shown = typeof piece.text === 'string' ? piece.text : String(piece.hex ?? '');
      const pre = h('pre', {class: typeof piece.text === 'string' ? 'artifact-text' : 'artifact-hex'}, shown);
      const end = piece.offset + piece.length;
      const more =
        end < piece.total
          ? h('button', {type: 'button', class: 'artifact-more', onclick: () => this.read(artifact, body, end)}, `Next (${end} of ${piece.total} bytes)`)
          : null;
      // replaceChildren writes a null out as the text "null": only what is there.
      body.replaceChildren(...[pre, more].filter(Boolean));
    } catch (error) {
      body.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
    }
  }
}

// Draws the stored diagram `ref` names into `body`, beside its source.
export async function openDiagram(call, ref, body) {
  body.replaceChildren(h('p', {class: 'tone-muted'}, 'Reading the diagram…'));
  try {
    await showDiagram(body, await artifactText(call, ref));
  } catch (error) {
    body.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
  }
}

// A button that draws the stored diagram `ref` names under it, and folds it
// away again.
export function diagramOpener(call, ref) {
  const body = h('div', {class: 'artifact-body'});
  const toggle = h(
    'button',
    {type: 'button', class: 'diagram-open', onclick: () => (body.childElementCount ? body.replaceChildren() : openDiagram(call, ref, body))},
    'Show the diagram',
  );
  return [toggle, body];
}

// The folder control of one agent of the project the reference names.
export function agentFolder(agent, projectRef, call) {
  const box = h('div', {class: 'agent-folder', hidden: true});
  const ask = (path) => {
    const input = path === undefined ? {agent} : {agent, path};
    return call('resource', {ref: projectRef(), operation: {kind: 'agent_folder', input}});
  };
  const draw = (answer) => {
    const field = h('input', {type: 'text', class: 'agent-folder-path', placeholder: '/full/path/of/a/folder', value: answer.folder});
    const status = h('p', {class: 'agent-folder-status tone-muted'});
    const act = (path) =>
      ask(path)
        .then(draw)
        .catch((error) => {
          status.className = 'agent-folder-status tone-error';
          status.textContent = errorText(error);
        });
    box.replaceChildren(
      h('p', {class: 'agent-folder-now'}, answer.own_folder ? `Works in ${answer.folder}` : `Works in the project's folder ${answer.folder}`),
      field,
      h('button', {type: 'button', class: 'agent-folder-set', onclick: () => act(field.value.trim())}, 'Use this folder'),
      answer.own_folder ? h('button', {type: 'button', class: 'agent-folder-reset', onclick: () => act(null)}, "Use the project's") : null,
      status,
    );
  };
  const toggle = h(
    'button',
    {
      type: 'button',
      class: 'agent-folder-open',
      onclick: () => {
        box.hidden = !box.hidden;
        if (box.hidden) return;
        ask()
          .then(draw)
          .catch((error) => box.replaceChildren(h('p', {class: 'tone-error'}, errorText(error))));
      },
    },
    'Folder',
  );
  return [toggle, box];
}
