// The chat list's and the message box's own logic, kept apart from the page
// so that it can be tested without one.

// What the chat list calls a chat: its title, or "New chat" until the first
// turn gives it one.
export function chatTitle(session) {
  const title = typeof session?.title === 'string' ? session.title.trim() : '';
  return title === '' ? 'New chat' : title;
}

// The sessions a `working` list (from `hello` or a `working` event) says
// have a turn running.
export function workingSessions(working) {
  return new Set(
    (Array.isArray(working) ? working : [])
      .map((item) => item?.session)
      .filter((session) => typeof session === 'string'),
  );
}

// The steering messages of `sent` (this tab's, oldest first, each {text})
// that a finished turn lists as `undelivered`, oldest first. The turn takes
// its steering queue in order, so what is left is the newest: each
// undelivered text claims the newest sent message with that text not claimed
// yet. Texts another tab sent claim nothing here.
export function takeUndelivered(sent, undelivered) {
  const list = Array.isArray(sent) ? sent : [];
  const claimed = new Set();
  for (const text of Array.isArray(undelivered) ? undelivered : []) {
    for (let i = list.length - 1; i >= 0; i -= 1) {
      if (!claimed.has(i) && list[i].text === text) {
        claimed.add(i);
        break;
      }
    }
  }
  return list.filter((_, i) => claimed.has(i));
}

// The `provider:model` of a chat summary's model label ("provider model",
// or two such labels joined by " · " when the chat's two tiers differ: the
// first is the chat's own), as the model picker names its choices.
export function modelSpecOfLabel(label) {
  const first = (typeof label === 'string' ? label : '').split(' · ')[0].trim();
  const blank = first.indexOf(' ');
  if (blank <= 0) return first;
  return `${first.slice(0, blank)}:${first.slice(blank + 1).trim()}`;
}
