// Dictation from the message box: the record button records the person's
// speech as 16 kHz mono 16-bit samples and sends them to this computer's
// runtime while they speak, shows the text as it grows, and puts the whole
// text into the message box when they stop.
//
// The calls, in this order: dictation_status (to show the speech model's
// download), dictation_begin, then the chunks 0, 1, 2, … of at most the
// upload's chunk_bytes, sent every 700 ms, and a preview every 500 ms once
// 8,000 samples have gone; dictation_status every 700 ms while recording and
// finishing; then dictation_finish, or dictation_cancel when nothing was
// heard. Every call names its computer (`place` "", this one) and, after
// begin, the runtime that holds the recording. A chunk whose answer was lost
// on the way is sent again with the same index and bytes; a refusal ends the
// recording and is said.
import {CallError} from './transport.js';
import {errorText} from './dom.js';
import {base64Of} from './uploads.js';

export const RATE = 16_000;
const SEND_EVERY_MS = 700;
const PREVIEW_EVERY_MS = 500;
const STATUS_EVERY_MS = 700;
const PREVIEW_FROM_SAMPLES = 8_000;
const RESENDS = 5;
const RESEND_AFTER_MS = 300;
export const DOWNLOADING = 'Downloading speech model';
export const NO_MICROPHONE = 'This page cannot use a microphone here.';

// Samples in [-1, 1] at `rate` as 16 kHz signed 16-bit samples (linear
// interpolation when the rate differs).
export function pcm16(samples, rate) {
  const count = rate === RATE ? samples.length : Math.floor((samples.length * RATE) / rate);
  const out = new Int16Array(count);
  for (let i = 0; i < count; i += 1) {
    let value;
    if (rate === RATE) value = samples[i];
    else {
      const at = (i * rate) / RATE;
      const left = Math.floor(at);
      const right = Math.min(left + 1, samples.length - 1);
      value = samples[left] + (samples[right] - samples[left]) * (at - left);
    }
    const clamped = Math.max(-1, Math.min(1, value));
    out[i] = clamped < 0 ? Math.round(clamped * 32768) : Math.round(clamped * 32767);
  }
  return out;
}

// The samples as little-endian bytes.
export function littleEndian(samples) {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  samples.forEach((sample, i) => view.setInt16(i * 2, sample, true));
  return bytes;
}

// The bytes in pieces of at most `size`.
export function pieces(bytes, size) {
  const out = [];
  for (let at = 0; at < bytes.length; at += size) out.push(bytes.subarray(at, at + size));
  return out;
}

// A text added to what the message box holds, one blank between.
export function withDictated(current, dictated) {
  const text = dictated.trim();
  if (text === '') return current;
  return current.trim() === '' ? text : `${current.replace(/\s+$/, '')} ${text}`;
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Dictation {
  // parts: {button, input, line}; call(method, params) as the transport's.
  constructor(parts, call) {
    this.parts = parts;
    this.call = call;
    this.recording = null;
    parts.button.addEventListener('click', () => (this.recording ? this.stop() : this.start()));
  }

  say(text) {
    this.parts.line.textContent = text;
    this.parts.line.hidden = text === '';
  }

  setButton(recording, busy = false) {
    const {button} = this.parts;
    button.textContent = recording ? 'Stop dictating' : 'Dictate';
    button.setAttribute('aria-pressed', String(recording));
    button.disabled = busy;
  }

  params(extra = {}) {
    const r = this.recording;
    return r?.runtime === undefined ? {place: '', ...extra} : {place: '', runtime: r.runtime, ...extra};
  }

  async start() {
    // A browser that offers no microphone (or a page it does not trust with
    // one) gets no upload for nothing.
    if (!globalThis.navigator?.mediaDevices?.getUserMedia) {
      this.say(NO_MICROPHONE);
      return;
    }
    const r = {pending: [], sentBytes: 0, index: 0, sending: Promise.resolve(), failed: null, previewing: false, timers: []};
    this.recording = r;
    this.setButton(true, true);
    this.say('');
    try {
      this.showStatus(await this.call('dictation_status', this.params()));
      const begun = await this.call('dictation_begin', this.params());
      r.id = begun.id;
      r.runtime = begun.runtime;
      r.chunkBytes = begun.chunk_bytes;
      await this.listen(r);
    } catch (error) {
      if (r.id !== undefined) this.call('dictation_cancel', this.params({id: r.id})).catch(() => {});
      this.end(r);
      this.say(errorText(error));
      return;
    }
    this.setButton(true);
    r.timers.push(setInterval(() => this.flush(r), SEND_EVERY_MS));
    r.timers.push(setInterval(() => this.preview(r), PREVIEW_EVERY_MS));
    this.watchStatus(r);
  }

  async listen(r) {
    r.stream = await navigator.mediaDevices.getUserMedia({
      audio: {channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false},
    });
    r.context = new AudioContext({sampleRate: RATE});
    const source = r.context.createMediaStreamSource(r.stream);
    // The processor hands over what the microphone heard, block by block.
    const processor = r.context.createScriptProcessor(4096, 1, 1);
    processor.onaudioprocess = (event) => {
      if (this.recording === r) r.pending.push(pcm16(event.inputBuffer.getChannelData(0), r.context.sampleRate));
    };
    source.connect(processor);
    processor.connect(r.context.destination);
    r.source = source;
    r.processor = processor;
  }

  watchStatus(r) {
    r.timers.push(
      setInterval(async () => {
        let state;
        try {
          state = await this.call('dictation_status', this.params());
        } catch {
          return;  // only the download's progress and its failure are read from it
        }
        // The download begun with this recording failed: nothing said now
        // can be turned into text, so the recording ends at once with why and
        // what to do, not at Stop.
        if (state?.status === 'failed' && this.recording === r && !r.stopping) {
          r.stopping = true;
          this.call('dictation_cancel', this.params({id: r.id})).catch(() => {});
          this.end(r);
          this.say(String(state.error ?? 'The speech model could not be had; dictate again.'));
          return;
        }
        this.showStatus(state);
      }, STATUS_EVERY_MS),
    );
  }

  showStatus(state) {
    if (state?.status === 'downloading') this.say(DOWNLOADING);
    else if (this.parts.line.textContent === DOWNLOADING) this.say('');
  }

  // Sends what was heard since the last time, in order.
  flush(r) {
    if (r.pending.length === 0 || r.failed) return r.sending;
    const heard = r.pending.splice(0);
    const total = heard.reduce((sum, block) => sum + block.length, 0);
    const samples = new Int16Array(total);
    let at = 0;
    for (const block of heard) {
      samples.set(block, at);
      at += block.length;
    }
    for (const piece of pieces(littleEndian(samples), r.chunkBytes)) {
      const index = r.index;
      r.index += 1;
      r.sending = r.sending.then(() => this.sendChunk(r, index, base64Of(piece), piece.length));
    }
    return r.sending;
  }

  async sendChunk(r, index, data, length) {
    if (r.failed) return;
    for (let attempt = 0; ; attempt += 1) {
      try {
        await this.call('dictation_chunk', this.params({id: r.id, index, data}));
        r.sentBytes += length;
        return;
      } catch (error) {
        // A refusal is the host's word; anything else lost the answer on the
        // way, and the same chunk goes again.
        if (error instanceof CallError || attempt + 1 >= RESENDS) {
          r.failed = error;
          return;
        }
        await wait(RESEND_AFTER_MS);
      }
    }
  }

  async preview(r) {
    if (r.previewing || r.failed || r.sentBytes / 2 < PREVIEW_FROM_SAMPLES) return;
    r.previewing = true;
    try {
      const answer = await this.call('dictation_preview', this.params({id: r.id}));
      if (this.recording === r && !r.stopping && answer.text) this.say(answer.text);
    } catch {
      // The next preview or the finish says what is wrong.
    } finally {
      r.previewing = false;
    }
  }

  async stop() {
    const r = this.recording;
    if (!r || r.stopping) return;
    r.stopping = true;
    this.setButton(false, true);
    this.quiet(r);
    await this.flush(r);
    try {
      if (r.failed) throw r.failed;
      if (r.sentBytes === 0) {
        await this.call('dictation_cancel', this.params({id: r.id}));
        this.say('Nothing was heard.');
      } else {
        const answer = await this.call('dictation_finish', this.params({id: r.id}));
        this.parts.input.value = withDictated(this.parts.input.value, answer.text);
        this.say('');
        this.parts.input.focus();
      }
    } catch (error) {
      if (!(error instanceof CallError)) this.call('dictation_cancel', this.params({id: r.id})).catch(() => {});
      this.say(errorText(error));
    } finally {
      this.end(r);
    }
  }

  // The microphone and the sending timers stop; the status is still watched.
  quiet(r) {
    for (const timer of r.timers.splice(0, 2)) clearInterval(timer);
    r.processor?.disconnect();
    r.source?.disconnect();
    r.stream?.getTracks().forEach((track) => track.stop());
    r.context?.close().catch(() => {});
    if (r.processor && r.context) {
      // What the processor still holds is not waited for: the blocks already
      // handed over are what was heard.
      r.processor.onaudioprocess = null;
    }
  }

  end(r) {
    this.quiet(r);
    for (const timer of r.timers.splice(0)) clearInterval(timer);
    if (this.recording === r) this.recording = null;
    this.setButton(false);
  }
}
