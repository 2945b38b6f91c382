// What a key in the message box does, as the key hints the host gives say:
// Enter sends (a "/" line goes to the command runner), Shift+Enter is a new
// line; while a turn runs Enter steers it, the command key with Enter queues
// the message for after the turn, and Esc stops the agent. The command key is
// Ctrl (Cmd on a Mac keyboard).
//
// Returns one of 'send', 'command', 'steer', 'queue', 'cancel', or null when
// the key keeps its ordinary meaning.
export function keyAction(key, {working, text}) {
  const command = key.ctrlKey || key.metaKey;
  if (key.key === 'Escape') return working ? 'cancel' : null;
  if (key.key !== 'Enter' || key.shiftKey || key.isComposing) return null;
  if (text.trim() === '') return null;
  if (isCommandLine(text)) return 'command';
  if (!working) return 'send';
  return command ? 'queue' : 'steer';
}

// A line the host's command runner takes: "/" then a name, no blank between.
export function isCommandLine(text) {
  const line = text.trimStart();
  return line.length > 1 && line[0] === '/' && line[1] !== ' ';
}

// The workspace keys that work anywhere on the page.
export function globalKeyAction(key) {
  if (!(key.ctrlKey || key.metaKey) || key.altKey || key.shiftKey) return null;
  switch (key.key) {
    case 'k':
    case 'K':
      return 'commands';
    case 'n':
    case 'N':
      return 'new_session';
    case 'b':
    case 'B':
      return 'sidebar';
    case '\\':
      return 'side_panel';
    default:
      return null;
  }
}
