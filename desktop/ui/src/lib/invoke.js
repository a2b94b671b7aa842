// The one way the page calls into the desktop program. In the desktop window the bridge is a
// WebKitGTK script-message handler with reply: postMessage resolves with the command's JSON result
// and rejects with an error text. Tests swap the implementation with setInvoke.

let override = null;

/** Replaces the bridge (pass null to go back to the desktop's). */
export function setInvoke(fn) {
  override = fn;
}

/**
 * @param {string} cmd
 * @param {unknown} args
 * @returns {Promise<unknown>}
 */
export async function invoke(cmd, args) {
  if (override) return override(cmd, args);
  const handler = globalThis.webkit?.messageHandlers?.brindle;
  if (!handler) throw new Error('the desktop bridge is not available');
  try {
    return await handler.postMessage({ cmd, args });
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
}
