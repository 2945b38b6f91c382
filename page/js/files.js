// The project's files: the Files view (a folder as the host lists it, a
// file's text, the versions the host kept of it and restore, files uploaded
// from the person's device), read again when the files change, with the
// file shown and the text selected in it told to the chat as the person's
// focus; and the changes the chat's agent makes to files,
// each opened from its activity line as a diff.
import {artifactText} from './artifacts.js';
import {ChangesPanel, gitCalls} from './changes.js';
import {renderDiff} from './diff.js';
import {append, clear, errorText, h, text} from './dom.js';
import {readerModule} from './model_view.js';
import {bytesOf, pdfPages} from './pdf_view.js';
import {coalesced} from './project.js';
import {UploadControl} from './uploads.js';

const WRITES = new Set(['files.write', 'files.edit']);
// The kinds the host serves as media: shown as pictures, or opened in their app.
const MEDIA = new Set(['image', 'pdf']);
// Surfaces whose selection the host takes only as picked elements, never as
// selected text.
const PICKED_ONLY = new Set(['model', 'map']);
// The file viewers that load libraries draw in this frame, which reaches no
// address. Scripts run in it, and it keeps the page's origin, without which
// it could neither load its modules nor start a worker; forms, pop-ups and
// leaving the page stay forbidden.
const FILE_FRAME = 'ext/file-frame.html';
const FILE_FRAME_SANDBOX = 'allow-scripts allow-same-origin';

// When a version was kept, in the person's own way of writing dates; a time
// the host did not give is said so.
export function keptAt(created) {
  const at = typeof created === 'string' ? new Date(created) : null;
  if (!at || Number.isNaN(at.getTime())) return 'kept at an unknown time';
  return `kept ${at.toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'medium'})}`;
}

// Resource calls on the project's files and kept versions. `sendPart`, when
// the transport has one, carries an upload's parts as their bytes, but only
// to this runtime's own projects (`hereOf`): a chat held elsewhere has its
// files, and its uploads, there.
export function fileCalls(call, refOf, sendPart = null, hereOf = refOf) {
  const at = (kind, id) => {
    const ref = refOf();
    if (!ref) throw new Error('No project is open.');
    return {...ref, kind, id};
  };
  const run = (kind, id, operation, input) => call('resource', {ref: at(kind, id), operation: {kind: operation, input}});
  return {
    list: (path) => run('file', '', 'files', {path}),
    read: (path) => run('file', path, 'file_read', null),
    // The file's text source: a model's read-only, within the source limit.
    source: (path) => run('file', path, 'file_read', {source: true}),
    // The file's size and change mark, which change with every change of it.
    probe: (path) => run('file', path, 'file_probe', null),
    version: (path) => run('file', path, 'file_version', null),
    write: (path, text, base) => run('file', path, 'file_write', {text, base}),
    edit: (path, edits, base) => run('file', path, 'file_edit', {edits, base}),
    media: (path) => run('file', path, 'file_media', null),
    // A prepared view of the file, which this computer refuses in its own words.
    snapshot: (path) => run('file', path, 'file_snapshot_open', null),
    openInApp: (path) => run('file', path, 'file_open', null),
    restore: (artifact) => run('file', '', 'file_restore', {artifact}),
    // upload_parts, upload_add and upload_cancel of one upload.
    upload: (operation, input) => run('file', '', operation, input),
    // {upload, path, offset, length, body} as bytes; null when only calls reach.
    uploadPart: () => {
      const ref = refOf();
      const here = hereOf();
      if (!sendPart || !ref || ref.location?.runtime !== here?.location?.runtime) return null;
      return (part) => sendPart(at('file', ''), part);
    },
    versions: () => run('artifact', '', 'artifacts', null),
    // The whole text of a kept version.
    versionText: (id) => artifactText(call, at('artifact', id)),
    // The Changes panel's project methods, by name.
    git: gitCalls((name, params) => run('extension', name, 'extension', {name, params})),
  };
}

// The changes the chat's calls made to files, each opened from the
// activity line of its result as a diff. The call's stored record says
// which versions it kept: the text it left (named by the version of its
// output) and the text from before it (the other kept version of that file;
// none for a new file).
export class FileChanges {
  constructor(files, call, refOf) {
    this.files = files;
    this.call = call;
    this.refOf = refOf;
  }

  // Whether the activity line is the result of a file change.
  opens(activity) {
    return (
      activity?.kind === 'result' &&
      WRITES.has(activity.action) &&
      typeof activity.call === 'string' &&
      Array.isArray(activity.files) &&
      activity.files.length > 0
    );
  }

  // The stored call of that id in the chat's turn `index` (null: the
  // running or latest turn), looked for in the order of the turn's calls.
  async storedCall(index, callId) {
    const ref = this.refOf();
    if (!ref) throw new Error('No project is open.');
    for (let n = 1; ; n += 1) {
      const input = index === null ? {n} : {index, n};
      const detail = await this.call('resource', {ref, operation: {kind: 'call_detail', input}});
      if (detail?.call?.id === callId) return detail;
    }
  }

  // {path, before, after, created} of the change the call made.
  async texts(index, activity) {
    const detail = await this.storedCall(index, activity.call);
    const produced = Array.isArray(detail?.invocation?.produced) ? detail.invocation.produced.map(text) : [];
    const version = text(detail?.invocation?.output?.version);
    const path = text(detail?.invocation?.output?.path || detail?.call?.input?.path || activity.files[0]);
    const after = version ? produced.find((id) => id.startsWith(version)) : undefined;
    if (!after) throw new Error(`The versions of ${path} this change kept are not stored.`);
    const before = produced.find((id) => id !== after);
    return {
      path,
      before: before ? await this.files.versionText(before) : '',
      after: await this.files.versionText(after),
      created: !before,
    };
  }

  // The button an activity line carries to open its diff below it.
  button(activity) {
    return diffToggle({cls: 'activity-diff', root: h('div', {class: 'activity-change'}), labels: ['Show the change', 'Hide the change'], reading: 'Reading the change…'}, async (toggle) => {
      const turn = toggle.closest('.turn')?.dataset.index;
      const change = await this.texts(turn ? Number(turn) : null, activity);
      return {title: change.created ? `${change.path} (new file)` : change.path, before: change.before, after: change.after};
    });
  }
}

// A button that opens a change below it as a diff and folds it away again:
// `labels` are its words when closed and when open; `read(toggle)` answers
// {title, before, after}. Answers [the button, the place of the diff].
function diffToggle({cls, root, labels: [closed, open], reading}, read) {
  const toggle = h(
    'button',
    {
      type: 'button',
      class: cls,
      onclick: async () => {
        if (root.childElementCount) {
          root.replaceChildren();
          toggle.textContent = closed;
          return;
        }
        toggle.textContent = open;
        root.replaceChildren(h('p', {class: 'tone-muted'}, reading));
        try {
          const change = await read(toggle);
          root.replaceChildren(h('p', {class: 'diff-title'}, change.title), renderDiff(change.before, change.after));
        } catch (error) {
          root.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
        }
      },
    },
    closed,
  );
  return [toggle, root];
}

// The Files view. focus: its handle of the page's FocusTeller, which the
// shown file and the text selected in it are told to.
export class FilesView {
  constructor(root, files, focus) {
    this.root = root;
    this.files = files;
    this.focus = focus;
    this.folder = '';
    this.open = null; // the path of the file shown
    this.mark = null; // its change mark when it was read, if the host gave one
    this.surface = null; // the shown file as the person's focus
    this.frame = null; // {element, view, text} of the file viewers' frame shown
    this.notice = ''; // what became of it
    // A change announced once to each watching chat is read once.
    this.relist = coalesced(() => this.readFolder());
    this.crumbs = h('p', {class: 'files-crumbs'});
    this.list = h('ul', {class: 'files-list'});
    this.status = h('p', {class: 'files-status', role: 'status'});
    this.preview = h('section', {class: 'files-preview'});
    this.upload = new UploadControl(files.upload, () => this.refresh(), files.uploadPart);
    this.changes = new ChangesPanel(files.git);
    root.replaceChildren(
      h('h2', {}, 'Files'),
      this.upload.root,
      h('div', {class: 'view-columns'}, h('div', {}, this.crumbs, this.list, this.status), this.preview),
      this.changes.root,
    );
    document.addEventListener('selectionchange', () => this.selected());
    window.addEventListener('message', (event) => this.frameAnswer(event));
  }

  // The file viewers' frame showing `view` ('ifc' or 'map') of the file's text.
  framed(view, path, text) {
    const element = h('iframe', {class: 'file-frame', src: FILE_FRAME, sandbox: FILE_FRAME_SANDBOX, title: `View of ${path}`});
    this.frame = {element, view, text};
    return element;
  }

  // Only the shown frame's own window, of this origin, is heard: it is
  // handed the file once ready, and tells what it showed, the sentence of
  // what it could not, and what the person picked in it.
  async frameAnswer(event) {
    const frame = this.frame;
    if (!frame || event.origin !== location.origin || event.source === null || event.source !== frame.element.contentWindow) return;
    const answer = event.data ?? {};
    if (answer.kind === 'ready') {
      // The frame cannot fetch: the building model reader's module comes from here.
      const wasm = frame.view === 'ifc' ? await readerModule().catch(() => null) : null;
      if (frame !== this.frame || !frame.element.contentWindow) return;
      frame.element.contentWindow.postMessage({view: frame.view, file: {text: frame.text, wasm}}, location.origin, wasm ? [wasm] : []);
    } else if (answer.kind === 'shown' || answer.kind === 'failed') {
      frame.element.dataset.state = answer.kind;
      if (answer.kind === 'failed') frame.element.dataset.sentence = text(answer.sentence);
    } else if (answer.kind === 'selection' && answer.selection && typeof answer.selection === 'object' && this.surface) {
      this.focus.show({surface: this.surface, selection: answer.selection});
    }
  }

  // The text selected in the shown file is told; a selection that moved
  // elsewhere (the person went on to the chat) leaves the last one told.
  selected() {
    const shown = this.preview.querySelector('.file-text');
    if (shown && this.surface && !PICKED_ONLY.has(this.surface.kind_tag)) this.focus.selectIn(shown, this.surface);
  }

  // The shown file is put away, and the chat told nothing is shown.
  close() {
    this.open = null;
    this.mark = null;
    this.notice = '';
    this.reads = (this.reads ?? 0) + 1;
    this.surface = null;
    this.frame = null;
    this.preview.replaceChildren();
    this.focus.close();
  }

  focusRefused(sentence) {
    const message = this.preview.querySelector('.files-message');
    if (message) message.textContent = sentence;
  }

  // Changes announced while the view was hidden were not followed: the
  // shown file is read again if its change mark moved since.
  shown() {
    this.refresh();
    if (this.open) this.follow(null);
  }

  // The files of `paths` changed (null: any may have).
  changed(paths) {
    if (this.root.hidden) return;
    this.refresh();
    if (!this.open || (paths !== null && !paths.includes(this.open))) return;
    this.follow(paths);
  }

  // The shown file is drawn anew after a change named in `paths`, or, when
  // it is not known what changed (null), after its change mark moved; a mark
  // the host cannot give counts as moved.
  async follow(paths) {
    const path = this.open;
    if (paths === null && this.mark !== null) {
      const mark = await this.probe(path);
      if (path !== this.open || mark === this.mark) return;
    }
    // Text the person is changing is not thrown away: they are told instead,
    // and saving over the change is refused by the version it was read at.
    if (this.preview.querySelector('.file-editor, .file-find')) {
      const message = this.preview.querySelector('.files-message');
      if (message) message.textContent = `${path} changed since it was read; saving now is refused. Open it again to see the change.`;
      return;
    }
    this.show(path, {again: true});
  }

  // The file's change mark, or null where the host gives none.
  async probe(path) {
    try {
      const mark = (await this.files.probe(path))?.change;
      return typeof mark === 'string' && mark !== '' ? mark : null;
    } catch {
      return null;
    }
  }

  refresh() {
    return Promise.all([this.relist(), this.changes.refresh()]);
  }

  async readFolder() {
    const folder = this.folder;
    this.status.textContent = 'Reading the folder…';
    try {
      const listing = await this.files.list(folder);
      if (folder !== this.folder) return;
      this.draw(listing);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  go(folder) {
    this.folder = folder;
    this.refresh();
  }

  draw(listing) {
    const entries = Array.isArray(listing?.entries) ? listing.entries : [];
    const parts = this.folder === '' ? [] : this.folder.split('/');
    append(clear(this.crumbs), [
      h('button', {type: 'button', class: 'crumb', onclick: () => this.go('')}, 'Project folder'),
      parts.map((part, index) => [
        ' / ',
        h('button', {type: 'button', class: 'crumb', onclick: () => this.go(parts.slice(0, index + 1).join('/'))}, part),
      ]),
    ]);
    this.list.replaceChildren(...entries.map((entry) => this.entryItem(entry)));
    const more = Number(listing?.more) || 0;
    this.status.textContent = entries.length
      ? more
        ? `${more} more entries are not listed.`
        : ''
      : 'This folder is empty: files the agents write or you put in the project folder appear here.';
  }

  // One entry of the tree: a file opens on the right; a folder opens and
  // closes in place, its entries listed under it.
  entryItem(entry) {
    const path = text(entry.path);
    const item = h('li', {class: entry.dir ? 'file-entry folder' : 'file-entry', dataset: {path}});
    const button = h(
      'button',
      {type: 'button', 'aria-expanded': entry.dir ? 'false' : null, onclick: () => (entry.dir ? open() : this.show(path))},
      h('span', {class: 'file-name'}, entry.dir ? `${text(entry.name)}/` : text(entry.name)),
      entry.dir ? null : h('span', {class: 'file-size'}, `${text(entry.size)} bytes`),
    );
    const open = async () => {
      const shown = item.querySelector(':scope > .file-tree');
      button.setAttribute('aria-expanded', String(!shown));
      if (shown) {
        shown.remove();
        return;
      }
      const below = h('ul', {class: 'file-tree'}, h('li', {class: 'tone-muted'}, 'Reading the folder…'));
      item.append(below);
      try {
        const listing = await this.files.list(path);
        const entries = Array.isArray(listing?.entries) ? listing.entries : [];
        const more = Number(listing?.more) || 0;
        below.replaceChildren(
          ...entries.map((inner) => this.entryItem(inner)),
          ...(entries.length ? [] : [h('li', {class: 'tone-muted'}, 'This folder is empty.')]),
          ...(more ? [h('li', {class: 'tone-muted'}, `${more} more entries are not listed.`)] : []),
        );
      } catch (error) {
        below.replaceChildren(h('li', {class: 'tone-error'}, errorText(error)));
      }
    };
    item.append(button);
    return item;
  }

  // again: the file is drawn anew after it changed, which tells nothing,
  // so that neither what the person selected in it nor a viewer they
  // opened since loses the focus.
  async show(path, {again = false} = {}) {
    // What the person last did to this file stays said while it is redrawn.
    if (path !== this.open) this.notice = '';
    this.open = path;
    // Only the newest read draws: an older one may answer after it.
    const mine = (this.reads = (this.reads ?? 0) + 1);
    const status = h('p', {class: 'tone-muted'}, 'Reading the file…');
    this.preview.replaceChildren(status);
    try {
      // The mark is taken first: a change between it and the read is seen
      // as a change later, never missed.
      const mark = await this.probe(path);
      const [view, versions] = await Promise.all([this.files.read(path), this.files.versions().catch((error) => error)]);
      if (mine !== this.reads) return;
      this.mark = mark;
      const kept = Array.isArray(versions) ? versions.filter((version) => version.path === path) : [];
      const message = h('p', {class: 'files-message', role: 'status'}, this.notice);
      const media = MEDIA.has(view?.kind) ? await this.files.media(path).catch(() => null) : null;
      // An IFC model is drawn from its text source; other models only from a
      // file view, which is asked for to say why there is none.
      const model =
        view?.kind !== 'model'
          ? null
          : view.source_available
            ? await this.files.source(path).catch((error) => error)
            : await this.files.snapshot(path).catch((error) => error);
      if (mine !== this.reads) return;
      append(clear(this.preview), [
        h('h3', {class: 'file-title'}, path),
        h(
          'div',
          {class: 'task-actions'},
          typeof view?.text === 'string' ? h('button', {type: 'button', class: 'file-edit-open', onclick: () => this.editor(path, view.text, message)}, 'Edit') : null,
          typeof view?.text === 'string' ? h('button', {type: 'button', class: 'file-replace-open', onclick: () => this.replacer(path, message)}, 'Replace…') : null,
          view?.kind && view.kind !== 'text' ? h('button', {type: 'button', class: 'file-open-app', onclick: () => this.inApp(path, message)}, 'Open in its app') : null,
          h('button', {type: 'button', class: 'file-close', onclick: () => this.close()}, 'Close'),
        ),
        h('div', {class: 'file-tools'}),
        media && view?.kind === 'image'
          ? h('img', {class: 'file-image', alt: path, src: `data:${media.media_type};base64,${media.data}`})
          : media && view?.kind === 'pdf'
            ? pdfPages(bytesOf(media.data))
          : model instanceof Error
            ? h('p', {class: 'file-why tone-warning'}, `${path} cannot be shown: ${errorText(model).replace(/\.$/, '')}.`)
          : typeof model?.text === 'string'
            ? this.framed('ifc', path, model.text)
          : typeof view?.text === 'string'
            ? [view.kind === 'map' ? this.framed('map', path, view.text) : null, h('pre', {class: 'file-text'}, view.text)]
          : typeof view?.why === 'string'
            ? h('p', {class: 'file-why tone-warning'}, `${path} cannot be shown: ${view.why.replace(/\.$/, '')}.`)
            : h('p', {class: 'tone-muted'}, `A ${text(view?.kind ?? 'file')}: it has no text to show here.`),
        h('h4', {}, 'Versions'),
        versions instanceof Error
          ? h('p', {class: 'tone-error'}, errorText(versions))
          : kept.length
            ? h(
                'ul',
                {class: 'file-versions'},
                kept.map((version) => this.versionItem(version, view, message)),
              )
            : h('p', {class: 'tone-muted'}, 'No earlier versions: one is kept each time this file is changed.'),
        message,
      ]);
      this.surface = {kind_tag: text(view?.kind) || 'text', title: path.split('/').at(-1), path};
      if (!again) this.focus.show({surface: this.surface});
    } catch (error) {
      if (mine !== this.reads) return;
      this.preview.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
      this.surface = null;
      this.focus.close();
    }
  }

  // One kept version: when it was kept, its size, Restore, and for a text
  // file the change from it to the text the file holds now.
  versionItem(version, view, message) {
    const [compare, change] = diffToggle(
      {cls: 'version-compare', root: h('div', {class: 'version-change'}), labels: ['Compare', 'Hide the comparison'], reading: 'Reading the version…'},
      async () => ({title: `From this version to ${text(version.path)} now`, before: await this.files.versionText(text(version.id)), after: view.text}),
    );
    return h(
      'li',
      {dataset: {artifact: text(version.id)}},
      h('span', {class: 'version-name', title: text(version.id)}, `${keptAt(version.created_at)} · ${text(version.size)} bytes`),
      h('button', {type: 'button', class: 'version-restore', onclick: () => this.restore(version, message)}, 'Restore'),
      typeof view?.text === 'string' ? compare : null,
      change,
    );
  }

  // The file's whole text to change, saved only over the version it was read at.
  async editor(path, textNow, message) {
    const tools = this.preview.querySelector('.file-tools');
    try {
      const {version} = await this.files.version(path);
      const area = h('textarea', {class: 'file-editor', rows: 12, 'aria-label': `Text of ${path}`});
      area.value = textNow;
      tools.replaceChildren(
        area,
        h('button', {type: 'button', class: 'file-save', onclick: () => this.saved(path, message, () => this.files.write(path, area.value, version))}, 'Save'),
      );
    } catch (error) {
      message.textContent = errorText(error);
    }
  }

  // One find-and-replace edit of the file.
  async replacer(path, message) {
    const tools = this.preview.querySelector('.file-tools');
    try {
      const {version} = await this.files.version(path);
      const find = h('input', {class: 'file-find', 'aria-label': 'Find', placeholder: 'Find'});
      const replace = h('input', {class: 'file-replace', 'aria-label': 'Replace with', placeholder: 'Replace with'});
      tools.replaceChildren(
        h('div', {class: 'inline-form'}, find, replace,
          h('button', {type: 'button', class: 'file-replace-save', onclick: () =>
            this.saved(path, message, () => this.files.edit(path, [{find: find.value, replace: replace.value}], version))}, 'Replace')),
      );
    } catch (error) {
      message.textContent = errorText(error);
    }
  }

  async saved(path, message, write) {
    message.textContent = 'Saving…';
    try {
      await write();
      this.notice = `Saved ${path}.`;
      await this.show(path);
    } catch (error) {
      message.textContent = errorText(error);
    }
  }

  async inApp(path, message) {
    try {
      await this.files.openInApp(path);
      message.textContent = `Opened ${path} in its app.`;
    } catch (error) {
      message.textContent = errorText(error);
    }
  }

  async restore(version, message) {
    message.textContent = 'Restoring…';
    try {
      const restored = await this.files.restore(text(version.id));
      this.notice = `Restored ${text(restored?.path)}.`;
      await this.show(text(restored?.path ?? this.open));
    } catch (error) {
      message.textContent = errorText(error);
    }
  }
}
