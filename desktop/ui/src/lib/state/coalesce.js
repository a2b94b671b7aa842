// One reload of a list at a time. Every service event asks for a reload, and a colleague who locks
// 300 files sends 300 events in a breath: loading a list 300 times queued 300 lock listings in
// the service ahead of the user's own check-out. Asks that come while a load runs are folded into
// one more load after it, so a burst costs at most one load in flight and one waiting.

/**
 * Wraps the async function `load` so that overlapping asks share loads. What an ask returns
 * settles with a load that started after the ask, so a caller that changed something and then
 * asks sees its change, never the answer of a load that was already on its way.
 *
 * `scope` names what a load is for (the project on screen). An ask for another scope than the
 * running load's starts at once rather than wait behind a load whose answer nobody wants any
 * more, and the asks waiting for the old scope are answered by the new load.
 *
 * @template T
 * @param {() => Promise<T>} load
 * @param {() => unknown} [scope]
 * @returns {() => Promise<T>}
 */
export function coalesce(load, scope = () => undefined) {
  /** @type {{scope: unknown, done?: Promise<T>} | null} */
  let running = null;
  /** @type {{done: Promise<T>, follow: (p: Promise<T>) => void} | null} */
  let waiting = null;

  function start(current) {
    const run = { scope: current };
    running = run;
    run.done = load().finally(() => {
      if (running !== run) return; // overtaken by a load for another scope
      running = null;
      const next = waiting;
      waiting = null;
      next?.follow(start(current));
    });
    return run.done;
  }

  return function ask() {
    const current = scope();
    if (running !== null && running.scope === current) {
      if (waiting === null) {
        let follow;
        const done = new Promise((resolve) => (follow = resolve));
        waiting = { done, follow };
      }
      return waiting.done;
    }
    const done = start(current);
    waiting?.follow(done);
    waiting = null;
    return done;
  };
}
