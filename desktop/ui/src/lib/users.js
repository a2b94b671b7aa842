// Gitea user names are one account whatever their case ("Ann" and "ann"), and are ASCII: a lock's
// owner is the user when the two names are equal with ASCII letters folded, as the service
// compares them.

const foldAscii = (name) => String(name ?? '').replace(/[A-Z]/g, (c) => c.toLowerCase());

/** Whether two Gitea user names name one account. */
export function sameUser(a, b) {
  return foldAscii(a) === foldAscii(b);
}
