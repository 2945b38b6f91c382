// The list of chats beside the conversation: each chat by its title, the
// current one marked, those with a turn running marked as working, and the
// button that starts a new one.
import {chatTitle, workingSessions} from './chats.js';
import {errorText, h} from './dom.js';

export class ChatList {
  // act(method, params): a call that answers a summary; status(text): says a refusal.
  constructor({list, newChat}, call, {act, status}) {
    this.list = list;
    this.call = call;
    this.act = act;
    this.status = status;
    newChat.addEventListener('click', () => this.act('new_session', {}));
  }

  async load() {
    try {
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
