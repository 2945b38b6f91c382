// Two parts of the side panel: the project's artifacts, oldest first, each
// read piece by piece; and beside each agent, the folder it works in, which
// the person may point elsewhere or give back to the project's default.
import {showDiagram} from './diagram.js';
import {errorText, h} from './dom.js';

const PIECE = 262144;

// A diagram the diagram tools stored: its name ends in .mmd.
export const isDiagram = (artifact) => String(artifact?.name ?? '').endsWith('.mmd');

// The artifact as what the person looks at: a diagram, or the artifact viewer.
export const artifactSurface = (artifact) => ({
  kind_tag: isDiagram(artifact) ? 'diagram' : 'artifact_viewer',
  title: String(artifact?.name ?? artifact?.short ?? ''),
  artifact: String(artifact?.id ?? ''),
});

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
  // focus: the page's FocusTeller, told of the artifact the person opens
  // and of the text they select in it.
  constructor(node, call, focus) {
    this.node = node;
    this.call = call;
    this.ref = null;
    this.told = null; // the id of the artifact last told
    this.toldBody = null; // where it is shown
    this.surfaces = new Map(); // id -> the surface of each artifact opened
    this.focus = focus.viewer((sentence) => this.toldBody?.prepend(h('p', {class: 'tone-error'}, sentence)));
    document.addEventListener('selectionchange', () => this.selected());
  }

  // The text selected in an open artifact, or in a diagram's source, is told
  // as that artifact's focus.
  selected() {
    const selection = document.getSelection();
    const item = selection?.rangeCount ? selection.getRangeAt(0).startContainer.parentElement?.closest('li.artifact') : null;
    const shown = item && this.node.contains(item) ? item.querySelector('.artifact-text, .diagram-source') : null;
    const surface = shown ? this.surfaces.get(item.dataset.artifact) : null;
    if (!surface) {
      this.focus.settle();
      return;
    }
    if (!this.focus.selectIn(shown, surface, Number(shown.dataset.linesBefore))) return;
    this.told = item.dataset.artifact;
    this.toldBody = shown.parentElement;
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
          {type: 'button', class: 'artifact-open', onclick: () => this.toggle(artifact, body)},
          h('span', {class: 'artifact-name'}, String(artifact.name ?? artifact.short ?? '')),
          h('span', {class: 'artifact-kind tone-muted'}, ` ${artifact.kind ?? ''} · ${artifact.size ?? 0} bytes`),
        );
        return h('li', {class: 'artifact', dataset: {artifact: String(artifact.id ?? '')}}, open, body);
      }),
    );
  }

  // An artifact opens under its name, and folds away again.
  toggle(artifact, body) {
    const id = String(artifact.id ?? '');
    if (body.childElementCount) {
      body.replaceChildren();
      if (this.told === id) {
        this.told = null;
        this.focus.close();
      }
      return null;
    }
    this.told = id;
    this.toldBody = body;
    const surface = artifactSurface(artifact);
    this.surfaces.set(id, surface);
    this.focus.show({surface});
    return isDiagram(artifact) ? openDiagram(this.call, artifact.ref, body) : this.read(artifact, body, 0, 0);
  }

  // Shows one piece of the artifact's content, with a way to the next;
  // linesBefore: the lines of the pieces before it, so that a selection in
  // it is told at its line in the whole text.
  async read(artifact, body, offset, linesBefore) {
    try {
      const piece = await this.call('resource', {ref: artifact.ref, operation: {kind: 'artifact', input: {offset, length: PIECE}}});
      const isText = typeof piece.text === 'string';
      const shown = isText ? piece.text : String(piece.hex ?? '');
      const pre = h('pre', {class: isText ? 'artifact-text' : 'artifact-hex', dataset: {linesBefore: String(linesBefore)}}, shown);
      const end = piece.offset + piece.length;
      const after = isText ? linesBefore + shown.split('\n').length - 1 : 0;
      const more =
        end < piece.total
          ? h('button', {type: 'button', class: 'artifact-more', onclick: () => this.read(artifact, body, end, after)}, `Next (${end} of ${piece.total} bytes)`)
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
// away again; shown(open) hears of each.
export function diagramOpener(call, ref, shown) {
  const body = h('div', {class: 'artifact-body'});
  const toggle = h(
    'button',
    {
      type: 'button',
      class: 'diagram-open',
      onclick: () => {
        const open = !body.childElementCount;
        shown(open);
        return open ? openDiagram(call, ref, body) : body.replaceChildren();
      },
    },
    'Show the diagram',
  );
  return [toggle, body];
}

// The folder control of one agent of the project the reference names;
// `hereRef` names this runtime's project. The folder is read from the
// project. A project of this runtime has it changed through the host's
// method, which changes it on the agent's computer when the agent is placed
// on another one; a chat's project held on another runtime is changed there.
export function agentFolder(agent, projectRef, call, hereRef = projectRef) {
  const box = h('div', {class: 'agent-folder', hidden: true});
  const ask = (path) => {
    const ref = projectRef();
    const input = path === undefined ? {agent} : {agent, path};
    if (path === undefined || JSON.stringify(ref) !== JSON.stringify(hereRef())) {
      return call('resource', {ref, operation: {kind: 'agent_folder', input}});
    }
    return call('agent_folder', {project: String(ref?.location?.project ?? ''), agent, path});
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
