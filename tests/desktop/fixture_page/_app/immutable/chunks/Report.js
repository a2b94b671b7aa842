// Sends what the page saw to the test's recorder at the service address.
export async function report(name, value) {
  const addr = window.__BRINDLE__ ? window.__BRINDLE__.addr : "127.0.0.1:48710";
  await fetch(`http://${addr}/report/${name}`, { method: "POST", body: JSON.stringify(value) });
}
