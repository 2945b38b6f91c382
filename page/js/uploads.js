// Files from the person's device into the top of the project's folder. The
// files go in calls of at most CALL_BYTES (the host refuses a call of more
// than 8 MiB of decoded bytes), a file longer than that in parts at rising
// offsets, and once every part is there the upload is added to the project,
// where the host gives a name already taken the next free one ("notes
// 2.txt"). Sending again is safe: the host skips a part it already holds,
// so a failed call is tried again from where it stopped. A cancel stops
// between calls and drops what was sent. Where the transport can, each
// part goes as its own bytes instead of as Base64 inside the call, read
// from the file as it is sent; the host takes it by the same rules.
import {errorText, h} from './dom.js';
import {RuntimeUnreachable} from './transport.js';

export const CALL_BYTES = 4 * 1024 * 1024;

// The standard Base64 of the bytes, with padding.
export function base64Of(bytes) {
  let binary = '';
  // In slices: one String.fromCharCode of megabytes overflows the stack.
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

// The calls that carry `files` (each {name, size}), in order: every call a
// list of {file, offset, end}, the stretch [offset, end) of files[file], at
// most `callBytes` bytes in all. An empty file is one empty part, which
// makes it.
export function uploadPlan(files, callBytes = CALL_BYTES) {
  const calls = [];
  let call = [];
  let room = callBytes;
  files.forEach((file, index) => {
    let offset = 0;
    do {
      const end = Math.min(file.size, offset + room);
      call.push({file: index, offset, end});
      room -= end - offset;
      offset = end;
      if (room === 0) {
        calls.push(call);
        call = [];
        room = callBytes;
      }
    } while (offset < file.size);
  });
  if (call.length) calls.push(call);
  return calls;
}

// What the added files were called in the project: the names, and the ones
// the host had to give another name ("notes.txt is notes 2.txt").
export function addedText(answer) {
  const added = Array.isArray(answer?.added) ? answer.added.map(String) : [];
  const as = answer?.as && typeof answer.as === 'object' ? answer.as : {};
  const renamed = Object.entries(as)
    .filter(([from, to]) => from !== to)
    .map(([from, to]) => `${from} is ${to}`);
  if (!added.length) return 'Nothing was added: the upload held no files.';
  const list = `Added ${added.join(', ')} to the project folder.`;
  return renamed.length ? `${list} A name was taken, so ${renamed.join(', ')}.` : list;
}

// Whether the host's refusal is mended by sending the upload again from its
// first call: it no longer holds the start of a file, or it will not add
// the upload while a part did not arrive whole (after a stop of the host, a
// part it cannot name), which the calls sent again from the first bring.
export function sendAgainFromStart(message) {
  return /send (it|the upload) again from the start$|did not arrive whole; send (that part|those parts) again/.test(message);
}

const MB = 1024 * 1024;
const amount = (bytes) => (bytes < MB ? `${Math.ceil(bytes / 1024)} KB` : `${(bytes / MB).toFixed(1)} MB`);

// The upload control of the Files view: a button that chooses files, the
// progress of their upload with its Cancel, and what became of it.
// `run(operation, input)` makes one resource call on the project's files;
// `done()` is told once files were added; `partSender()`, when given, is
// the sender of a part as its bytes for the project shown, or null.
export class UploadControl {
  constructor(run, done, partSender = null) {
    this.run = run;
    this.done = done;
    this.partSender = partSender;
    this.picker = h('input', {type: 'file', multiple: true, class: 'upload-picker', hidden: true, onchange: () => this.chosen()});
    this.status = h('p', {class: 'upload-status', role: 'status'});
    // One upload at a time: a new one is chosen once the last is added or
    // cancelled.
    this.open = h('button', {type: 'button', class: 'upload-open', onclick: () => this.picker.click()}, 'Upload files…');
    this.root = h('div', {class: 'upload'}, this.open, this.picker, this.status);
    this.current = null;
  }

  set busy(upload) {
    this.current = upload;
    this.open.disabled = upload !== null;
  }

  chosen() {
    const files = [...this.picker.files];
    // The same files may be chosen again later.
    this.picker.value = '';
    if (!files.length || this.current) return;
    this.busy = {files, name: globalThis.crypto.randomUUID(), calls: uploadPlan(files), next: 0, sent: 0, cancelled: false};
    this.send();
  }

  // Sends the calls from the one that is next, then adds the upload.
  async send() {
    const upload = this.current;
    const total = upload.files.reduce((sum, file) => sum + file.size, 0);
    const bar = h('progress', {class: 'upload-progress', max: String(Math.max(total, 1)), value: String(upload.sent)});
    const words = h('span', {class: 'upload-words'});
    const cancel = h('button', {type: 'button', class: 'upload-cancel', onclick: () => this.cancel()}, 'Cancel');
    this.status.className = 'upload-status';
    this.status.replaceChildren(bar, ' ', words, ' ', cancel);
    const shown = () => {
      bar.value = upload.sent;
      words.textContent = `Uploading ${upload.files.length === 1 ? upload.files[0].name : `${upload.files.length} files`}: ${amount(upload.sent)} of ${amount(total)}…`;
    };
    shown();
    try {
      for (; upload.next < upload.calls.length; upload.next += 1) {
        if (upload.cancelled) return this.dropped(upload);
        const stretches = upload.calls[upload.next];
        const sendPart = this.partSender?.() ?? null;
        let written = 0;
        if (sendPart) {
          for (const {file, offset, end} of stretches) {
            const body = upload.files[file].slice(offset, end);
            const answer = await sendPart({upload: upload.name, path: upload.files[file].name, offset, length: end - offset, body});
            written += Number(answer?.written) || 0;
          }
        } else {
          const parts = await Promise.all(
            stretches.map(async ({file, offset, end}) => ({
              path: upload.files[file].name,
              offset,
              data: base64Of(new Uint8Array(await upload.files[file].slice(offset, end).arrayBuffer())),
            })),
          );
          written = Number((await this.run('upload_parts', {upload: upload.name, parts}))?.written) || 0;
        }
        upload.sent += written;
        shown();
      }
      if (upload.cancelled) return this.dropped(upload);
      cancel.disabled = true;
      words.textContent = 'Adding the files to the project…';
      const answer = await this.run('upload_add', {upload: upload.name});
      this.busy = null;
      this.say(addedText(answer), 'tone-success');
      this.done();
    } catch (error) {
      if (upload.cancelled) return this.dropped(upload);
      this.failed(upload, error);
    }
  }

  // Nothing was lost: the same call goes again, or, where the host no
  // longer holds the start of a file, the whole upload from its start.
  failed(upload, error) {
    // A call that reached nothing goes again from here once the runtime
    // answers: a reload, which the words of a lost runtime ask for, would
    // lose what was chosen.
    const message = error instanceof RuntimeUnreachable ? 'the runtime did not answer' : errorText(error);
    if (sendAgainFromStart(message)) {
      upload.next = 0;
      upload.sent = 0;
    }
    this.status.className = 'upload-status tone-error';
    this.status.replaceChildren(
      h('span', {class: 'upload-error'}, `The upload stopped: ${message}`),
      ' ',
      h('button', {type: 'button', class: 'upload-retry', onclick: () => this.send()}, 'Try again'),
      ' ',
      h('button', {type: 'button', class: 'upload-cancel', onclick: () => this.dropped(upload)}, 'Cancel'),
    );
  }

  cancel() {
    if (!this.current) return;
    this.current.cancelled = true;
    this.say('Cancelling the upload…', 'tone-muted');
  }

  async dropped(upload) {
    if (this.current === upload) this.busy = null;
    try {
      await this.run('upload_cancel', {upload: upload.name});
      this.say('The upload was cancelled; nothing was added.', 'tone-muted');
    } catch (error) {
      this.say(`The upload was cancelled, but what was sent could not be dropped: ${errorText(error)}`, 'tone-warning');
    }
  }

  say(message, tone) {
    this.status.className = `upload-status ${tone}`;
    this.status.replaceChildren(message);
  }
}
