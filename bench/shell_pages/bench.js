// Measures the page <-> native paths of the shell and reports the figures to
// the host, which prints them.
const api = window.__VOREL__;
const status = document.getElementById('status');
const say = (text) => { status.textContent = text; };

const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

// performance.now() is coarse in WebKit (whole milliseconds here), so each
// summary also carries the mean over all calls, and for sequential runs the
// median of the per-call means of groups of 10 consecutive calls.
function summary(latencies, wall) {
  const s = Float64Array.from(latencies).sort();
  const out = { p50: quantile(s, 0.5), p99: quantile(s, 0.99), n: s.length, mean: wall / s.length };
  return out;
}

async function sequentialGroups(cmd, groups, size) {
  const means = [];
  for (let g = 0; g < groups; g++) {
    const t0 = performance.now();
    for (let i = 0; i < size; i++) await api.core.invoke(cmd, {});
    means.push((performance.now() - t0) / size);
  }
  const s = Float64Array.from(means).sort();
  return { p50: quantile(s, 0.5), p99: quantile(s, 0.99) };
}

async function sequential(cmd, calls) {
  const lat = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await api.core.invoke(cmd, {});
    lat.push(performance.now() - t0);
  }
  return lat;
}

async function concurrent(cmd, batches, width) {
  const lat = [];
  for (let b = 0; b < batches; b++) {
    const calls = [];
    for (let i = 0; i < width; i++) {
      const t0 = performance.now();
      calls.push(api.core.invoke(cmd, {}).then(() => { lat.push(performance.now() - t0); }));
    }
    await Promise.all(calls);
  }
  return lat;
}

async function events(n) {
  let count = 0;
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  const unlisten = await api.event.listen('burst', () => {
    count += 1;
    if (count === n) done(performance.now());
  });
  const t0 = performance.now();
  await api.core.invoke('emit_burst', { n });
  const t1 = await finished;
  await unlisten();
  return n / ((t1 - t0) / 1000);
}

async function floor(n) {
  let count = 0;
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  window.__benchFloorTick = () => {
    count += 1;
    if (count === n) done(performance.now());
  };
  const t0 = performance.now();
  await api.core.invoke('eval_floor', { n });
  const t1 = await finished;
  return n / ((t1 - t0) / 1000);
}

// Two frames after load: the first one has been painted.
await frame();
await frame();
const go = await api.core.invoke('painted', {});
if (go) {
  const seqCalls = 2000, batches = 20, width = 100, eventCount = 20000, rounds = 3;
  const results = {};
  // Warm-up: the first calls pay for code paths and JIT tiers.
  await sequential('ping', 200);
  await sequential('ping_task', 200);
  await concurrent('ping', 2, width);
  for (const cmd of ['ping', 'ping_task']) {
    say(`${cmd}: sequential`);
    let t0 = performance.now();
    const seq = await sequential(cmd, seqCalls);
    results[`${cmd}_seq`] = summary(seq, performance.now() - t0);
    results[`${cmd}_seq`].groups10 = await sequentialGroups(cmd, seqCalls / 10, 10);
    say(`${cmd}: ${width} outstanding`);
    t0 = performance.now();
    const conc = await concurrent(cmd, batches, width);
    // Mean here: wall time per call, i.e. the inverse of the throughput.
    results[`${cmd}_conc`] = summary(conc, performance.now() - t0);
  }
  // Best of a few rounds for the throughput figures, alternating the two.
  let ev = 0, fl = 0;
  await events(1000);
  await floor(1000);
  for (let r = 0; r < rounds; r++) {
    say(`events, round ${r + 1}`);
    ev = Math.max(ev, await events(eventCount));
    say(`floor, round ${r + 1}`);
    fl = Math.max(fl, await floor(eventCount));
  }
  results.events_per_s = ev;
  results.floor_per_s = fl;
  results.event_count = eventCount;
  say('done');
  await api.core.invoke('report', results);
}
