// The list of chats beside the conversation: each chat by its title, the
// current one marked, those with a turn running marked as working, and the
// button that starts a new one, here or on the linked computer chosen
// beside it.
import {chatTitle, workingSessions} from './chats.js';
import {errorText, h} from './dom.js';
import {copySize} from './held.js';

export class ChatList {
  // act(method, params): a call that answers a summary; status(text): says a
  // refusal; desktop: the page runs in the desktop window.
  constructor({list, newChat, place}, call, {act, status, desktop = false}) {
    this.list = list;
    this.call = call;
    this.act = act;
    this.status = status;
    this.place = place;
    this.desktop = desktop;
    newChat.addEventListener('click', () => this.startChat());
  }

  // On another computer the project is copied there first; a large first
  // copy is put to the person before anything is sent. The host announces
  // the new chat's summary itself.
  async startChat() {
    const place = this.place?.value ?? '';
    if (!place) return this.startChatHere();
    this.status('');
    try {
      const answer = await this.call('new_session', {place});
      if (answer?.ask && window.confirm(copyQuestion(place, answer.ask))) {
        await this.call('new_session', {place, big: true});
      }
    } catch (error) {
      this.status(errorText(error));
    }
  }

  // A desktop window's new chat is a chat of its own, under a fresh request
  // of the window, which the window then opens.
  async startChatHere() {
    if (!this.desktop) return this.act('new_session', {});
    this.status('');
    let made;
    try {
      made = await this.call('window_new_session', {});
    } catch (error) {
      this.status(errorText(error));
      return false;
    }
    return this.act('open_session', {id: String(made?.session?.id ?? '')});
  }

  async loadPlaces() {
    if (!this.place) return;
    const answer = await this.call('places', {});
    const places = Array.isArray(answer?.places) ? answer.places : [];
    const chosen = this.place.value;
    this.place.replaceChildren(
      h('option', {value: ''}, String(answer?.here ?? 'This computer')),
      ...places.map((place) => h('option', {value: String(place.name)}, String(place.name))),
    );
    this.place.value = places.some((place) => place.name === chosen) ? chosen : '';
    this.place.hidden = places.length === 0;
  }

  async load() {
    try {
      await this.loadPlaces();
      const sessions = await this.call('sessions', {});
      this.list.replaceChildren(
        ...(Array.isArray(sessions) ? sessions : []).map((session) => {
          const item = h(
            'li',
            {class: session.current ? 'current' : '', dataset: {session: String(session.id)}},
            h(
              'button',
              {type: 'button', title: chatTitle(session), onclick: () => this.act('open_session', {id: String(session.id)})},
              chatTitle(session),
            ),
          );
          item.classList.toggle('working', session.working === true);
          return item;
        }),
      );
    } catch (error) {
      this.status(errorText(error));
    }
  }

  markWorking(working) {
    const running = workingSessions(working);
    for (const item of this.list.children) {
      item.classList.toggle('working', running.has(item.dataset.session));
    }
  }
}

// The question a large first copy puts: {bytes, files} of the project.
function copyQuestion(place, ask) {
  return `Copy ${copySize(ask)} of this project to ${place} to start the chat there?`;
}
