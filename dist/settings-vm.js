// The Settings pane's Virtual machine card: the CPU, memory and disk
// sliders with their zone colours, the hibernate field, Apply, Grow and
// Reset /var. The rules live in settings-model.js and settings-flows.js;
// this module only moves them in and out of the page.
import { $, invoke } from './page-api.js';
import { cardError } from './settings-errors.js';
import { showConfirm } from './modals.js';
import { vmCardModel } from './settings-model.js';
import { createDiskControl, createHibernateField, createVmSizing, growDisk, resetVar } from './settings-flows.js';

export const APPLY_LABEL = 'Apply CPU/memory & restart VM';

const vmCardError = cardError('settings-vm-card');
const sizing = createVmSizing({ invoke, showActionError: vmCardError });
const disk = createDiskControl({ invoke, showActionError: vmCardError });
const hibernate = createHibernateField({
  invoke,
  showActionError: vmCardError,
  setStatus: (text) => setText('settings-vm-hibernate-status', text),
});
let growing = false;
let resetting = false;

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

// The zone gradient reaches the track through the custom property and,
// for the engine's own slider parts, through a style element of its own.
function paintZones(slider, gradient) {
  slider.style.setProperty('--vm-zone-gradient', gradient);
  const id = `${slider.id}-track-style`;
  let style = document.getElementById(id);
  if (!style) {
    style = document.createElement('style');
    style.id = id;
    document.head.append(style);
  }
  style.textContent = `#${slider.id}::-webkit-slider-runnable-track { background: ${gradient}; }`;
}

function setSlider(id, s) {
  const slider = $(id);
  if (!slider) return;
  slider.min = String(s.min);
  slider.max = String(s.max);
  slider.step = String(s.step);
  slider.value = String(s.value);
  setText(`${id}-value`, s.text);
  setText(`${id}-min`, s.minLabel);
  setText(`${id}-max`, s.maxLabel);
  paintZones(slider, s.gradient);
}

function setGrowState(state) {
  const grow = $('settings-vm-grow');
  if (!grow) return;
  grow.disabled = growing || !state.enabled;
  grow.title = state.title;
}

function setDiskInfo(runs) {
  const info = $('settings-vm-disk-info');
  if (!info) return;
  info.replaceChildren(...runs.map((r) => {
    if (!r.bold) return document.createTextNode(r.text);
    const b = document.createElement('strong');
    b.textContent = r.text;
    return b;
  }));
}

export function renderVmSettings(vm) {
  const m = vmCardModel(vm);
  setSlider('settings-vm-cpus', m.cpu);
  setSlider('settings-vm-memory', m.memory);
  sizing.load({ cpus: m.cpu.value, memoryMib: m.memory.value });
  const field = $('settings-vm-hibernate');
  if (field) field.value = String(m.hibernate.value);
  setText('settings-vm-hibernate-value', m.hibernate.text);
  disk.load(m.disk.floor);
  setSlider('settings-vm-disk', m.disk);
  setDiskInfo(m.disk.info);
  setGrowState(m.disk.grow);
  setText('settings-vm-host', m.host);
}

export function startVmSettings({ refresh }) {
  $('settings-vm-cpus')?.addEventListener('input', (e) => {
    setText('settings-vm-cpus-value', sizing.cpuInput(Number(e.target.value)));
  });
  $('settings-vm-memory')?.addEventListener('input', (e) => {
    setText('settings-vm-memory-value', sizing.memoryInput(Number(e.target.value)));
  });
  $('settings-vm-hibernate')?.addEventListener('input', (e) => {
    setText('settings-vm-hibernate-value', hibernate.input(e.target.value).text);
  });
  $('settings-vm-disk')?.addEventListener('input', (e) => {
    const slider = e.target;
    const r = disk.input(Number(slider.value));
    if (Number(slider.value) !== r.value) slider.value = String(r.value);
    setText('settings-vm-disk-value', r.text);
    setGrowState(r.grow);
  });

  const apply = $('settings-vm-apply');
  apply?.addEventListener('click', async () => {
    apply.disabled = true;
    apply.textContent = 'Restarting…';
    const result = await sizing.apply((text) => setText('settings-vm-apply-status', text));
    setText('settings-vm-apply-status', result.status);
    if (!result.ok) {
      apply.disabled = false;
      apply.textContent = APPLY_LABEL;
    }
  });

  const grow = $('settings-vm-grow');
  grow?.addEventListener('click', async () => {
    const target = Number($('settings-vm-disk').value);
    growing = true;
    grow.disabled = true;
    try {
      await growDisk({ invoke, target, refresh, setStatus: (t) => setText('settings-vm-disk-status', t) });
    } finally {
      growing = false;
      setGrowState(disk.growState(Number($('settings-vm-disk').value)));
    }
  });

  const reset = $('settings-vm-reset');
  reset?.addEventListener('click', () => {
    if (resetting) return;
    resetting = true;
    resetVar({
      confirm: showConfirm,
      invoke,
      refresh,
      setStatus: (t) => setText('settings-vm-disk-status', t),
      setBusy: (busy) => { reset.disabled = busy; },
    }).finally(() => { resetting = false; });
  });
}
