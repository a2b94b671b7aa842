import { report } from "../chunks/Report.js";

const invoke = (cmd, args) =>
  window.webkit.messageHandlers.brindle.postMessage({ cmd, args }).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error: String(error && error.message ? error.message : error) }));

async function main() {
  document.getElementById("status").textContent = "started";
  await report("global", window.__BRINDLE__ === undefined ? null : window.__BRINDLE__);
  await report("refused", {
    shell: await invoke("plugin:shell|open", { path: "/bin/sh" }),
    updater: await invoke("plugin:updater|check", {}),
    save: await invoke("plugin:dialog|save", {}),
  });
  const addr = window.__BRINDLE__.addr;
  // A frame and a top-level navigation to another origin must both be stopped.
  const frame = document.createElement("iframe");
  frame.src = `http://${addr}/framed`;
  document.body.appendChild(frame);
  setTimeout(() => { window.location.href = `http://${addr}/navigated`; }, 300);
  setTimeout(async () => {
    await report("still-here", { href: window.location.href });
    const options = { directory: true, multiple: false, title: "Select your local project folder" };
    await report("picked", await invoke("plugin:dialog|open", { options }));
    await report("cancelled", await invoke("plugin:dialog|open", { options }));
  }, 1500);
}

main();
