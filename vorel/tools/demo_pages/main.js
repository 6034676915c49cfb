const api = window.__VOREL__;
const win = api.window.getCurrentWindow();

document.getElementById('close').addEventListener('click', () => win.close());
document.getElementById('minimize').addEventListener('click', () => win.minimize());
document.getElementById('maximize').addEventListener('click', () => win.toggleMaximize());

let ticks = 0;
await api.event.listen('demo-tick', () => {
  ticks += 1;
  document.getElementById('ticks').textContent = String(ticks);
});
document.getElementById('tick').addEventListener('click', () =>
  api.core.invoke('emit_from_worker', { event: 'demo-tick', count: 3 }));

const reply = await api.core.invoke('echo', { text: 'hello from the page' });
document.getElementById('echo').textContent = reply.text;
document.body.dataset.ready = 'true';
